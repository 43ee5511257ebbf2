"""tickcodec arrays: serialized lists straight into numpy columns, against the dict path
(decode to dicts, then regroup into column lists) and against protobuf-Python's parse alone.

The same 10,000-tick, 10-level and 10,000-bar messages as bench_tickcodec.
"""
import pathlib
import tempfile
import tracemalloc

from bench_tickcodec import build_bars, build_ticks, build_time, tc_schemas
from common import Target, faster, report, slower

import tickcodec

MIB = 2 ** 20


def dict_path(decode, to_column, payload):
    def run():
        records, result = [], {}
        decode(payload, len(payload), None, records)
        to_column(records, result)
        return result
    return run


def peak_over_budget(fn, payload_size):
    """Peak traced memory of one call against the arrays' own size + payload + 1 MiB."""
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        arrays = fn()
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    own = sum(a.nbytes for a in arrays.values())
    return peak, own, peak / (own + payload_size + MIB)


def run():
    with tempfile.TemporaryDirectory() as tmp:
        pb = tc_schemas.load(pathlib.Path(tmp))
        ticks_msg, bars_msg = build_ticks(pb), build_bars(pb)
    tb, bb = ticks_msg.SerializeToString(), bars_msg.SerializeToString()
    Ticks = type(ticks_msg)

    def ticks_arrays():
        return tickcodec.ticks_to_arrays(tb, len(tb))

    def bars_arrays():
        return tickcodec.bars_to_arrays(bb, len(bb))

    ticks_dicts = dict_path(tickcodec.to_ticks,
                            lambda r, out: tickcodec.ticks_to_column("X", None, r, out), tb)
    bars_dicts = dict_path(tickcodec.to_bars,
                           lambda r, out: tickcodec.bars_to_column("X", "60s", None, r, out), bb)
    assert list(ticks_arrays()) == list(ticks_dicts())[1:]
    assert list(bars_arrays()) == list(bars_dicts())[2:]

    t_arrays = build_time(ticks_arrays, 15)
    t_dicts = build_time(ticks_dicts, 5)
    t_parse = build_time(lambda: Ticks.FromString(tb), 15)
    t_bars = build_time(bars_arrays, 15)
    t_bars_dicts = build_time(bars_dicts, 5)
    peak, own, ratio = peak_over_budget(ticks_arrays, len(tb))
    report("tickcodec arrays (%d ticks, %.1f MiB message; %d bars)"
           % (len(ticks_msg.data), len(tb) / MIB, len(bars_msg.data)), [
               ("ticks_to_arrays, all columns", t_arrays),
               ("to_ticks + ticks_to_column", t_dicts),
               ("Ticks.FromString alone (upb)", t_parse),
               ("bars_to_arrays, all columns", t_bars),
               ("to_bars + bars_to_column", t_bars_dicts),
           ])
    print("  ticks_to_arrays: peak %.2f MiB traced for %.2f MiB of arrays "
          "(budget: arrays + %.1f MiB payload + 1 MiB)" % (peak / MIB, own / MIB, len(tb) / MIB))
    return [
        faster("arrays_vs_dicts", t_arrays, t_dicts, 10),
        faster("bars_arrays_vs_dicts", t_bars, t_bars_dicts, 10),
        slower("arrays_vs_parse", t_arrays, t_parse, 1.0),
        Target("arrays_peak_memory", ratio, "<=", 1.0, "of arrays + payload + 1 MiB"),
    ]


if __name__ == "__main__":
    for target in run():
        print(target.line())
