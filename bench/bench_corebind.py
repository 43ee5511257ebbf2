"""corebind: wrapper call cost, adaptation overhead, event delivery."""
import ctypes
import gc
import time

import corebind
from common import faster, loop, per_call, report, slower
from dazer_standin import engine

N_CALLS = 300_000
N_EVENTS = 200_000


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


def _event_time(n, topic, payload):
    """Best per-event seconds of delivering n queued events through qxi_poll."""
    e = engine()
    best = float("inf")
    for _ in range(5):
        for _ in range(n):
            e.push_event(topic, payload)
        gc.disable()
        t0 = time.perf_counter()
        corebind.qxi_poll()
        best = min(best, time.perf_counter() - t0)
        gc.enable()
    assert e.delivered() >= 5 * n
    return best / n


def run():
    e = engine()
    e.reset()
    e.recording(False)
    success = corebind.VAVE_OPERATE_SUCCESS
    req = bytes(range(64))
    e.set_reply("qxi_get_parameters_pb", bytes(256))
    e.set_reply("qxi_place_order_pb", bytes(256))
    e.set_reply("qxi_get_cash_pb_v2", bytes(256))

    ours = per_call(_calls(corebind.py_qxi_get_parameters, req), N_CALLS)
    ct_call = _ctypes_get_parameters(e.lib, req, success)
    assert ct_call() == corebind.py_qxi_get_parameters(req)
    theirs = per_call(loop(ct_call), N_CALLS // 5)

    adapted = per_call(_calls(corebind.py_qxi_place_order, req), N_CALLS)
    plain = per_call(_calls(corebind.py_qxi_get_cash_pb_v2, req), N_CALLS)

    def noop(topic, data):
        pass
    corebind.py_qxi_set_data_callback(noop)
    topic, payload = b"tick.SHSE.600000", bytes(256)
    delivered = _event_time(N_EVENTS, topic, payload)
    t_str, t_bytes = topic.decode(), payload

    def python_loop(n):
        for _ in range(n):
            noop(t_str, t_bytes)
    baseline = per_call(python_loop, N_EVENTS)
    e.reset()

    report("corebind", [
        ("py_qxi_get_parameters (64 B req, 256 B reply)", ours),
        ("same call through ctypes", theirs),
        ("adapted wrapper given bytes", adapted),
        ("unadapted wrapper, same shape", plain),
        ("event through callback_wrapper (256 B)", delivered),
        ("python loop calling the same callable", baseline),
    ])
    return [
        faster("call_vs_ctypes", ours, theirs, 10),
        slower("adapted_overhead", adapted, plain, 1.5),
        slower("event_delivery", delivered, baseline, 1.5),
    ]
