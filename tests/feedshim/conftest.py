"""Fixtures: the vendor stand-in (reset around each test) and the shim, via ctypes."""
import ctypes

import pytest
from feedshim_ctypes import METHOD_EXPORTS, STATIC_EXPORTS, Vendor, method_signature


@pytest.fixture(scope="session")
def vendor_path(build_dir):
    return build_dir / "lib" / "libthostmduserapi_se.so"


@pytest.fixture(scope="session")
def shim_path(build_dir):
    return build_dir / "lib" / "libfeedshim.so"


@pytest.fixture(scope="session")
def vendor_lib(vendor_path):
    return Vendor(vendor_path)


@pytest.fixture
def vendor(vendor_lib):
    """The stand-in with no recorded calls, no scripted results and no live objects."""
    vendor_lib.reset()
    yield vendor_lib
    vendor_lib.reset()


@pytest.fixture(scope="session")
def shim(shim_path, vendor_lib):
    # The stand-in is loaded first from the same folder, so the shim's NEEDED
    # entry resolves to that very copy and the tests see its records.
    lib = ctypes.CDLL(str(shim_path))
    for name, (restype, argtypes) in STATIC_EXPORTS.items():
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = list(argtypes)
    for name in METHOD_EXPORTS:
        restype, argtypes = method_signature(name)
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = list(argtypes)
    return lib
