"""Event stress: STRESS_EVENTS events (default a million) through the stand-in engine per
scenario, after a warm-up of a fiftieth of that; each event carries its sequence number.

- raising:     the event callable raises ValueError on every 1,000th event;
- reentrant:   it places an order through corebind on every event and calls py_qxi_stop on
               every 10,000th, after which the driver runs the engine again;
- rebinding:   it rebinds corebind.f to another callable every 1,000th event, and back;
- large:       payloads of 1 KiB to 16 KiB, and of 2 MiB on every 10,000th event;
- during-calls: events are delivered inside other engine calls (wrappers and direct
               bindings taking bytes and bytearray arguments) instead of py_qxi_run; the
               callable re-enters the engine and tries to resize the caller's bytearray
               (refused with BufferError while the outer call holds it); the engine must
               receive the outer call's arguments as the caller passed them.

Each scenario checks that every event reached a callable exactly once and in order, with
its full payload; that every error was printed once and reported as unraisable once (and
nothing else was); that the engine counted every event as delivered. And it bounds what a
leak would move: after the warm-up, resident memory may grow by at most STRESS_RSS_LIMIT
bytes (default 1 MiB; negative: not bounded), the interpreter's allocated blocks by at most
one per 1,000 events (or 100), and the reference counts of the callables, of the types of their
arguments (str, bytes) and of the topic strings they were given stay where they were.
Under the sanitizers (make test-asan) freed memory waits in quarantine and Python objects
come from malloc: the memory figures mean nothing there, so the run bounds reference counts
only and says so, and the sanitizers check for memory errors.

Prints one line per scenario with the figures; exits 1 when a check fails.
"""
import gc
import os
import struct
import sys
import time
from typing import Any, Callable, Dict, List, NamedTuple, Optional

import corebind  # loads the engine before the controller binds it
from dazer_standin import engine

EVENTS = int(os.environ.get("STRESS_EVENTS", 1_000_000))
BATCH = 10_000  # events queued at a time (8-byte payloads)
WARMUP = max(BATCH, EVENTS // 50)  # at least one full batch: the engine's queue at its peak
SANITIZED = "libasan" in open("/proc/self/maps").read()
RSS_LIMIT = int(os.environ.get("STRESS_RSS_LIMIT", -1 if SANITIZED else 1 << 20))
BLOCKS = sys.getallocatedblocks() > 0  # zero where Python objects come from malloc
QUEUED_BYTES = 4 << 20  # at most this much payload queued in the engine at a time
SEQ = struct.Struct("<Q")
TOPICS = (b"tick", b"bar.60s", b"")
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class State:
    """What the callables saw; kept in counters, so that the run itself holds no memory."""

    def __init__(self, large: bool) -> None:
        self.large = large
        self.next = 0  # sequence number expected next
        self.seen = 0
        self.wrong = 0  # out of order, or payload not as sent
        self.stats: Dict[str, int] = {}
        self.topics: Dict[str, Any] = {}  # one topic object per text, kept from the warm-up
        self.callables: List[Callable] = []
        self.held: Optional[bytearray] = None  # the bytearray the current outer call holds

    def count(self, key: str, n: int = 1) -> None:
        self.stats[key] = self.stats.get(key, 0) + n

    def see(self, topic: str, data: bytes) -> int:
        n = SEQ.unpack_from(data)[0] if len(data) >= 8 else -1
        if (n != self.next or len(data) != size_of(n, self.large)
                or topic != TOPICS[n % len(TOPICS)].decode()):
            self.wrong += 1
        self.next = n + 1
        self.seen += 1
        if n < WARMUP:
            if topic:  # the empty str is a shared singleton
                self.topics.setdefault(topic, topic)
        return n


def size_of(n: int, large: bool) -> int:
    """Payload size of event n: 8 bytes; in the large scenario 1 KiB to 16 KiB, and 2 MiB
    on every 10,000th event (beyond the allocator's mapping threshold)."""
    if not large:
        return SEQ.size
    return 2 << 20 if n % 10_000 == 5_000 else 1024 + (n * 4099) % 15360


def make_event(n: int, large: bool) -> bytes:
    return SEQ.pack(n) + b"\xa5" * (size_of(n, large) - SEQ.size)


# ---- event callables ------------------------------------------------------------------------

def raising(st: State) -> Callable:
    def f(topic, data):
        if st.see(topic, data) % 1000 == 999:
            raise ValueError(st.next - 1)
    return f


def reentrant(st: State) -> Callable:
    order, stop = corebind.py_qxi_place_order, corebind.py_qxi_stop

    def f(topic, data):
        n = st.see(topic, data)
        if order(data) != (0, b""):
            st.count("bad orders")
        st.count("orders")
        if n % 10_000 == 9_999:
            stop()
            st.count("stops")
    return f


def rebinding(st: State) -> Callable:
    def make(name: str, other: List[Callable]) -> Callable:
        def f(topic, data):
            st.count(name)
            if st.see(topic, data) % 1000 == 999:
                corebind.f = other[0]
        return f
    a_other: List[Callable] = []
    b_other: List[Callable] = []
    a, b = make("first callable", a_other), make("second callable", b_other)
    a_other.append(b)
    b_other.append(a)
    st.callables.append(b)
    return a


def plain(st: State) -> Callable:
    return st.see


def inside_calls(st: State) -> Callable:
    log = corebind.py_qxi_log

    def f(topic, data):
        n = st.see(topic, data)
        if log(data) != 0:
            st.count("bad statuses")
        if st.held is not None and n % 7 == 0:
            try:
                st.held.extend(b"#" * 4096)  # would move the buffer the engine reads
            except BufferError:
                st.count("resizes refused")
            else:
                st.count("resizes allowed")
    return f


# ---- feeding --------------------------------------------------------------------------------

def by_run(e, st: State, start: int, stop: int) -> None:
    """Queues the events in batches and runs the engine until each batch is delivered."""
    batch = QUEUED_BYTES // 8192 if st.large else BATCH
    for first in range(start, stop, batch):
        for n in range(first, min(first + batch, stop)):
            e.push_event(TOPICS[n % len(TOPICS)], make_event(n, st.large))
        while e.pending():
            if corebind.py_qxi_run() != 0:
                st.count("bad statuses")
            st.count("runs")


# Outer calls for during-calls: (engine function, call with bytearray ba, what the engine
# must record). Each holds the bytearray while the events run.
OUTER = (
    ("qxi_subscribe", lambda ba: corebind.py_qxi_subscribe(ba, "60s", True),
     lambda v: (v, b"60s", True)),
    ("qxi_place_order_pb", lambda ba: corebind.py_qxi_place_order(ba), lambda v: (v,)),
    ("qxi_send_msg_to_bus", lambda ba: corebind.qxi_send_msg_to_bus(b"bus", ba),
     lambda v: (b"bus", v)),
    ("qxi_current_pb", lambda ba: corebind.py_qxi_current(ba, b"price", 1),
     lambda v: (v, True, b"price")),
)
PER_CALL = 16  # events delivered inside each outer call


def by_calls(e, st: State, start: int, stop: int) -> None:
    for first in range(start, stop, PER_CALL):
        for n in range(first, min(first + PER_CALL, stop)):
            e.push_event(TOPICS[n % len(TOPICS)], make_event(n, st.large))
        fn, call, received = OUTER[(first // PER_CALL) % len(OUTER)]
        value = b"SHSE.%06d" % first
        st.held = bytearray(value)
        e.clear_calls()
        e.deliver_during(fn)
        call(st.held)
        st.held = None
        outer = [args for name, args in e.calls() if name == fn]
        if outer != [received(value)]:
            st.count("outer calls garbled")
        st.count("outer calls")


class Scenario(NamedTuple):
    name: str
    make: Callable[[State], Callable]
    feed: Callable
    large: bool = False  # payload sizes (size_of)
    errors_every: int = 0  # every n-th event raises


SCENARIOS = (
    Scenario("raising", raising, by_run, errors_every=1000),
    Scenario("reentrant", reentrant, by_run),
    Scenario("rebinding", rebinding, by_run),
    Scenario("large", plain, by_run, large=True),
    Scenario("during-calls", inside_calls, by_calls),
)


class Reports:
    """Counts what callback_wrapper reports: printed tracebacks and unraisable hooks. Keeps
    only the last of each, so that the run holds no memory."""

    def __init__(self) -> None:
        self.printed = self.unraisable = self.unpaired = self.foreign = 0
        self.last: Any = None

    def __enter__(self) -> "Reports":
        self.saved = sys.excepthook, sys.unraisablehook
        sys.excepthook = self.print_hook
        sys.unraisablehook = self.unraisable_hook
        return self

    def print_hook(self, t, v, tb) -> None:
        self.printed += 1
        self.last = v

    def unraisable_hook(self, u) -> None:
        self.unraisable += 1
        if u.object != "corebind.callback_wrapper":
            self.foreign += 1
        if u.exc_value is not self.last:
            self.unpaired += 1
        self.last = None

    def __exit__(self, *exc) -> None:
        sys.excepthook, sys.unraisablehook = self.saved
        self.last = None


def first_callable(total: int) -> int:
    """Events the first callable of rebinding sees: every other run of 1,000."""
    runs, rest = divmod(total, 1000)
    return (runs + 1) // 2 * 1000 + (rest if runs % 2 == 0 else 0)


def refcounts(objs: List[Any]) -> List[int]:
    sys._clear_type_cache()  # it holds the names last looked up
    return [sys.getrefcount(o) for o in objs]


def scenario(sc: Scenario) -> List[str]:
    e = engine()
    e.reset()
    st = State(sc.large)
    first = sc.make(st)
    st.callables.insert(0, first)
    corebind.py_qxi_set_data_callback(first)
    recording = sc.feed is by_calls  # the outer calls' arguments are read back
    e.recording(recording)
    with Reports() as reports:
        sc.feed(e, st, 0, WARMUP)
        f_before = corebind.f
        gc.collect()
        tracked = st.callables + [str, bytes] + list(st.topics.values())
        counts_before = refcounts(tracked)
        rss_before, blocks_before = rss(), sys.getallocatedblocks()
        t0 = time.monotonic()
        sc.feed(e, st, WARMUP, WARMUP + EVENTS)
        took = time.monotonic() - t0
        corebind.f = f_before  # as it was (rebinding may have changed it)
        gc.collect()
        rss_growth = rss() - rss_before
        blocks_growth = sys.getallocatedblocks() - blocks_before
        counts_after = refcounts(tracked)
    total = WARMUP + EVENTS
    broken = []
    if st.seen != total or st.wrong or st.next != total:
        broken.append("%d of %d events reached a callable, %d out of order or garbled"
                      % (st.seen, total, st.wrong))
    if e.delivered() != total:
        broken.append("engine delivered %d events" % e.delivered())
    errors = total // sc.errors_every if sc.errors_every else 0
    if (reports.unraisable, reports.printed) != (errors, errors) or reports.unpaired \
            or reports.foreign:
        broken.append("%d errors: %d printed, %d reported as unraisable (%d unpaired, %d not "
                      "from callback_wrapper)" % (errors, reports.printed, reports.unraisable,
                                                  reports.unpaired, reports.foreign))
    moved = ["%.40r %d -> %d" % (o, a, b) for o, a, b in zip(tracked, counts_before,
                                                              counts_after) if a != b]
    if moved:
        broken.append("reference counts moved: " + "; ".join(moved))
    if 0 <= RSS_LIMIT < rss_growth:
        broken.append("resident memory grew by %d bytes" % rss_growth)
    if BLOCKS and blocks_growth > max(100, EVENTS // 1000):
        broken.append("allocated blocks grew by %d" % blocks_growth)
    stats = st.stats
    expect = {
        "reentrant": {"orders": total, "stops": total // 10_000},
        "rebinding": {"first callable": first_callable(total)},
        "during-calls": {"outer calls": -(-total // PER_CALL)},
    }.get(sc.name, {})
    for key, want in expect.items():
        if stats.get(key, 0) != want:
            broken.append("%s %d, expected %d" % (key, stats.get(key, 0), want))
    for key in ("bad orders", "bad statuses", "outer calls garbled"):
        if stats.get(key):
            broken.append("%s: %d" % (key, stats[key]))
    figures = ", ".join("%s %d" % kv for kv in sorted(stats.items()))
    print("events: %-12s %d delivered in %.1fs; rss %s, blocks %s, %d reference counts "
          "checked, %d moved; %d errors reported%s"
          % (sc.name, EVENTS, took,
             "%+.1f KiB (limit %d KiB)" % (rss_growth / 1024, RSS_LIMIT // 1024)
             if RSS_LIMIT >= 0 else "not bounded",
             "%+d" % blocks_growth if BLOCKS else "not measured",
             len(tracked), len(moved), reports.unraisable,
             "; " + figures if figures else ""))
    e.recording(True)
    return [sc.name + ": " + b for b in broken]


def main() -> int:
    print("events: %d events per scenario after a warm-up of %d; checks order, reports, "
          "reference counts, %s, %s" % (
              EVENTS, WARMUP, "resident memory" if RSS_LIMIT >= 0 else "not resident memory",
              "allocated blocks" if BLOCKS else "not allocated blocks (objects from malloc)"))
    only = set(sys.argv[1:])
    broken = []
    for sc in SCENARIOS:
        if not only or sc.name in only:
            broken += scenario(sc)
    engine().reset()
    corebind.py_qxi_set_data_callback(lambda t, d: None)
    for line in broken:
        print("events: BROKEN " + line)
    print("events: " + ("FAILED" if broken else "ok"))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
