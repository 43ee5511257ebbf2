import pytest

import corebind  # noqa: F401  (loads the engine library before the controller binds it)
from dazer_standin import engine as _engine


@pytest.fixture
def engine():
    """The stand-in engine, reset to defaults (status 0, empty replies, empty log)."""
    e = _engine()
    e.reset()
    yield e
    e.reset()
