"""Fixtures: the vendor stand-in (reset around each test) and the shim, via ctypes.

The stand-in is built in each form of the vendor's factory; FEEDSHIM_VENDOR_FORM
picks the one this process loads (default two-flag). One process holds one form:
the shim binds its factory once, when loaded.
"""
import ctypes
import os

import pytest
from feedshim_ctypes import METHOD_EXPORTS, STATIC_EXPORTS, VENDOR_FORMS, Vendor, method_signature

VENDOR_FORM = os.environ.get("FEEDSHIM_VENDOR_FORM", "two-flag")


@pytest.fixture(scope="session")
def vendor_form():
    return VENDOR_FORM


@pytest.fixture(scope="session")
def vendor_path(build_dir):
    return build_dir / "lib" / VENDOR_FORMS[VENDOR_FORM] / "libthostmduserapi_se.so"


@pytest.fixture(scope="session")
def shim_path(build_dir):
    return build_dir / "lib" / "libfeedshim.so"


@pytest.fixture(scope="session")
def vendor_lib(vendor_path):
    lib = Vendor(vendor_path)
    assert lib.form == VENDOR_FORM, (vendor_path, lib.form)
    return lib


@pytest.fixture
def vendor(vendor_lib):
    """The stand-in with no recorded calls, no scripted results and no live objects."""
    vendor_lib.reset()
    yield vendor_lib
    vendor_lib.reset()


@pytest.fixture(scope="session")
def shim(shim_path, vendor_lib):
    # The stand-in is loaded first, so the shim's NEEDED entry (by SONAME)
    # resolves to that very copy and the tests see its records.
    lib = ctypes.CDLL(str(shim_path))
    for name, (restype, argtypes) in STATIC_EXPORTS.items():
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = list(argtypes)
    for name in METHOD_EXPORTS:
        restype, argtypes = method_signature(name)
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = list(argtypes)
    return lib


@pytest.fixture
def production_flag(vendor_form):
    """What the vendor's factory records beyond the caller's three arguments;
    skips the test where the vendor library has no factory."""
    if vendor_form == "no-factory":
        pytest.skip("the vendor library has no factory")
    return (1,) if vendor_form == "three-flag" else ()


@pytest.fixture
def new_handle(shim, vendor, production_flag):
    """Makes API objects through the shim's CreateFtdcMdApi."""
    def make():
        handle = shim.CreateFtdcMdApi(None, False, False)
        assert handle is not None
        return handle
    return make
