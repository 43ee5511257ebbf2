"""Leak and reference soak of corebind and tickcodec.

Every call shape runs SOAK_CALLS times (default a million): each corebind wrapper shape
(one wrapper per distinct parameter list, result form and adaptation) under a success
status, a failure status, keyword arguments, str arguments and bad arguments; each
tickcodec decoding and column function on its success and its -1 (or error) path; each
record-class operation. After a warm-up pass over all of them, resident memory may grow
by at most SOAK_RSS_LIMIT bytes (default 1 MiB; negative: not bounded) over the whole run,
the interpreter's allocated blocks by at most one per 1,000 calls of a case (or 100), and the
reference count of every argument object must be back where it started.

Under the sanitizers (make test-asan) freed memory waits in quarantine and Python objects
come from malloc, so neither memory figure means anything there: the run then bounds
reference counts only and says so, and the sanitizers check for memory errors. The
memory bounds hold on the ordinary build (make soak; make test-asan runs a shorter one).

Prints one line per case and the totals; exits 1 when a bound is broken.
Run with the project's venv (make soak) or with PYTHONPATH pointing at another build.
"""
import gc
import operator
import os
import pathlib
import sys
import tempfile
import time
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Type

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "tests" / "corebind"), str(REPO / "tests" / "tickcodec")]

import corebind  # noqa: E402  (loads the engine before the controller binds it)
import tc_schemas  # noqa: E402
import tickcodec  # noqa: E402
from corebind import BarLikeDict2, ObjectLikeDict2, QuoteItemLikeDict2, TickLikeDict2  # noqa: E402
from dazer_standin import engine  # noqa: E402
from wrapper_table import ENGINE_ORDER, Row, direct, wrappers  # noqa: E402

CALLS = int(os.environ.get("SOAK_CALLS", 1_000_000))
WARMUP = max(1, CALLS // 50)
SANITIZED = "libasan" in pathlib.Path("/proc/self/maps").read_text()
RSS_LIMIT = int(os.environ.get("SOAK_RSS_LIMIT", -1 if SANITIZED else 1 << 20))
BLOCKS = sys.getallocatedblocks() > 0  # zero where Python objects come from malloc
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def fresh(b: bytes) -> bytes:
    """A bytes object of its own (constants are shared, and their counts move with the code)."""
    return bytes(bytearray(b))


class Case(NamedTuple):
    name: str
    fn: Callable
    args: Tuple
    kwargs: Dict[str, Any]
    raises: Optional[Type[BaseException]]  # the error every call raises, or None
    check: Callable[[Any], bool]  # applied to the first result (or error) of a run
    setup: Callable[[], None] = lambda: None


def loop(case: Case, n: int) -> Any:
    fn, args, kwargs = case.fn, case.args, case.kwargs
    case.setup()
    first: Any = None
    if case.raises is None:
        first = fn(*args, **kwargs)
        for _ in range(n - 1):
            fn(*args, **kwargs)
    else:
        exc = case.raises
        try:
            fn(*args, **kwargs)
        except exc as e:
            first = e
        for _ in range(n - 1):
            try:
                fn(*args, **kwargs)
            except exc:
                pass
    return first


# ---- corebind wrappers --------------------------------------------------------------------

GOOD = {"t": b"txt", "r": b"r\x00q", "i": 3, "d": 2.5, "b": True, "c": None}
BAD = {"t": 1.5, "r": 7, "i": "7", "d": "x"}
STATUS_RESULTS = ("status", "pair", "servaddr")


def shapes() -> List[Row]:
    """One row per distinct (parameter kinds, result form, adaptation)."""
    seen: Dict[Tuple, Row] = {}
    for row in wrappers() + direct():
        seen.setdefault((tuple(k for _, k in row.params), row.result, row.adapted), row)
    return list(seen.values())


def wrapper_cases(e, sink: Callable) -> List[Case]:
    cases = []
    for row in shapes():
        fn = getattr(corebind, row.name)
        kinds = [k for _, k in row.params]
        args = tuple(sink if k == "c" else fresh(GOOD[k]) if k in "tr" else GOOD[k]
                     for k in kinds)

        def script(row=row, status=0):
            e.set_status(row.engine, status)
            e.set_reply(row.engine, b"re\x00ply")
            e.set_text(row.engine, b"some text")

        label = "%s(%s)->%s%s" % (row.name, ",".join(kinds), row.result,
                                  " adapted" if row.adapted else "")
        ok = (lambda r: r is None) if row.result in ("none", "callback") else (
            lambda r: r is not None and not isinstance(r, BaseException))
        cases.append(Case(label + " ok", fn, args, {}, None, ok, script))
        if row.result in STATUS_RESULTS:
            failed = {"status": lambda r: r == 17, "pair": lambda r: r == (17, None),
                      "servaddr": lambda r: r is None}[row.result]
            cases.append(Case(label + " failure", fn, args, {}, None, failed,
                              lambda script=script: script(status=17)))
        if len(kinds) > 1:
            names = [n for n, _ in row.params]
            cases.append(Case(label + " keywords", fn, (), dict(zip(names, args)), None, ok,
                              script))
        text_at = [i for i, k in enumerate(kinds) if k in "tr"]
        if row.adapted and text_at:
            as_str = tuple(a.decode() if i in text_at else a for i, a in enumerate(args))
            cases.append(Case(label + " str", fn, as_str, {}, None, ok, script))
            bad = list(args)
            bad[text_at[0]] = "caf\u00e9"
            cases.append(Case(label + " non-ASCII", fn, tuple(bad), {}, UnicodeEncodeError,
                              lambda r: isinstance(r, UnicodeEncodeError), script))
        bad_at = [i for i, k in enumerate(kinds) if k in BAD]
        if bad_at:
            bad = list(args)
            bad[bad_at[-1]] = BAD[kinds[bad_at[-1]]]
            bad_args = tuple(bad)
        else:
            bad_args = args + (fresh(b"extra"),)
        cases.append(Case(label + " bad argument", fn, bad_args, {}, TypeError,
                          lambda r: isinstance(r, TypeError), script))
    return cases


# ---- tickcodec ----------------------------------------------------------------------------

def codec_cases() -> List[Case]:
    with tempfile.TemporaryDirectory() as tmp:
        pb = tc_schemas.load(pathlib.Path(tmp))
        t = pb.Tick(symbol="SHSE.600000", price=10.1, cum_volume=5, cum_amount=50.5)
        t.created_at.seconds, t.created_at.nanos = 1_700_000_000, 123_456_789
        q = t.quotes.add(bid_p=10.0, bid_v=1, ask_p=10.2, ask_v=2)
        q.bid_q.queue_volumes.extend([1, 2])
        q.ask_q.queue_volumes.extend([3])
        b = pb.Bar(symbol="SZSE.000001", frequency="1d", open=1.5, close=1.6, volume=9)
        b.bob.seconds, b.eob.seconds = 1_700_000_000, 1_700_086_400
        tick, bar = t.SerializeToString(), b.SerializeToString()
        ticks = pb.Ticks(data=[t, t]).SerializeToString()
        bars = pb.Bars(data=[b, b]).SerializeToString()
    garbage = fresh(b"\xff\xff\xff\xff")
    tick_recs: List[Any] = []
    tickcodec.to_ticks(ticks, len(ticks), None, tick_recs)
    bar_recs: List[Any] = []
    tickcodec.to_bars(bars, len(bars), None, bar_recs)
    bad_quote = [{"price": 1.0, "quotes": [{"bid_p": 1.0}]}]   # first level lacks the rest
    not_a_record = [5]
    zero = lambda r: r == 0  # noqa: E731
    minus = lambda r: r == -1  # noqa: E731
    fields = "symbol,price,quotes,created_at"
    return [
        Case("to_tick ok", tickcodec.to_tick, (tick, len(tick), {}), {}, None, zero),
        Case("to_tick -1", tickcodec.to_tick, (garbage, 4, {}), {}, None, minus),
        Case("to_bar ok", tickcodec.to_bar, (bar, len(bar), {}), {}, None, zero),
        Case("to_bar -1", tickcodec.to_bar, (garbage, 4, {}), {}, None, minus),
        Case("to_tick bad length", tickcodec.to_tick, (tick, len(tick) + 1, {}), {}, ValueError,
             lambda r: isinstance(r, ValueError)),
        # A list of their own per call would grow; these append and are emptied by clear().
        Case("to_ticks ok", lambda p, n, f, out: (tickcodec.to_ticks(p, n, f, out), out.clear()),
             (ticks, len(ticks), fields, []), {}, None, lambda r: r[0] == 0),
        Case("to_ticks -1", tickcodec.to_ticks, (garbage, 4, fields, []), {}, None, minus),
        Case("to_bars ok", lambda p, n, f, out: (tickcodec.to_bars(p, n, f, out), out.clear()),
             (bars, len(bars), None, []), {}, None, lambda r: r[0] == 0),
        Case("to_bars -1", tickcodec.to_bars, (garbage, 4, "bob", []), {}, None, minus),
        Case("ticks_to_column ok", tickcodec.ticks_to_column,
             ("SHSE.600000", None, tick_recs, {}), {}, None, zero),
        Case("ticks_to_column -1", tickcodec.ticks_to_column,
             ("X", "price,ask_v", bad_quote, {}), {}, None, minus),
        Case("bars_to_column ok", tickcodec.bars_to_column,
             ("SZSE.000001", "1d", None, bar_recs, {}), {}, None, zero),
        Case("bars_to_column -1", tickcodec.bars_to_column,
             ("X", "1d", None, not_a_record, {}), {}, None, minus),
        Case("select_column ok",
             lambda f, recs, out: (tickcodec.select_column(f, recs, out), out.clear()),
             ("symbol,price", tick_recs, []), {}, None, lambda r: r[0] == 0),
        Case("select_column error", tickcodec.select_column, ("price", not_a_record, []), {},
             TypeError, lambda r: isinstance(r, TypeError)),
    ]


# ---- record classes -----------------------------------------------------------------------

def record_cases() -> List[Case]:
    d = {"price": 10.5, "symbol": "X", "quotes": [{"bid_p": 1.0}], "close": 2.0}
    t, b, q, o = TickLikeDict2(d), BarLikeDict2(d), QuoteItemLikeDict2({"bid_p": 1.0}), \
        ObjectLikeDict2(d)
    value = 1.25
    no_get = TickLikeDict2([])
    return [
        Case("TickLikeDict2()", TickLikeDict2, (d,), {}, None, lambda r: r.data is d),
        Case("BarLikeDict2(data=)", BarLikeDict2, (), {"data": d}, None, lambda r: r.data is d),
        Case("property read", getattr, (t, "price"), {}, None, lambda r: r == 10.5),
        Case("property read, missing", getattr, (q, "ask_p"), {}, None, lambda r: r is None),
        Case("attribute read via get", getattr, (o, "symbol"), {}, None, lambda r: r == "X"),
        Case("subscript read", TickLikeDict2.__getitem__, (t, "quotes"), {}, None,
             lambda r: r is d["quotes"]),
        Case("property write", setattr, (t, "price", 10.5), {}, None, lambda r: r is None),
        Case("attribute write", setattr, (o, "extra", value), {}, None, lambda r: r is None),
        Case("subscript write", TickLikeDict2.__setitem__, (t, "sub", value), {}, None,
             lambda r: r is None),
        Case("data slot read", getattr, (b, "data"), {}, None, lambda r: r is d),
        Case("data slot write", setattr, (q, "data", {"bid_p": 1.0}), {}, None,
             lambda r: r is None),
        Case("str", str, (t,), {}, None, lambda r: r == str(d)),
        Case("repr", repr, (b,), {}, None, lambda r: r == repr(d)),
        Case("membership", BarLikeDict2.__contains__, (b, "close"), {}, None, lambda r: r is True),
        Case("no deletion", operator.delitem, (t, "price"), {}, TypeError,
             lambda r: isinstance(r, TypeError)),
        Case("argument error", TickLikeDict2, (d, d), {}, TypeError,
             lambda r: isinstance(r, TypeError)),
        Case("unhashable key", ObjectLikeDict2.__getitem__, (o, [1]), {}, TypeError,
             lambda r: isinstance(r, TypeError)),
        Case("wrapped object without get", getattr, (no_get, "price"), {}, AttributeError,
             lambda r: isinstance(r, AttributeError)),
    ]


# ---- the run ------------------------------------------------------------------------------

# Shared objects whose counts move with the rest of the interpreter are not tracked.
UNTRACKED = (int, float, bool, type(None), type(len))


def tracked(case: Case) -> List[Any]:
    """The argument objects whose counts must come back (each distinct object once)."""
    objs = {id(x): x for x in (case.fn,) + case.args + tuple(case.kwargs.values())}
    for x in list(objs.values()):  # the records of the lists passed in (output dicts and
        if isinstance(x, list):      # lists are refilled by each call, or cleared)
            for y in x:
                objs.setdefault(id(y), y)
    return [x for x in objs.values() if not isinstance(x, UNTRACKED)]


def counts(objs: List[List[Any]]) -> List[List[int]]:
    sys._clear_type_cache()  # it holds the names last looked up
    return [[sys.getrefcount(o) for o in group] for group in objs]


def main() -> int:
    e = engine()
    e.reset()
    e.recording(False)
    sink = lambda topic, data: None  # noqa: E731
    cases = wrapper_cases(e, sink) + codec_cases() + record_cases()
    print("soak: %d cases x %d calls (warm-up %d each); checks reference counts, %s, %s"
          % (len(cases), CALLS, WARMUP,
             "resident memory" if RSS_LIMIT >= 0 else "not resident memory",
             "allocated blocks" if BLOCKS else "not allocated blocks (objects from malloc)"))

    broken = []
    for case in cases:  # warm-up; also checks that each case takes the intended path
        first = loop(case, WARMUP)
        if not case.check(first):
            broken.append("%s: unexpected result %r" % (case.name, first))
    del first
    gc.collect()
    start_rss = rss()
    objs = [tracked(c) for c in cases]
    before = counts(objs)

    t0 = time.monotonic()
    block_limit = max(100, CALLS // 1000)  # what one call in a thousand leaking would add
    for case in cases:
        r0, c0, b0 = rss(), time.monotonic(), sys.getallocatedblocks()
        loop(case, CALLS)
        blocks = sys.getallocatedblocks() - b0
        print("  %-62s %6.2fs  rss %+7.1f KiB  blocks %+d" % (
            case.name, time.monotonic() - c0, (rss() - r0) / 1024, blocks))
        if blocks > block_limit:
            broken.append("%s: allocated blocks grew by %d" % (case.name, blocks))
    gc.collect()
    growth = rss() - start_rss

    after = counts(objs)
    ref_changes = 0
    for case, group, was, now in zip(cases, objs, before, after):
        for obj, a, b in zip(group, was, now):
            if a != b:
                ref_changes += 1
                broken.append("%s: refcount of %.60r went %d -> %d" % (case.name, obj, a, b))
    total = len(cases) * CALLS
    memory = ("resident memory after warm-up %+.1f KiB (limit %d KiB)"
              % (growth / 1024, RSS_LIMIT // 1024) if RSS_LIMIT >= 0
              else "resident memory not bounded")
    print("soak: %d calls in %.0fs; %s; %d argument objects checked, %d reference counts "
          "changed" % (total, time.monotonic() - t0, memory, sum(map(len, objs)), ref_changes))
    if 0 <= RSS_LIMIT < growth:
        broken.append("resident memory grew by %d bytes" % growth)
    for line in broken:
        print("soak: BROKEN " + line)
    e.reset()
    print("soak: " + ("FAILED" if broken else "ok"))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
