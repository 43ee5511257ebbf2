"""ctypes control of the stand-in engine library (libdazer.so) for tests and demos.

The library must be the very copy that ``corebind`` is linked to: it is looked up
beside the installed ``corebind`` module first, then by its SONAME.
"""
import ctypes
import importlib.util
import json
import os
from typing import Any, List, Optional, Tuple

__all__ = ["Engine", "engine"]


def _load() -> ctypes.CDLL:
    path = os.environ.get("DAZER_LIB")
    if not path:
        found = importlib.util.find_spec("corebind")
        if found is not None and found.origin:
            cand = os.path.join(os.path.dirname(found.origin), "libdazer.so")
            if os.path.exists(cand):
                path = cand
    lib = ctypes.CDLL(path or "libdazer.so")
    c = ctypes
    sigs = {
        "dzs_reset": (None, []),
        "dzs_set_recording": (None, [c.c_int]),
        "dzs_forget_callback": (None, []),
        "dzs_function_count": (c.c_int, []),
        "dzs_function_name": (c.c_char_p, [c.c_int]),
        "dzs_function_shape": (c.c_char_p, [c.c_int]),
        "dzs_set_status": (c.c_int, [c.c_char_p, c.c_longlong]),
        "dzs_set_number": (c.c_int, [c.c_char_p, c.c_double]),
        "dzs_set_reply": (c.c_int, [c.c_char_p, c.c_char_p, c.c_int]),
        "dzs_set_text": (c.c_int, [c.c_char_p, c.c_char_p]),
        "dzs_push_event": (None, [c.c_char_p, c.c_char_p, c.c_int]),
        "dzs_push_events": (None, [c.c_char_p, c.c_char_p, c.c_int, c.c_int]),
        "dzs_deliver_during": (c.c_int, [c.c_char_p, c.c_int]),
        "dzs_set_one_buffer": (None, [c.c_int]),
        "dzs_pending_events": (c.c_int, []),
        "dzs_delivered_events": (c.c_longlong, []),
        "dzs_call_count": (c.c_int, []),
        "dzs_clear_calls": (None, []),
        "dzs_calls_json": (c.c_char_p, []),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


def _arg(tagged: List[Any]) -> Any:
    kind, value = tagged
    if kind in ("t", "b"):
        return bytes.fromhex(value)
    return value  # "n" -> None, "i" -> int, "d" -> float, "?" -> bool


class Engine:
    """Scripts the stand-in engine and reads back what it was called with."""

    def __init__(self, lib: Optional[ctypes.CDLL] = None) -> None:
        self.lib = lib or _load()

    def _check(self, rc: int, fn: str) -> None:
        if rc != 0:
            raise KeyError("unknown engine function %r" % fn)

    def reset(self) -> None:
        self.lib.dzs_reset()

    def recording(self, on: bool) -> None:
        self.lib.dzs_set_recording(1 if on else 0)

    def forget_callback(self) -> None:
        self.lib.dzs_forget_callback()

    def functions(self) -> List[Tuple[str, str]]:
        """(name, shape) of every exported engine function, in table order."""
        n = self.lib.dzs_function_count()
        return [(self.lib.dzs_function_name(i).decode(), self.lib.dzs_function_shape(i).decode())
                for i in range(n)]

    def set_status(self, fn: str, status: int) -> None:
        self._check(self.lib.dzs_set_status(fn.encode(), status), fn)

    def set_number(self, fn: str, value: float) -> None:
        self._check(self.lib.dzs_set_number(fn.encode(), value), fn)

    def set_reply(self, fn: str, data: bytes) -> None:
        self._check(self.lib.dzs_set_reply(fn.encode(), data, len(data)), fn)

    def set_text(self, fn: str, text: Optional[bytes]) -> None:
        """Text returned by a text function (and the address of qxi_get_serv_addr); None: NULL."""
        self._check(self.lib.dzs_set_text(fn.encode(), text), fn)

    def push_event(self, topic: Optional[bytes], data: bytes = b"", length: Optional[int] = None) -> None:
        """Queue an event; ``length`` may differ from len(data) (e.g. negative) to script faults."""
        self.lib.dzs_push_event(topic, data, len(data) if length is None else length)

    def push_events(self, topic: bytes, data: bytes, count: int) -> None:
        """Queue ``count`` copies of one event, all delivered from one stored copy of its bytes."""
        self.lib.dzs_push_events(topic, data, len(data), count)

    def deliver_during(self, fn: Optional[str], calls: int = 1) -> None:
        """Deliver the queued events on entry to the next ``calls`` calls of engine function
        ``fn`` (negative: every call until reset; None: stop), before the engine reads its
        arguments. Such a call is recorded after the calls its events made."""
        if fn is None:
            self.lib.dzs_deliver_during(None, 0)
        else:
            self._check(self.lib.dzs_deliver_during(fn.encode(), calls), fn)

    def one_buffer(self, on: bool) -> None:
        """Deliver every event from one receive buffer, which the next delivery (also one
        made inside the callback) overwrites in place; off again on reset."""
        self.lib.dzs_set_one_buffer(1 if on else 0)

    def pending(self) -> int:
        return self.lib.dzs_pending_events()

    def delivered(self) -> int:
        return self.lib.dzs_delivered_events()

    def calls(self) -> List[Tuple[str, tuple]]:
        """Every recorded call as (function name, arguments as received)."""
        raw = json.loads(self.lib.dzs_calls_json().decode())
        return [(name, tuple(_arg(a) for a in args)) for name, args in raw]

    def call_count(self) -> int:
        return self.lib.dzs_call_count()

    def clear_calls(self) -> None:
        self.lib.dzs_clear_calls()


_engine: Optional[Engine] = None


def engine() -> Engine:
    """The process-wide controller."""
    global _engine
    if _engine is None:
        _engine = Engine()
    return _engine
