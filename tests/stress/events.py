"""Event stress: STRESS_EVENTS events (default a million) through the stand-in engine per
scenario, each carrying its sequence number, delivered by py_qxi_run:

- raising:    the event callable raises ValueError on every 1,000th event;
- reentrant:  it places an order through corebind on every event and calls py_qxi_stop on
              every 10,000th, after which the driver runs the engine again;
- rebinding:  it rebinds corebind.f to another callable every 1,000th event, and back.

Each scenario checks that every event reached a callable exactly once and in order, that
every error was printed once and reported as unraisable once (and nothing else was), and
that the engine counted every event as delivered. Prints the figures; exits 1 when a check
fails.
"""
import os
import struct
import sys
import time
from typing import Callable, Dict, List

import corebind  # loads the engine before the controller binds it
from dazer_standin import engine

EVENTS = int(os.environ.get("STRESS_EVENTS", 1_000_000))
BATCH = 50_000  # events queued at a time, so the engine's queue stays small
SEQ = struct.Struct("<Q")


class Reports:
    """Counts what callback_wrapper reports: printed tracebacks and unraisable hooks."""

    def __init__(self) -> None:
        self.printed: List[BaseException] = []
        self.unraisable: List[BaseException] = []

    def __enter__(self) -> "Reports":
        self.saved = sys.excepthook, sys.unraisablehook
        sys.excepthook = lambda t, v, tb: self.printed.append(v)
        sys.unraisablehook = self.unraisable_hook
        return self

    def unraisable_hook(self, u) -> None:
        if u.object != "corebind.callback_wrapper":
            raise AssertionError("unraisable report for %r" % (u.object,))
        self.unraisable.append(u.exc_value)

    def __exit__(self, *exc) -> None:
        sys.excepthook, sys.unraisablehook = self.saved


def raising(seen: List[int]) -> Callable:
    def f(topic, data):
        n = SEQ.unpack(data)[0]
        seen.append(n)
        if n % 1000 == 999:
            raise ValueError(n)
    return f


def reentrant(seen: List[int], stats: Dict[str, int]) -> Callable:
    order = corebind.py_qxi_place_order
    stop = corebind.py_qxi_stop

    def f(topic, data):
        n = SEQ.unpack(data)[0]
        seen.append(n)
        if order(data) != (0, b""):
            stats["bad_orders"] += 1
        stats["orders"] += 1
        if n % 10_000 == 9_999:
            stop()
            stats["stops"] += 1
    return f


def rebinding(seen: List[int], stats: Dict[str, int]) -> Callable:
    def make(name: str, other: List[Callable]) -> Callable:
        def f(topic, data):
            n = SEQ.unpack(data)[0]
            seen.append(n)
            stats[name] += 1
            if n % 1000 == 999:
                corebind.f = other[0]
        return f
    a_other: List[Callable] = []
    b_other: List[Callable] = []
    a, b = make("a", a_other), make("b", b_other)
    a_other.append(b)
    b_other.append(a)
    return a


def feed(e, runs: Dict[str, int]) -> None:
    """Queues the events in batches and runs the engine until each batch is delivered."""
    for start in range(0, EVENTS, BATCH):
        for n in range(start, min(start + BATCH, EVENTS)):
            e.push_event(b"tick", SEQ.pack(n))
        while e.pending():
            if corebind.py_qxi_run() != 0:
                runs["bad_status"] += 1
            runs["runs"] += 1


def scenario(name: str, make: Callable, expect_errors: int) -> List[str]:
    e = engine()
    e.reset()
    e.recording(False)
    seen: List[int] = []
    stats: Dict[str, int] = {"orders": 0, "bad_orders": 0, "stops": 0, "a": 0, "b": 0,
                             "runs": 0, "bad_status": 0}
    corebind.py_qxi_set_data_callback(make(seen) if make is raising else make(seen, stats))
    t0 = time.monotonic()
    with Reports() as reports:
        feed(e, stats)
    took = time.monotonic() - t0
    delivered = e.delivered()
    broken = []
    if seen != list(range(EVENTS)):
        missing = EVENTS - len(set(seen))
        broken.append("%d events reached the callable (%d distinct, %d missing), or out of "
                      "order" % (len(seen), len(set(seen)), missing))
    if delivered != EVENTS:
        broken.append("engine delivered %d events" % delivered)
    errs = [int(x.args[0]) for x in reports.unraisable if isinstance(x, ValueError)]
    if len(reports.unraisable) != expect_errors or errs != sorted(set(errs)):
        broken.append("%d unraisable reports for %d errors" % (len(reports.unraisable),
                                                                 expect_errors))
    if [id(x) for x in reports.printed] != [id(x) for x in reports.unraisable]:
        broken.append("%d errors printed, %d reported" % (len(reports.printed),
                                                          len(reports.unraisable)))
    if stats["bad_status"] or stats["bad_orders"]:
        broken.append("unexpected statuses: %r" % stats)
    extra = {"reentrant": "orders %d, stops %d, runs %d" % (stats["orders"], stats["stops"],
                                                           stats["runs"]),
             "rebinding": "first callable %d, second %d" % (stats["a"], stats["b"])}.get(name, "")
    print("events: %-10s %d delivered in %.1fs, %d errors reported (%d printed)%s"
          % (name, delivered, took, len(reports.unraisable), len(reports.printed),
             "; " + extra if extra else ""))
    if name == "reentrant" and (stats["orders"] != EVENTS or stats["stops"] != EVENTS // 10_000):
        broken.append("orders %d, stops %d" % (stats["orders"], stats["stops"]))
    if name == "rebinding" and stats["a"] + stats["b"] != EVENTS:
        broken.append("callables saw %d events" % (stats["a"] + stats["b"]))
    return [name + ": " + b for b in broken]


def main() -> int:
    broken = []
    broken += scenario("raising", raising, EVENTS // 1000)
    broken += scenario("reentrant", reentrant, 0)
    broken += scenario("rebinding", rebinding, 0)
    engine().reset()
    corebind.py_qxi_set_data_callback(lambda t, d: None)
    for line in broken:
        print("events: BROKEN " + line)
    print("events: " + ("FAILED" if broken else "ok"))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
