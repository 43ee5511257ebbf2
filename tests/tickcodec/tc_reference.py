"""Plain-Python decoder producing the dicts tickcodec should produce, from upb messages.

Written from the record keys (tc_keys) and the schema's field types, not from the C++ code:
used as the reference in the differential tests and as the baseline in the benchmark.
"""
import math
from datetime import datetime, timedelta, timezone

import tc_keys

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


def _decoder(cls, keys, list_key, keep_micro):
    """A decoder of one record class, written out from the record's keys and the schema's
    field types, as one would write it by hand: a float widened, a timestamp as a local
    datetime, the quote levels only where there are any, anything else as it is."""
    lines, literal = [], []
    for key in keys:
        if key == list_key:
            lines += ["quotes = t.%s" % key, "if quotes:",
                      "    d[%r] = [quote_dict(q, w) for q in quotes]" % key]
            continue
        field = cls.DESCRIPTOR.fields_by_name[key]
        if field.type == field.TYPE_FLOAT:
            value = "w(t.%s)" % key
        elif field.message_type is not None and lines:  # google.protobuf.Timestamp
            lines.append("ts = t.%s" % key)
            nanos = "ts.nanos" if keep_micro else "0"
            value = "local_datetime(ts.seconds, %s, %s)" % (nanos, keep_micro)
        elif field.message_type is not None:
            nanos = "t.%s.nanos" % key if keep_micro else "0"
            value = "local_datetime(t.%s.seconds, %s, %s)" % (key, nanos, keep_micro)
        else:
            value = "t.%s" % key
        if lines:
            lines.append("d[%r] = %s" % (key, value))
        else:
            literal.append("%r: %s" % (key, value))
    source = "def decode(t, w=widen_float):\n    d = {%s}\n%s    return d\n" % (
        ", ".join(literal), "".join("    %s\n" % line for line in lines))
    names = {"widen_float": widen_float, "quote_dict": quote_dict,
             "local_datetime": local_datetime}
    exec(compile(source, "<%s decoder>" % cls.__name__, "exec"), names)
    return names["decode"]


_decoders = {}


def decoder(cls):
    """The decoder of a Tick or Bar message class (made once per class)."""
    made = _decoders.get(cls)
    if made is None:
        ticks = cls.DESCRIPTOR.name == "Tick"
        keys = tc_keys.TICK_KEYS if ticks else tc_keys.BAR_KEYS
        made = _decoders[cls] = _decoder(cls, keys, "quotes" if ticks else None, ticks)
    return made


def tick_dict(t, w=widen_float):
    return decoder(type(t))(t, w)


def bar_dict(b, w=widen_float):
    return decoder(type(b))(b, w)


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
