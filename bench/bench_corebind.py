"""corebind: wrapper call cost, adaptation overhead, event delivery against its floor."""
import ctypes
import time

import corebind
import floor_checks
from common import BUILD_DIR, alternate, calls, faster, loop, report, slower
from dazer_standin import engine

N_CALLS = 300_000
N_EVENTS = 100_000


def _ctypes_get_parameters(lib, req, success):
    fn = lib.qxi_get_parameters_pb
    fn.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(ctypes.c_char)),
                   ctypes.POINTER(ctypes.c_int)]
    fn.restype = ctypes.c_int
    res = ctypes.POINTER(ctypes.c_char)()
    res_len = ctypes.c_int()
    res_ref, len_ref = ctypes.byref(res), ctypes.byref(res_len)
    string_at = ctypes.string_at

    def call():
        status = fn(req, len(req), res_ref, len_ref)
        return status, (string_at(res, res_len.value) if status == success else None)
    return call


def _calls(fn, arg):
    """n calls of fn(arg), the loop as tight as Python allows."""
    def run(n):
        for _ in range(n):
            fn(arg)
    return run


def _delivered(e, n, topic, payload):
    """A side: per-event seconds of n events queued, then delivered through qxi_poll. The
    engine delivers every event from one stored copy, as the floor reads one buffer."""
    def once():
        e.push_events(topic, payload, n)
        t0 = time.process_time()
        corebind.qxi_poll()
        return time.process_time() - t0
    return lambda: min(once(), once()) / n


def run():
    e = engine()
    e.reset()
    e.recording(False)
    success = corebind.VAVE_OPERATE_SUCCESS
    req = bytes(range(64))
    e.set_reply("qxi_get_parameters_pb", bytes(256))
    e.set_reply("qxi_place_order_pb", bytes(256))
    e.set_reply("qxi_get_cash_pb_v2", bytes(256))

    ct_call = _ctypes_get_parameters(e.lib, req, success)
    assert ct_call() == corebind.py_qxi_get_parameters(req)
    vs_ctypes = alternate(calls(_calls(corebind.py_qxi_get_parameters, req), N_CALLS),
                          calls(loop(ct_call), N_CALLS // 10))
    adapted = alternate(calls(_calls(corebind.py_qxi_place_order, req), N_CALLS),
                        calls(_calls(corebind.py_qxi_get_cash_pb_v2, req), N_CALLS))

    floors = floor_checks.load(BUILD_DIR)
    topic, payload = b"tick.SHSE.600000", bytes(range(256))
    polled = floor_checks.engine_driven(floors, e)
    floor_checks.check_event_floor(floors.event_floor, e, topic, payload, 1000)
    floor_checks.check_event_floor(polled, e, topic, payload, 1000)

    def noop(topic, data):
        pass

    def floor_side(n):
        e.push_events(topic, payload, n)
        t0 = time.process_time()
        floors.polled_floor(noop, polled.set_callback, polled.poll)
        return time.process_time() - t0

    def ours_side(n):
        corebind.py_qxi_set_data_callback(noop)  # the floor left the engine without it
        return _delivered(e, n, topic, payload)()

    delivered = e.delivered()
    events = alternate(lambda: ours_side(N_EVENTS),
                       lambda: min(floor_side(N_EVENTS), floor_side(N_EVENTS)) / N_EVENTS)
    # Every event of both sides went through the engine (two polls a side a round).
    assert e.delivered() - delivered == 4 * N_EVENTS * (len(events.ours) + 1)
    loop_floor = calls(lambda n: floors.event_floor(noop, topic, payload, n), N_EVENTS)()
    e.reset()

    report("corebind", [
        ("py_qxi_get_parameters (64 B req, 256 B reply)", vs_ctypes.ours),
        ("same call through ctypes", vs_ctypes.theirs),
        ("adapted wrapper given bytes", adapted.ours),
        ("unadapted wrapper, same shape", adapted.theirs),
        ("event through callback_wrapper (256 B)", events.ours),
        ("event floor behind the engine's poll", events.theirs),
        ("event floor alone: decode, copy, vectorcall", loop_floor),
    ])
    return [
        faster("call_vs_ctypes", vs_ctypes, 10),
        slower("adapted_overhead", adapted, 1.5),
        slower("event_delivery", events, 1.2),
    ]
