"""ctypes views of libfeedshim.so and of the vendor stand-in's control surface."""
import ctypes
from ctypes import POINTER, c_bool, c_char_p, c_int, c_int32, c_int64, c_uint64, c_void_p
from typing import NamedTuple, Tuple

U64 = (1 << 64) - 1

# The vendor class's virtual methods in vtable order: (name, result type,
# argument types after the handle). Pointers travel as untyped addresses.
METHODS = [
    ("Release", None, ()),
    ("Init", None, ()),
    ("Join", c_int, ()),
    ("GetTradingDay", c_void_p, ()),
    ("RegisterFront", None, (c_void_p,)),
    ("RegisterNameServer", None, (c_void_p,)),
    ("RegisterFensUserInfo", None, (c_void_p,)),
    ("RegisterSpi", None, (c_void_p,)),
    ("SubscribeMarketData", c_int, (c_void_p, c_int)),
    ("UnSubscribeMarketData", c_int, (c_void_p, c_int)),
    ("SubscribeForQuoteRsp", c_int, (c_void_p, c_int)),
    ("UnSubscribeForQuoteRsp", c_int, (c_void_p, c_int)),
    ("ReqUserLogin", c_int, (c_void_p, c_int)),
    ("ReqUserLogout", c_int, (c_void_p, c_int)),
]
SLOT = {name: slot for slot, (name, _, _) in enumerate(METHODS)}

# The shim's exports: the two static functions and nine of the methods above.
STATIC_EXPORTS = {
    "CreateFtdcMdApi": (c_void_p, (c_void_p, c_bool, c_bool)),
    "GetApiVersion": (c_void_p, ()),
}
METHOD_EXPORTS = [
    "Init",
    "Join",
    "RegisterFront",
    "RegisterSpi",
    "Release",
    "ReqUserLogin",
    "ReqUserLogout",
    "SubscribeMarketData",
    "UnSubscribeMarketData",
]
EXPORTS = sorted(list(STATIC_EXPORTS) + METHOD_EXPORTS)

# The vendor's factory by its exported name, per form of the vendor library,
# and the folder under build/lib holding the stand-in of each form.
VENDOR_FACTORIES = {
    "two-flag": "_ZN15CThostFtdcMdApi15CreateFtdcMdApiEPKcbb",
    "three-flag": "_ZN15CThostFtdcMdApi15CreateFtdcMdApiEPKcbbb",
}
VENDOR_FORMS = {"two-flag": ".", "three-flag": "vendor-three-flag", "no-factory": "vendor-no-factory"}
VENDOR_VERSION = "_ZN15CThostFtdcMdApi13GetApiVersionEv"


class MdStubCall(ctypes.Structure):
    _fields_ = [
        ("method", c_char_p),
        ("self", c_uint64),
        ("nargs", c_int32),
        ("args", c_int64 * 4),
    ]


class Call(NamedTuple):
    method: str
    self: int
    args: Tuple[int, ...]


def method_signature(name):
    _, restype, argtypes = METHODS[SLOT[name]]
    return restype, (c_void_p,) + argtypes


class Vendor:
    """The stand-in vendor library: its static functions and its control surface."""

    def __init__(self, path):
        self.lib = lib = ctypes.CDLL(str(path))
        lib.mdstub_reset.restype = None
        lib.mdstub_set_recording.argtypes = [c_int]
        lib.mdstub_set_recording.restype = None
        lib.mdstub_set_result.argtypes = [c_char_p, ctypes.c_ssize_t]
        lib.mdstub_set_result.restype = c_int
        lib.mdstub_call_count.restype = c_int
        lib.mdstub_get_call.argtypes = [c_int, POINTER(MdStubCall)]
        lib.mdstub_get_call.restype = c_int
        lib.mdstub_live_objects.restype = c_int
        # The factory this library has (None for a library without one).
        self.form, self.factory = "no-factory", None
        for form, name in VENDOR_FACTORIES.items():
            if hasattr(lib, name):
                self.form, self.factory = form, getattr(lib, name)
                self.factory.argtypes = [c_char_p, c_bool, c_bool] + [c_bool] * (form == "three-flag")
                self.factory.restype = c_void_p
        self.version = getattr(lib, VENDOR_VERSION)
        self.version.argtypes = []
        self.version.restype = c_void_p

    def create(self, flow_path, udp, multicast):
        """A new object from the vendor's own factory (production mode on, its default)."""
        extra = (True,) if self.form == "three-flag" else ()
        return self.factory(flow_path, udp, multicast, *extra)

    def reset(self):
        self.lib.mdstub_reset()

    def script(self, method, value):
        """Makes `method` return `value` (an int, or a pointer as an int) from now on."""
        assert self.lib.mdstub_set_result(method.encode(), value) == 0, (
            "the stand-in vendor has no function %s returning a value: add it to "
            "MDSTUB_FUNCTIONS in standins/thostmduserapi_se/thostmduserapi_se.cpp" % method)

    def calls(self):
        out = []
        for i in range(self.lib.mdstub_call_count()):
            rec = MdStubCall()
            assert self.lib.mdstub_get_call(i, ctypes.byref(rec)) == 0
            out.append(Call(rec.method.decode(), rec.self, tuple(rec.args[: rec.nargs])))
        return out

    def live_objects(self):
        return self.lib.mdstub_live_objects()

    def method(self, handle, name):
        """The vendor method `name` of `handle`, read from its vtable, as a callable."""
        restype, argtypes = method_signature(name)
        vtable = c_void_p.from_address(handle).value
        fn = c_void_p.from_address(vtable + 8 * SLOT[name]).value
        return ctypes.CFUNCTYPE(restype, *argtypes)(fn)
