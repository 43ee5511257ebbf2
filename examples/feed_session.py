"""Drive a market-data session through feedshim's plain exports, from ctypes."""
import ctypes
import pathlib
import sys
from ctypes import POINTER, c_bool, c_char_p, c_int, c_void_p
from typing import List, Tuple

import corebind


class _Call(ctypes.Structure):
    _fields_ = [("method", c_char_p), ("self", ctypes.c_uint64), ("nargs", ctypes.c_int32),
                ("args", ctypes.c_int64 * 4)]


def _libs() -> Tuple[ctypes.CDLL, ctypes.CDLL]:
    # `cmake --install` puts the shim, and the stand-in vendor library beside it,
    # under PREFIX/lib: the prefix the modules went to, or the environment's own.
    # In a build tree they sit beside the modules.
    here = pathlib.Path(corebind.__file__).resolve().parent
    candidates = [here / "lib", pathlib.Path(sys.prefix) / "lib", here]
    for lib in candidates:
        if (lib / "libfeedshim.so").exists():
            shim = ctypes.CDLL(str(lib / "libfeedshim.so"))
            # Already loaded by the shim (found through its RUNPATH $ORIGIN).
            vendor = ctypes.CDLL(str(lib / "libthostmduserapi_se.so"))
            return shim, vendor
    raise FileNotFoundError("libfeedshim.so is in none of %s" % ", ".join(map(str, candidates)))


def run_session(front: bytes, instruments: List[bytes]) -> List[str]:
    """Create, register front and spi, init, log in, subscribe, release.
    Returns what the vendor library saw, one line per call."""
    shim, vendor = _libs()
    sigs = {
        "CreateFtdcMdApi": (c_void_p, [c_void_p, c_bool, c_bool]),
        "GetApiVersion": (c_char_p, []),
        "RegisterFront": (None, [c_void_p, c_char_p]),
        "RegisterSpi": (None, [c_void_p, c_void_p]),
        "Init": (None, [c_void_p]),
        "ReqUserLogin": (c_int, [c_void_p, c_void_p, c_int]),
        "SubscribeMarketData": (c_int, [c_void_p, POINTER(c_char_p), c_int]),
        "Release": (None, [c_void_p]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(shim, name)
        fn.restype, fn.argtypes = res, args
    vendor.mdstub_reset()
    vendor.mdstub_get_call.argtypes = [c_int, POINTER(_Call)]

    version = shim.GetApiVersion()
    flow = ctypes.create_string_buffer(b"flow/")  # kept alive: the log is read afterwards
    api = shim.CreateFtdcMdApi(ctypes.addressof(flow), False, False)
    spi = ctypes.create_string_buffer(64)  # stands in for the caller's callback object
    login = ctypes.create_string_buffer(256)  # the login record is the vendor's layout
    shim.RegisterFront(api, front)
    shim.RegisterSpi(api, ctypes.addressof(spi))
    shim.Init(api)
    shim.ReqUserLogin(api, ctypes.addressof(login), 1)
    ids = (c_char_p * len(instruments))(*instruments)
    shim.SubscribeMarketData(api, ids, len(instruments))
    shim.Release(api)

    seen = ["vendor version %s" % version.decode(errors="replace")]
    for i in range(vendor.mdstub_call_count()):
        call = _Call()
        vendor.mdstub_get_call(i, ctypes.byref(call))
        args = list(call.args[: call.nargs])
        method = call.method.decode()
        if method == "CreateFtdcMdApi":
            args = [ctypes.string_at(args[0]).decode()] + [bool(a) for a in args[1:]]
        elif method == "RegisterFront":
            args = [ctypes.string_at(args[0]).decode()]
        elif method == "SubscribeMarketData":
            arr = ctypes.cast(args[0], POINTER(c_char_p))
            args = [[arr[k].decode() for k in range(args[1])]]
        elif method == "RegisterSpi":
            args = ["spi" if args[0] == ctypes.addressof(spi) else hex(args[0])]
        elif method == "ReqUserLogin":
            args = ["login record", args[1]]
        seen.append("%s(%s)" % (method, ", ".join(str(a) for a in args)))
    return seen
