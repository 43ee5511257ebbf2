import pytest

import tc_schemas


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """The data.api message classes (protobuf Python) generated from tickcodec/proto."""
    return tc_schemas.load(tmp_path_factory.mktemp("pb2"))
