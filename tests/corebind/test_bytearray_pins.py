"""A bytearray given as text stays valid and unmoved until the engine returns, whatever
Python code runs meanwhile: a later argument's conversion, another thread, or the event
callable during the engine call. A resize attempted then raises BufferError there."""
import sys
import threading

import pytest

import corebind

ORIGINAL = b"S" * 64


class Attack:
    """Tries to shrink and regrow the bytearray (which would free its buffer) and records
    what happened; on another thread when `threaded`."""

    def __init__(self, ba, threaded):
        self.ba, self.threaded, self.refused = ba, threaded, []

    def resize(self):
        try:
            self.ba.clear()
            self.ba.extend(b"Z" * (1 << 20))
        except BufferError as e:
            self.refused.append(e)

    def __call__(self):
        if self.threaded:  # join() lets the thread run while this conversion waits
            t = threading.Thread(target=self.resize)
            t.start()
            t.join()
        else:
            self.resize()


class Hostile:
    """An argument whose conversions run the attack, then give a plain value."""

    def __init__(self, attack):
        self.attack = attack

    def __bool__(self):
        self.attack()
        return True

    def __float__(self):
        self.attack()
        return 1.5

    def __int__(self):
        self.attack()
        return 7

    __index__ = __int__


# wrapper, its call with the bytearray and a hostile later argument, engine function,
# engine position of the bytearray
CONVERSION_CASES = [
    ("subscribe __bool__", lambda ba, h: corebind.py_qxi_subscribe(ba, b"1d", h),
     "qxi_subscribe", 0),
    ("current __bool__", lambda ba, h: corebind.py_qxi_current(ba, b"f", h),
     "qxi_current_pb", 0),
    ("backtest_config __float__",
     lambda ba, h: corebind.py_qxi_set_backtest_config(b"s", ba, h, 1, 1, 1, 1, 1, 1, 1, 1, 1),
     "qxi_set_backtest_config", 1),
    ("smart_reorder __int__",
     lambda ba, h: corebind.py_qxi_smart_reorder(ba, 1.0, h, 1, 2, 3, 4, 5, 6, 7, b"acc"),
     "qxi_smart_reorder", 0),
]


@pytest.mark.parametrize("threaded", [False, True], ids=["same thread", "other thread"])
@pytest.mark.parametrize("case", CONVERSION_CASES, ids=[c[0] for c in CONVERSION_CASES])
def test_later_conversions_cannot_resize_an_earlier_bytearray(engine, case, threaded):
    _, call, engine_fn, position = case
    ba = bytearray(ORIGINAL)
    attack = Attack(ba, threaded)
    call(ba, Hostile(attack))
    assert [type(e) for e in attack.refused] == [BufferError]
    [(name, args)] = engine.calls()
    assert name == engine_fn and args[position] == ORIGINAL
    assert ba == ORIGINAL
    ba.extend(b"!")  # released once the call is over
    assert len(ba) == 65


def test_conversion_error_releases_the_pin(engine):
    ba = bytearray(ORIGINAL)
    with pytest.raises(TypeError):
        corebind.py_qxi_subscribe(ba, None, False)  # fields is not text
    with pytest.raises(OverflowError):
        corebind.py_qxi_smart_reorder(ba, 1.0, 2**31, 1, 2, 3, 4, 5, 6, 7, b"a")
    ba.clear()
    assert engine.calls() == []


# bindings taking a bytearray, called while the engine delivers an event on entry
EVENT_CASES = [
    ("py_qxi_place_order", "qxi_place_order_pb", lambda ba: corebind.py_qxi_place_order(ba)),
    ("py_qxi_log", "qxi_log_pb", lambda ba: corebind.py_qxi_log(ba)),
    ("py_qxi_set_serv_addr_v5", "qxi_set_serv_addr_v5",
     lambda ba: corebind.py_qxi_set_serv_addr_v5(b"a", ba, b"s")),
    ("qxi_set_bus_info[direct]", "qxi_set_bus_info",
     lambda ba: corebind.qxi_set_bus_info(b"a", ba, b"p")),
]


@pytest.mark.parametrize("case", EVENT_CASES, ids=[c[0] for c in EVENT_CASES])
def test_event_callable_cannot_resize_an_argument(engine, monkeypatch, capsys, case):
    _, engine_fn, call = case
    ba = bytearray(ORIGINAL)
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    corebind.py_qxi_set_data_callback(lambda topic, data: ba.clear())
    try:
        engine.clear_calls()
        engine.push_event(b"t", b"")
        engine.deliver_during(engine_fn)
        call(ba)
    finally:
        corebind.py_qxi_set_data_callback(lambda topic, data: None)
    assert [type(r.exc_value) for r in reports] == [BufferError]
    [args] = [a for name, a in engine.calls() if name == engine_fn]
    assert ORIGINAL in args
    assert ba == ORIGINAL
    capsys.readouterr()
