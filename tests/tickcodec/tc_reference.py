"""Plain-Python decoder producing the dicts tickcodec should produce, from upb messages.

Written from the record tables, not from the C++ code: used as the reference in the
differential tests and as the baseline in the benchmark.
"""
import math
from datetime import datetime, timedelta, timezone

TZ = timezone(timedelta(hours=8), "Asia/Shanghai")
_EPOCH8 = datetime(1970, 1, 1, 8, tzinfo=TZ)
_POW10 = [10.0 ** k for k in range(8)]
_HALF = [5 * float("1e%d" % (d - 8)) for d in range(8)]


def widen_float(x: float) -> float:
    """Round a float32 value half-up to 7 significant digits (7 decimals below 1)."""
    if math.isnan(x) or math.isinf(x):
        return x
    if math.copysign(1.0, x) < 0:
        return -widen_float(-x)
    d = 0
    if x >= 1:
        d = 1
        while d <= 7 and x >= _POW10[d]:
            d += 1
    if d > 7:
        return x
    scale = _POW10[7 - d]
    return int((_HALF[d] + x) * scale) / scale


def local_datetime(seconds: int, nanos: int, keep_micro: bool) -> datetime:
    if not 0 <= nanos <= 999_999_999:
        raise ValueError("nanos out of range")
    micro = int(nanos / 1000.0) if keep_micro else 0
    return _EPOCH8 + timedelta(seconds=seconds, microseconds=micro)


def _queue(q):
    return {"total_orders": q.total_orders, "queue_volumes": list(q.queue_volumes)}


def quote_dict(q, w=widen_float):
    d = {"bid_p": w(q.bid_p), "bid_v": q.bid_v, "ask_p": w(q.ask_p), "ask_v": q.ask_v}
    bid_q, ask_q = q.bid_q, q.ask_q
    if bid_q.queue_volumes and ask_q.queue_volumes:
        d["bid_q"] = _queue(bid_q)
        d["ask_q"] = _queue(ask_q)
    return d


def tick_dict(t, w=widen_float):
    d = {"symbol": t.symbol, "open": w(t.open), "high": w(t.high), "low": w(t.low),
         "price": w(t.price)}
    quotes = t.quotes
    if quotes:
        d["quotes"] = [quote_dict(q, w) for q in quotes]
    d["cum_volume"] = t.cum_volume
    d["cum_amount"] = t.cum_amount
    d["iopv"] = t.iopv
    d["last_amount"] = t.last_amount
    d["last_volume"] = t.last_volume
    d["cum_position"] = t.cum_position
    d["trade_type"] = t.trade_type
    d["flag"] = t.flag
    ts = t.created_at
    d["created_at"] = local_datetime(ts.seconds, ts.nanos, True)
    return d


def bar_dict(b, w=widen_float):
    bob, eob = b.bob, b.eob
    return {"symbol": b.symbol, "frequency": b.frequency, "open": w(b.open),
            "high": w(b.high), "low": w(b.low), "close": w(b.close), "volume": b.volume,
            "amount": b.amount, "pre_close": w(b.pre_close), "position": b.position,
            "bob": local_datetime(bob.seconds, 0, False),
            "eob": local_datetime(eob.seconds, 0, False)}


def assert_same(got, want, path="value"):
    """Equal values of the same types; dict keys in the same order; datetimes with the same
    wall clock, offset and zone name; NaN equal to NaN."""
    assert type(got) is type(want), "%s: %r is %s, want %s" % (
        path, got, type(got).__name__, type(want).__name__)
    if isinstance(want, dict):
        assert list(got) == list(want), "%s: keys %r, want %r" % (path, list(got), list(want))
        for k in want:
            assert_same(got[k], want[k], "%s[%r]" % (path, k))
    elif isinstance(want, list):
        assert len(got) == len(want), "%s: length %d, want %d" % (path, len(got), len(want))
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, "%s[%d]" % (path, i))
    elif isinstance(want, datetime):
        assert (got.replace(tzinfo=None), got.utcoffset(), got.tzname()) == (
            want.replace(tzinfo=None), want.utcoffset(), want.tzname()), "%s: %r, want %r" % (
            path, got, want)
    elif isinstance(want, float) and math.isnan(want):
        assert math.isnan(got), "%s: %r, want nan" % (path, got)
    else:
        assert got == want, "%s: %r, want %r" % (path, got, want)
