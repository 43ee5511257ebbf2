"""tickcodec arrays: serialized lists straight into numpy columns, against the dict path
(decode to dicts, then regroup into column lists) and against protobuf-Python's parse alone.

The same 10,000-tick, 10-level and 10,000-bar messages as bench_tickcodec.
"""
import pathlib
import tempfile
import tracemalloc

from bench_tickcodec import build_bars, build_ticks, build_time, tc_schemas
from common import Target, alternate, faster, report, slower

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

    def side(fn, repeat):
        return lambda: build_time(fn, repeat)
    vs_dicts = alternate(side(ticks_arrays, 3), side(ticks_dicts, 1), collector=True)
    bars_vs_dicts = alternate(side(bars_arrays, 3), side(bars_dicts, 2), collector=True)
    vs_parse = alternate(side(ticks_arrays, 3), side(lambda: Ticks.FromString(tb), 3),
                         collector=True)
    peak, own, ratio = peak_over_budget(ticks_arrays, len(tb))
    report("tickcodec arrays (%d ticks, %.1f MiB message; %d bars)"
           % (len(ticks_msg.data), len(tb) / MIB, len(bars_msg.data)), [
               ("ticks_to_arrays, all columns", vs_parse.ours),
               ("to_ticks + ticks_to_column", vs_dicts.theirs),
               ("Ticks.FromString alone (upb)", vs_parse.theirs),
               ("bars_to_arrays, all columns", bars_vs_dicts.ours),
               ("to_bars + bars_to_column", bars_vs_dicts.theirs),
           ])
    print("  ticks_to_arrays: peak %.2f MiB traced for %.2f MiB of arrays "
          "(budget: arrays + %.1f MiB payload + 1 MiB)" % (peak / MIB, own / MIB, len(tb) / MIB))
    return [
        faster("arrays_vs_dicts", vs_dicts, 10),
        faster("bars_arrays_vs_dicts", bars_vs_dicts, 8),
        slower("arrays_vs_parse", vs_parse, 0.6),
        # Memory does not drift with the machine's load: one measurement.
        Target("arrays_peak_memory", [ratio], "<=", 1.0, "of arrays + payload + 1 MiB"),
    ]


if __name__ == "__main__":
    for target in run():
        print(target.line())
