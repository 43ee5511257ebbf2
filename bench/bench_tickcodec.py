"""tickcodec: decoding and column conversion against Python baselines.

One Ticks message of 10,000 ticks with 10 quote levels each and one Bars message of
10,000 bars, built with the protobuf Python package from the module's schemas.
"""
import pathlib
import pickle
import subprocess
import sys
import tempfile
import time
import tracemalloc
from typing import Callable

import floor_checks
from common import (BUILD_DIR, ROUNDS, Side, alternate, by_version, calls, faster, report,
                    slower)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "tickcodec"))
import tc_keys  # noqa: E402
import tc_reference  # noqa: E402
import tc_schemas  # noqa: E402

import tickcodec  # noqa: E402

N = 10_000
BIG = 100_000  # ticks of the collector target
LEVELS = 10
SYMBOL = "SHSE.600000"


def build_ticks(pb):
    msg = pb.Ticks()
    for i in range(N):
        mid = 1000 + (i * 7919) % 400  # price in cents
        t = msg.data.add(symbol=SYMBOL, open=10.0, high=14.0, low=9.0, price=mid / 100,
                         cum_volume=1000 * i, cum_amount=mid * 10.0 * i, cum_position=0,
                         last_amount=mid * 3.0, last_volume=300, trade_type=1, flag=0,
                         iopv=mid / 100 + 0.001)
        t.created_at.seconds = 1_700_000_000 + 3 * i
        t.created_at.nanos = (i * 1_000_003) % 1_000_000_000
        for lv in range(LEVELS):
            q = t.quotes.add(bid_p=(mid - 1 - lv) / 100, bid_v=100 * (lv + 1) + i % 50,
                             ask_p=(mid + 1 + lv) / 100, ask_v=200 * (lv + 1) + i % 70)
            if lv == 0:  # order queues at the best level
                q.bid_q.total_orders, q.ask_q.total_orders = 10, 10
                q.bid_q.queue_volumes.extend(range(100, 110))
                q.ask_q.queue_volumes.extend(range(200, 210))
    return msg


def build_bars(pb):
    msg = pb.Bars()
    for i in range(N):
        c = 1000 + (i * 7919) % 400
        b = msg.data.add(symbol=SYMBOL, frequency="60s", open=c / 100, high=(c + 5) / 100,
                         low=(c - 5) / 100, close=(c + 1) / 100, volume=10_000 + i,
                         amount=c * 100.0 * i, position=0, pre_close=c / 100)
        b.bob.seconds = 1_700_000_000 + 60 * i
        b.eob.seconds = b.bob.seconds + 60
    return msg


def memo_widen():
    """widen_float with a cache: prices repeat, so a good Python decoder memoizes."""
    cache = {}
    widen = tc_reference.widen_float

    def w(x):
        try:
            return cache[x]
        except KeyError:
            v = cache[x] = widen(x)
            return v
    return w


def py_ticks_to_column(symbol, ticks):
    """Idiomatic pure-Python column builder, same result as ticks_to_column(symbol, None)."""
    result = {"symbol": symbol}
    firsts = [(t["quotes"][0] if t["quotes"] else None) if "quotes" in t else False
              for t in ticks]
    for k in tc_keys.TICK_COLUMNS:
        if k in tc_keys.QUOTE_COLUMNS:
            result[k] = [None if q is False else 0 if q is None else q[k] for q in firsts]
        else:
            result[k] = [t.get(k) for t in ticks]
    return result


def build_time(fn: Callable[[], object], repeat: int = 1) -> float:
    """Best CPU time of fn() in seconds (process time, so that other jobs on the machine do
    not count), the result kept alive until the clock stops: what is measured is making the
    objects (and the collection they leave due), not freeing the previous ones."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        result = fn()
        due()
        best = min(best, time.process_time() - t0)
        del result
    return best


def due():
    """Runs the collection that the objects just made left due, if any (a collector that is on
    runs it at the next container allocation): it is part of what making them costs."""
    [[] for _ in range(10)]


def builds(fn: Callable[[], object], repeat: int = 1) -> Side:
    """A side measured as the best CPU time of fn()."""
    return lambda: build_time(fn, repeat)


def parse_time(payload: bytes) -> Callable[[], float]:
    """CPU seconds of one protobuf parse of the payload, as to_ticks parses it, measured by
    the parse helper built with the stand-ins (it prints the best of three batches)."""
    exe = BUILD_DIR / "tickcodec" / "tickcodec_parse_time"
    tmp = tempfile.NamedTemporaryFile(suffix=".bin", delete=False)
    tmp.write(payload)
    tmp.close()

    def run() -> float:
        out = subprocess.run([str(exe), tmp.name, "5"], check=True, capture_output=True,
                             text=True)
        return float(out.stdout)
    return run


def decode_ticks(payload: bytes) -> list:
    out = []
    tickcodec.to_ticks(payload, len(payload), None, out)
    return out


def peak_bytes(fn):
    tracemalloc.start()
    try:
        keep = fn()  # noqa: F841  (held until the peak is read)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def run():
    with tempfile.TemporaryDirectory() as tmp:
        pb = tc_schemas.load(pathlib.Path(tmp))
        from google.protobuf.internal import api_implementation
        ticks_msg, bars_msg = build_ticks(pb), build_bars(pb)
    tb, bb = ticks_msg.SerializeToString(), bars_msg.SerializeToString()
    # Serialized messages concatenate to one whose repeated field holds both lists.
    big = tb * (BIG // N)
    one = ticks_msg.data[0].SerializeToString()
    Ticks = type(ticks_msg)

    def ours_ticks():
        out = []
        tickcodec.to_ticks(tb, len(tb), None, out)
        return out

    def ours_bars():
        out = []
        tickcodec.to_bars(bb, len(bb), None, out)
        return out

    def py_ticks():
        w = memo_widen()
        ticks = Ticks.FromString(tb).data
        tick_dict = tc_reference.decoder(type(ticks[0]))
        return [tick_dict(t, w) for t in ticks]

    decoded, bars = ours_ticks(), ours_bars()
    tc_reference.assert_same(py_ticks(), decoded)
    tick_pickle = pickle.dumps(decoded, pickle.HIGHEST_PROTOCOL)
    bar_pickle = pickle.dumps(bars, pickle.HIGHEST_PROTOCOL)
    one_dict = {}
    tickcodec.to_tick(one, len(one), one_dict)
    one_pickle = pickle.dumps(one_dict, pickle.HIGHEST_PROTOCOL)
    assert py_ticks_to_column(SYMBOL, decoded) == _columns(decoded)

    floors = floor_checks.load(BUILD_DIR)
    floor_checks.check_column_floor(floors.column_floor, decoded)
    floor_checks.check_ticks_floor(floors.ticks_floor, tb)
    values, zone = floor_checks.tick_values(decoded), decoded[0]["created_at"].tzinfo
    parse = parse_time(tb)

    def floor_side():
        return build_time(lambda: floor_checks.floor_ticks(floors.ticks_floor, values, zone),
                          2) + parse()

    # Decode and column targets run with the collector as users have it.
    vs_py = alternate(builds(ours_ticks, 2), builds(py_ticks), collector=True)
    vs_tp = alternate(builds(ours_ticks, 2), builds(lambda: pickle.loads(tick_pickle), 2),
                      collector=True)
    vs_bp = alternate(builds(ours_bars, 2), builds(lambda: pickle.loads(bar_pickle), 2),
                      collector=True)
    vs_floor = alternate(builds(ours_ticks, 2), floor_side, collector=True)
    one_call = alternate(
        calls(lambda n: [tickcodec.to_tick(one, len(one), {}) for _ in range(n)], 5000),
        calls(lambda n: [pickle.loads(one_pickle) for _ in range(n)], 5000), collector=True)
    col_py = alternate(builds(lambda: _columns(decoded), 5),
                       builds(lambda: py_ticks_to_column(SYMBOL, decoded), 2), collector=True)
    col_floor = alternate(builds(lambda: _columns(decoded), 5),
                          builds(lambda: floor_checks.floor_columns(floors.column_floor,
                                                                    decoded), 5),
                          collector=True)
    # One big call against the tick floor on its values, the collector on for both: each
    # pays the young collection its objects leave due (fewer rounds: each side builds about
    # 100,000 x 40 objects).
    big_values = floor_checks.tick_values(decode_ticks(big))
    big_parse = parse_time(big)

    def big_floor():
        return build_time(lambda: floor_checks.floor_ticks(floors.ticks_floor, big_values,
                                                           zone)) + big_parse()

    big_gc = alternate(builds(lambda: decode_ticks(big)), big_floor,
                       rounds=max(1, ROUNDS - 2), collector=True)
    del big_values

    mem_ours = peak_bytes(ours_ticks)
    mem_pickle = peak_bytes(lambda: pickle.loads(tick_pickle))
    report("tickcodec (%d ticks x %d levels, %d bars; protobuf-Python backend %s)"
           % (N, LEVELS, N, api_implementation.Type()), [
               ("to_ticks, whole message", vs_tp.ours),
               ("Python decoder, key by key (upb)", vs_py.theirs),
               ("tick floor: parse + build from parsed values", vs_floor.theirs),
               ("to_ticks, %d ticks" % BIG, big_gc.ours),
               ("tick floor, %d ticks: parse + build" % BIG, big_gc.theirs),
               ("pickle.loads of the decoded ticks", vs_tp.theirs),
               ("to_bars, whole message", vs_bp.ours),
               ("pickle.loads of the decoded bars", vs_bp.theirs),
               ("to_tick, one 10-level tick", one_call.ours),
               ("pickle.loads of one tick dict", one_call.theirs),
               ("ticks_to_column, all columns", col_floor.ours),
               ("pure-Python column builder", col_py.theirs),
               ("column floor: PyDict_Next walk, key memo", col_floor.theirs),
           ])
    print("  decoded tick list: peak %.1f MiB traced (pickle.loads: %.1f MiB); "
          "message %.1f MiB" % (mem_ours / 2**20, mem_pickle / 2**20, len(tb) / 2**20))
    return [
        faster("to_ticks_vs_python", vs_py, by_version(5, 4)),
        slower("to_ticks_vs_floor", vs_floor, 1.15),
        slower("to_ticks_100k_gc", big_gc, 1.1),
        slower("to_ticks_vs_pickle", vs_tp, 1.0),
        slower("to_bars_vs_pickle", vs_bp, 1.0),
        slower("to_tick_call", one_call, 0.5),
        faster("ticks_to_column_vs_python", col_py, by_version(4, 2.5)),
        slower("ticks_to_column_vs_floor", col_floor, 1.2),
    ]

def _columns(decoded):
    result = {}
    tickcodec.ticks_to_column(SYMBOL, None, decoded, result)
    return result


if __name__ == "__main__":
    for target in run():
        print(target.line())
