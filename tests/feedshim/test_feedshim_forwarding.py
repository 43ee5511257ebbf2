"""The shim's exports, called through ctypes, reach the vendor bit for bit."""
import ctypes

import pytest
from feedshim_ctypes import METHOD_EXPORTS, METHODS, U64, Call, method_signature

INT_MIN, INT_MAX = -(2**31), 2**31 - 1

# Argument values per parameter kind, with every bit pattern class that a
# wrong register, a truncation or a sign change would disturb.
POINTERS = [0xFFFF_8000_DEAD_BEEF, 0x1, 0x0000_7F12_3456_7890, 0, U64]
INTS = [INT_MIN, -1, 0, 7, INT_MAX]
RESULTS = [INT_MIN, -1, 0, 1, INT_MAX]


def argument_rows(argtypes):
    """One row of arguments per value index, cycling through the value lists."""
    rows = []
    for i in range(len(POINTERS)):
        row = []
        for j, t in enumerate(argtypes):
            values = POINTERS if t is ctypes.c_void_p else INTS
            row.append(values[(i + j) % len(values)])
        rows.append(tuple(row))
    return rows


def recorded(args):
    """What the stand-in records for `args`: each as a signed 64-bit integer."""
    bits = [int(a or 0) & U64 for a in args]
    return tuple(b - (1 << 64) if b >> 63 else b for b in bits)


@pytest.mark.parametrize("name", [n for n in METHOD_EXPORTS if n != "Release"])
def test_method_export_forwards_handle_arguments_and_result(shim, vendor, new_handle, name):
    restype, argtypes = method_signature(name)
    argtypes = argtypes[1:]
    handle = new_handle()
    for args, result in zip(argument_rows(argtypes), RESULTS):
        if restype is not None:
            vendor.script(name, result)
        before = len(vendor.calls())
        got = getattr(shim, name)(handle, *args)
        assert got == (result if restype is not None else None)
        assert vendor.calls()[before:] == [Call(name, handle, recorded(args))]


def test_release_forwards_handle_and_the_vendor_destroys_the_object(shim, vendor, new_handle):
    handle = new_handle()
    other = new_handle()
    assert vendor.live_objects() == 2
    assert shim.Release(handle) is None
    assert vendor.calls()[-1] == Call("Release", handle, ())
    assert vendor.live_objects() == 1
    shim.Release(other)
    assert vendor.live_objects() == 0


@pytest.mark.parametrize("udp, multicast", [(False, False), (True, False), (False, True), (True, True)])
@pytest.mark.parametrize("flow_path", [None, 0xFFFF_8000_DEAD_BEE0, "buffer"])
def test_create_passes_path_and_flags_and_returns_the_new_object(shim, vendor, production_flag,
                                                                 flow_path, udp, multicast):
    buf = ctypes.create_string_buffer(b"flow/")
    if flow_path == "buffer":
        flow_path = ctypes.addressof(buf)
    handle = shim.CreateFtdcMdApi(flow_path, udp, multicast)
    # The three-flag factory also receives production mode on, the vendor's default.
    args = recorded((flow_path, udp, multicast)) + production_flag
    assert vendor.calls() == [Call("CreateFtdcMdApi", 0, args)]
    assert vendor.live_objects() == 1
    # The handle is the vendor object itself: its methods record it as `this`.
    vendor.method(handle, "Init")(handle)
    assert vendor.calls()[-1] == Call("Init", handle, ())


@pytest.mark.parametrize("scripted", [0, 0x1234_5678_9ABC_DEF0, U64])
def test_create_returns_the_vendor_pointer_unchanged_null_included(shim, vendor, production_flag,
                                                                   scripted):
    vendor.script("CreateFtdcMdApi", recorded([scripted])[0])
    assert shim.CreateFtdcMdApi(b"path", True, False) == (scripted or None)


def test_get_api_version_needs_no_object_and_returns_the_vendor_pointer(shim, vendor):
    assert vendor.live_objects() == 0
    direct = vendor.version()
    assert shim.GetApiVersion() == direct
    assert ctypes.string_at(direct)  # the vendor's own text
    text = ctypes.create_string_buffer(b"6.7.0")
    vendor.script("GetApiVersion", ctypes.addressof(text))
    assert shim.GetApiVersion() == ctypes.addressof(text)
    assert vendor.calls() == [Call("GetApiVersion", 0, ())] * 3


def test_create_without_a_vendor_factory_returns_null_and_nothing_else(shim, vendor, vendor_form):
    if vendor_form != "no-factory":
        pytest.skip("the vendor library has a factory")
    buf = ctypes.create_string_buffer(b"flow/")
    for udp, multicast in [(False, False), (True, True)]:
        assert shim.CreateFtdcMdApi(ctypes.addressof(buf), udp, multicast) is None
    assert vendor.calls() == [] and vendor.live_objects() == 0
    # The rest of the library still works.
    assert shim.GetApiVersion() == vendor.version()


@pytest.mark.parametrize("name, restype, argtypes", METHODS, ids=[m[0] for m in METHODS])
def test_stand_in_vtable_holds_the_vendor_order(vendor, production_flag, name, restype, argtypes):
    # The shim reaches methods by slot, so the stand-in's header order is the
    # contract: slot N must be the method at position N of the vendor class.
    handle = vendor.create(None, False, False)
    args = tuple(argument_rows(argtypes)[0])
    if restype is not None:
        vendor.script(name, 5)
    got = vendor.method(handle, name)(handle, *args)
    assert vendor.calls()[-1] == Call(name, handle, recorded(args))
    assert got == (5 if restype is not None else None)
