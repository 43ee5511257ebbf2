"""tickcodec Arrow batches: serialized lists straight into Arrow memory, against the numpy
columns, protobuf-Python's parse alone, and the data frames users build from the dict path;
peak memory of one call; and two threads decoding at once.

The same 10,000-tick, 10-level message as bench_tickcodec. The consumer targets are left
out (with a line saying so) where polars or pyarrow has no wheel.
"""
import ctypes
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
from statistics import median
from typing import Callable, List, Optional, Tuple

from bench_tickcodec import build_ticks, build_time, tc_keys, tc_schemas
from common import BUILD_DIR, ROUNDS, Target, alternate, faster, report, slower
import floor_checks

import numpy as np
import tc_arrow  # noqa: E402  (tests/tickcodec, put on the path by bench_tickcodec)
import tickcodec

tc_arrow_dir = pathlib.Path(tc_arrow.__file__).resolve().parent

MIB = 2 ** 20
BIG = 1_000_000  # ticks of the cost-per-tick target
# The slow dict-path frames take seconds per round on 3.9: fewer rounds for those.
FRAME_ROUNDS = 3
# Two-thread rounds: single attempts on this machine range from below 1 to 2, so that a
# median of a few rounds moves by tenths from run to run; each round takes about 0.15 s.
THREAD_ROUNDS = 15


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        print("  (%s has no wheel for this interpreter: its targets are left out)" % name)
        return None


def side(fn: Callable[[], object], repeat: int) -> Callable[[], float]:
    return lambda: build_time(fn, repeat)


# ---- memory ------------------------------------------------------------------------------

def batch_bytes(obj) -> int:
    """The bytes of a batch's buffers, read through the C data interface."""
    schema_cap, array_cap = obj.__arrow_c_array__()
    s = tc_arrow.from_capsule(schema_cap, tc_arrow.ArrowSchema, b"arrow_schema")
    a = tc_arrow.from_capsule(array_cap, tc_arrow.ArrowArray, b"arrow_array")

    def size(s, a):
        fmt, n = s.format.decode(), a.length
        total = (n + 7) // 8 if a.buffers[0] else 0
        if fmt in ("u", "+l"):
            total += (n + 1) * 4
            if fmt == "u":
                offs = ctypes.cast(a.buffers[1], ctypes.POINTER(ctypes.c_int32))
                total += offs[n]
        elif fmt != "+s":
            total += n * 8
        return total + sum(size(s.children[i][0], a.children[i][0])
                           for i in range(s.n_children))
    return size(s, a)


PEAK_CHILD = """
import sys
sys.path[:0] = sys.argv[1:3]
import bench_arrow, tickcodec
payload = open(sys.argv[3], "rb").read()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the high-water mark of resident memory
before = bench_arrow.status("VmRSS")
batch = tickcodec.ticks_to_arrow(payload, len(payload))
print(bench_arrow.status("VmHWM") - before, bench_arrow.batch_bytes(batch))
"""


def status(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s in /proc/self/status" % key)


def peak_over_budget(payload: bytes):
    """Peak resident memory of one ticks_to_arrow call over what was resident before,
    against the batch's own buffers + payload + 1 MiB. The buffers are the module's own
    allocations, which tracemalloc does not see, and a process that freed memory before
    reuses it unseen: so a fresh process makes the call."""
    here = pathlib.Path(__file__).resolve().parent
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(payload)
        f.flush()
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(here), str(tc_arrow_dir),
                              f.name], capture_output=True, text=True, check=True).stdout
    peak, own = map(int, out.split())
    return peak, own, peak / (own + len(payload) + MIB)


# ---- threads -----------------------------------------------------------------------------

def wall(work: List[Callable[[], object]], threaded: bool,
         starts: Optional[List[float]] = None) -> float:
    """Wall time of running every callable: each on its own thread, or one after another.
    With `starts`, appends how long after the clock started the last thread began its work."""
    t0 = time.perf_counter()
    if threaded:
        began: List[float] = []
        if starts is not None:
            work = [lambda w=w: (began.append(time.perf_counter()), w()) for w in work]
        threads = [threading.Thread(target=w) for w in work]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if began:
            starts.append(max(began) - t0)
    else:
        for w in work:
            w()
    return time.perf_counter() - t0


def best_walls(work: List[Callable[[], object]], attempts: List[float],
               starts: Optional[List[float]] = None) -> Tuple[float, float]:
    """Wall times of one thread doing all the work and of one thread per piece (best of 3
    each). Appends each attempt's own ratio (its serial over its threaded wall time) to
    `attempts`, and the threaded attempts' starts (see wall) to `starts`."""
    one = [wall(work, False) for _ in range(3)]
    many = [wall(work, True, starts) for _ in range(3)]
    attempts.extend(o / m for o, m in zip(one, many))
    return min(one), min(many)


def run():
    with tempfile.TemporaryDirectory() as tmp:
        pb = tc_schemas.load(pathlib.Path(tmp))
        ticks_msg = build_ticks(pb)
    tb = ticks_msg.SerializeToString()
    Ticks = type(ticks_msg)
    array_columns = ",".join(tc_keys.TICK_COLUMNS)
    targets = []

    def arrow_columns():
        return tickcodec.ticks_to_arrow(tb, len(tb), array_columns)

    def arrow_full():
        return tickcodec.ticks_to_arrow(tb, len(tb))

    def arrays():
        return tickcodec.ticks_to_arrays(tb, len(tb))

    def dicts():
        records = []
        tickcodec.to_ticks(tb, len(tb), None, records)
        return records

    assert sorted(arrow_columns().column_names) == sorted(arrays())
    vs_arrays = alternate(side(arrow_columns, 3), side(arrays, 3))
    vs_parse = alternate(side(arrow_full, 3), side(lambda: Ticks.FromString(tb), 3))
    rows = [("ticks_to_arrow, the array columns", vs_arrays.ours),
            ("ticks_to_arrays", vs_arrays.theirs),
            ("ticks_to_arrow, every key, all levels", vs_parse.ours),
            ("Ticks.FromString alone (upb)", vs_parse.theirs)]
    targets += [slower("arrow_vs_arrays", vs_arrays, 1.15),
                slower("arrow_full_vs_parse", vs_parse, 0.8)]

    # Cost per tick of one call at 1,000,000 ticks (the message a hundred times over) against
    # that at 10,000 (fewer rounds: a big call takes seconds).
    def cost_per_tick(payload, ticks, repeat):
        return lambda: build_time(lambda: tickcodec.ticks_to_arrow(payload, len(payload)),
                                  repeat) / ticks

    big = tb * (BIG // len(ticks_msg.data))
    per_tick = alternate(cost_per_tick(big, BIG, 1), cost_per_tick(tb, len(ticks_msg.data), 3),
                         rounds=max(1, ROUNDS - 2))
    # The floor of that ratio on this machine: the same bytes in plain passes, the batch's
    # written and the payload's read, which cost more per byte once they outgrow the caches.
    own = batch_bytes(arrow_full())

    def bytes_per_tick(payload, ticks, repeat):
        out = np.zeros(own * (len(payload) // len(tb)) // 8, np.int64)
        src = np.frombuffer(payload, np.int64, len(payload) // 8)
        return lambda: build_time(lambda: (out.fill(7), src.sum()), repeat) / ticks

    floor = alternate(bytes_per_tick(big, BIG, 1), bytes_per_tick(tb, len(ticks_msg.data), 3),
                      rounds=max(1, ROUNDS - 2))
    del big
    rows += [("ticks_to_arrow, every key, per tick at %d" % BIG, per_tick.ours),
             ("ticks_to_arrow, every key, per tick at %d" % len(ticks_msg.data),
              per_tick.theirs),
             ("floor: its bytes alone, per tick at %d" % BIG, floor.ours),
             ("floor: its bytes alone, per tick at %d" % len(ticks_msg.data), floor.theirs)]
    targets.append(slower("arrow_1m_per_tick", per_tick, 1.1))

    # Both frame sides start from the payload: the dict side decodes with to_ticks first.
    pl = optional("polars")
    if pl is not None:
        frames = alternate(side(lambda: pl.DataFrame(arrow_full()), 1),
                           side(lambda: pl.DataFrame(dicts()), 1), rounds=FRAME_ROUNDS)
        rows += [("pl.DataFrame(ticks_to_arrow)", frames.ours),
                 ("pl.DataFrame(to_ticks list)", frames.theirs)]
        targets.append(faster("polars_vs_dicts", frames, 50))
    pa = optional("pyarrow")
    if pa is not None:
        tables = alternate(side(lambda: pa.table(arrow_full()), 1),
                           side(lambda: pa.Table.from_pylist(dicts()), 1), rounds=FRAME_ROUNDS)
        rows += [("pa.table(ticks_to_arrow)", tables.ours),
                 ("pa.Table.from_pylist(to_ticks list)", tables.theirs)]
        targets.append(faster("arrow_vs_from_pylist", tables, 20))

    peak, own, ratio = peak_over_budget(tb)
    targets.append(Target("arrow_peak_memory", [ratio], "<=", 1.0,
                          "of the batch + payload + 1 MiB"))

    # Two threads, each its own payload, against one thread decoding both. The ceilings of
    # this machine: the same with pure C work that runs without the lock, sized to take as
    # long as a decode (so that starting the threads weighs the same): hashing a buffer, and
    # register arithmetic that fills a core's ports as the decode's wire reading does; and a
    # floor bound by memory: each thread writes a batch's bytes and reads a payload, four
    # times over buffers of its own. The four alternate in each round, so that they meet
    # the machine alike.
    payloads = [tb, bytes(bytearray(tb))]
    decode = [lambda p=p: tickcodec.ticks_to_arrow(p, len(p)) for p in payloads]
    one_decode = build_time(decode[0], 5)
    probe = os.urandom(len(tb))
    blob = os.urandom(int(one_decode * len(probe) /
                          build_time(lambda: hashlib.sha256(probe).digest(), 5)))
    calibrate = [lambda: hashlib.sha256(blob).digest() for _ in payloads]
    arithmetic = floor_checks.load(BUILD_DIR).arithmetic
    steps = int(one_decode * 10 ** 6 / build_time(lambda: arithmetic(10 ** 6), 5))
    registers = [lambda: arithmetic(steps) for _ in payloads]
    sets = [[(np.zeros(own // 8, np.int64), np.frombuffer(bytes(bytearray(tb)), np.int64,
                                                          len(tb) // 8)) for _ in range(4)]
            for _ in payloads]
    memory = [lambda s=s: [(np.copyto(out, 7), src.sum()) for out, src in s] for s in sets]
    kinds = [("two threads", decode), ("two pure-C threads", calibrate),
             ("two threads of register arithmetic", registers),
             ("two threads of the bytes alone", memory)]
    by_round = {name: [] for name, _ in kinds}
    by_attempt = {name: [] for name, _ in kinds}
    # When the second thread begins its work, timed in the hashing attempts (the figure's
    # own attempts run the decode unwrapped): it cannot end before one decode after that,
    # which bounds the round's figure at its serial time over (half of it + that start).
    starts: List[float] = []
    bounds = []
    for _ in range(THREAD_ROUNDS):
        began: List[float] = []
        for name, work in kinds:
            one, many = best_walls(work, by_attempt[name], began if work is calibrate else None)
            by_round[name].append(one / many)
            if work is decode:
                serial = one
        starts += began
        bounds.append(serial / (serial / 2 + median(began)))
    del sets, memory, kinds
    load = os.getloadavg()[0]
    ours, ceiling, in_registers, _ = by_round.values()
    targets.append(Target("threads_speedup", ours, ">=", 1.7))

    report("tickcodec Arrow (%d ticks, %.1f MiB message)" % (len(ticks_msg.data),
                                                               len(tb) / MIB), rows)
    print("  per tick at %d over at %d: ticks_to_arrow %.2f, its bytes alone (the floor) %.2f"
          % (BIG, len(ticks_msg.data), slower("", per_tick, 0).ratio,
             slower("", floor, 0).ratio))
    print("  ticks_to_arrow: peak %.2f MiB resident for a %.2f MiB batch (budget: batch + "
          "%.1f MiB payload + 1 MiB)" % (peak / MIB, own / MIB, len(tb) / MIB))
    def runs(r):
        return "%.2fx (%s)" % (sorted(r)[len(r) // 2], ", ".join("%.2f" % x for x in r))

    print("  %s; load average %.1f on %d cores"
          % ("; ".join("%s: %s" % (name, runs(r)) for name, r in by_round.items()), load,
             os.cpu_count()))
    print("  two threads over the same round's hashing: %s, over its arithmetic: %s"
          % (runs([o / c for o, c in zip(ours, ceiling)]),
             runs([o / c for o, c in zip(ours, in_registers)])))
    print("  single attempts (one serial over one threaded wall), median and share at 1.7 or "
          "more: %s" % "; ".join("%s %.2fx, %.0f %%" % (name, median(a),
                                                         100 * sum(x >= 1.7 for x in a) / len(a))
                                 for name, a in by_attempt.items()))
    print("  the second thread begins its work %.2f ms after the clock starts (median of the "
          "hashing attempts), which bounds two threads of a decode at %s; two threads over "
          "that bound: %s" % (median(starts) * 1e3, runs(bounds),
                              runs([o / b for o, b in zip(ours, bounds)])))
    return targets


if __name__ == "__main__":
    for target in run():
        print(target.line())
