import os
import pathlib
import re

import pytest

# The tickcodec helpers' and the fuzz harness's checks fail with a diff, as the tests' own do
# (registered here, before any test folder imports them).
pytest.register_assert_rewrite("tc_arrow", "tickcodec_harness", "tc_arrays_data")

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO / BUILD_DIR


def cmake_cache_entry(name):
    """A CMake cache entry of the build tree, None where it or the tree has none."""
    try:
        text = (BUILD_DIR / "CMakeCache.txt").read_text()
    except OSError:
        return None
    m = re.search(r"^%s:\w+=(.*)$" % re.escape(name), text, re.M)
    return m.group(1) if m else None


@pytest.fixture(scope="session")
def cmake_cache():
    """cmake_cache(name): an entry of the build tree's CMake cache, or None."""
    return cmake_cache_entry


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    """The CMake build tree (shared libraries that are not Python modules live here)."""
    return BUILD_DIR
