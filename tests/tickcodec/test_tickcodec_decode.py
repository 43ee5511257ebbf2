"""Decoding ticks and bars into dicts: key tables, values, selections, failures."""
import math
import struct
from datetime import datetime, timedelta, timezone

import pytest

import tickcodec
from tc_keys import BAR_KEYS, TICK_KEYS
from tc_reference import assert_same

TZ = timezone(timedelta(hours=8), "Asia/Shanghai")
EPOCH8 = datetime(1970, 1, 1, 8, tzinfo=TZ)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def ser(msg):
    b = msg.SerializeToString()
    return b, len(b)


def decode_tick(msg):
    d = {}
    assert tickcodec.to_tick(*ser(msg), d) == 0
    return d


@pytest.fixture
def full_tick(pb):
    t = pb.Tick(symbol="SHFE.rb2410", open=10.1, high=12345.678, low=0.5, price=3.25,
                cum_volume=2**40, cum_amount=1.5e9, cum_position=-7, last_amount=12.25,
                last_volume=300, trade_type=5, flag=1, iopv=0.1)
    t.created_at.seconds, t.created_at.nanos = 1_700_000_000, 123_456_789
    q = t.quotes.add(bid_p=3.2, bid_v=10, ask_p=3.3, ask_v=11)
    q.bid_q.total_orders, q.ask_q.total_orders = 2, 3
    q.bid_q.queue_volumes.extend([4, 6])
    q.ask_q.queue_volumes.extend([1, 2, 8])
    q = t.quotes.add(bid_p=3.1, bid_v=1, ask_p=3.4, ask_v=2)
    q.bid_q.queue_volumes.append(9)  # bid side only: no queues in the dict
    return t


def test_tick_table(full_tick):
    assert_same(decode_tick(full_tick), {
        "symbol": "SHFE.rb2410", "open": 10.1, "high": 12345.68, "low": 0.5, "price": 3.25,
        "quotes": [
            {"bid_p": 3.2, "bid_v": 10, "ask_p": 3.3, "ask_v": 11,
             "bid_q": {"total_orders": 2, "queue_volumes": [4, 6]},
             "ask_q": {"total_orders": 3, "queue_volumes": [1, 2, 8]}},
            {"bid_p": 3.1, "bid_v": 1, "ask_p": 3.4, "ask_v": 2},
        ],
        "cum_volume": 2**40, "cum_amount": 1.5e9, "iopv": 0.1, "last_amount": 12.25,
        "last_volume": 300, "cum_position": -7, "trade_type": 5, "flag": 1,
        "created_at": datetime(2023, 11, 15, 6, 13, 20, 123456, tzinfo=TZ),
    })


def test_bar_table(pb):
    b = pb.Bar(symbol="SHSE.600000", frequency="60s", open=10.1, high=12.5, low=9.75,
               close=11.0, volume=123, amount=4567.5, position=8, pre_close=10.0)
    b.bob.seconds, b.bob.nanos = 1_700_000_000, 999_999_999  # nanos never reach bars
    b.eob.seconds = 1_700_000_060
    d = {}
    assert tickcodec.to_bar(*ser(b), d) == 0
    assert_same(d, {
        "symbol": "SHSE.600000", "frequency": "60s", "open": 10.1, "high": 12.5, "low": 9.75,
        "close": 11.0, "volume": 123, "amount": 4567.5, "pre_close": 10.0, "position": 8,
        "bob": datetime(2023, 11, 15, 6, 13, 20, tzinfo=TZ),
        "eob": datetime(2023, 11, 15, 6, 14, 20, tzinfo=TZ),
    })


@pytest.mark.parametrize("payload", [b"", None, ""])
def test_empty_payload_gives_defaults(payload):
    tick, bar = {}, {}
    assert tickcodec.to_tick(payload, 0, tick) == 0
    assert tickcodec.to_bar(payload, 0, bar) == 0
    assert_same(tick, {
        "symbol": "", "open": 0.0, "high": 0.0, "low": 0.0, "price": 0.0, "cum_volume": 0,
        "cum_amount": 0.0, "iopv": 0.0, "last_amount": 0.0, "last_volume": 0,
        "cum_position": 0, "trade_type": 0, "flag": 0, "created_at": EPOCH8})
    assert_same(bar, {
        "symbol": "", "frequency": "", "open": 0.0, "high": 0.0, "low": 0.0, "close": 0.0,
        "volume": 0, "amount": 0.0, "pre_close": 0.0, "position": 0, "bob": EPOCH8,
        "eob": EPOCH8})


def test_datetime_objects_share_one_zone(pb):
    a = decode_tick(pb.Tick())["created_at"]
    b = decode_tick(pb.Tick())["created_at"]
    assert type(a) is datetime and type(a.tzinfo) is timezone
    assert a.tzname() == "Asia/Shanghai" and a.utcoffset() == timedelta(hours=8)
    assert a.tzinfo is b.tzinfo


@pytest.mark.parametrize("stored, want", [
    (10.1, 10.1), (12345.678, 12345.68), (1234567.5, 1234568.0),
    (123456789, 123456792.0),  # 10^7 and above: unchanged
    (9999999.0, 9999999.0), (0.123456789, 0.1234568), (0.5, 0.5), (1.0, 1.0), (0.0, 0.0),
    (99.99999, 99.99999), (0.12345675, 0.1234567), (3.4028234663852886e38, 3.4028234663852886e38),
    (-10.1, -10.1), (-12345.678, -12345.68), (-0.123456789, -0.1234568),
    (math.inf, math.inf), (-math.inf, -math.inf), (math.nan, math.nan),
])
def test_widen_float(pb, stored, want):
    got = decode_tick(pb.Tick(price=stored))["price"]
    assert_same(got, want)
    if not math.isnan(want):
        assert math.copysign(1, got) == math.copysign(1, want)


def test_doubles_pass_through_unchanged(pb):
    x = 0.1 + 0.2  # not a 7-digit number
    d = decode_tick(pb.Tick(cum_amount=x, iopv=-x, last_amount=math.inf))
    assert (d["cum_amount"], d["iopv"], d["last_amount"]) == (x, -x, math.inf)


def _wall(seconds, micro):
    return EPOCH8 + timedelta(seconds=seconds, microseconds=micro)


MIN_SECONDS = -62135596800 - 8 * 3600   # 0001-01-01 00:00:00 at +08:00
MAX_SECONDS = 253402300799 - 8 * 3600   # 9999-12-31 23:59:59 at +08:00


@pytest.mark.parametrize("seconds, nanos", [
    (1_700_000_000, 123_456_789), (0, 0), (-1, 999_999_999), (-28800, 0),
    (-2_208_988_800, 5_000), (951_782_400, 0), (951_868_799, 0),  # around 2000-02-29
    (4_107_542_400 - 28800, 0), (4_107_542_399 - 28800, 0),       # 2100-03-01, not leap
    (-12_219_292_800, 0), (MIN_SECONDS, 0), (MAX_SECONDS, 999_999_999),
    (32_503_680_000, 1_999),                                        # year 3000
])
def test_created_at(pb, seconds, nanos):
    t = pb.Tick()
    t.created_at.seconds, t.created_at.nanos = seconds, nanos
    assert_same(decode_tick(t)["created_at"], _wall(seconds, int(nanos / 1000.0)))


@pytest.mark.parametrize("seconds, nanos", [
    (MIN_SECONDS - 1, 0), (MAX_SECONDS + 1, 0), (2**63 - 1, 0), (-2**63, 0),
    (0, 1_000_000_000), (0, -5_000), (0, -5), (0, -999), (0, -1), (0, -2**31),
])
def test_created_at_out_of_range_raises(pb, seconds, nanos):
    t = pb.Tick(symbol="X")
    t.created_at.seconds, t.created_at.nanos = seconds, nanos
    b = t.SerializeToString()
    d = {}
    with pytest.raises(ValueError):
        tickcodec.to_tick(b, len(b), d)
    assert d["symbol"] == "X" and "created_at" not in d  # keys before the failing one stay


@pytest.mark.parametrize("field, seconds, nanos", [
    ("eob", MAX_SECONDS + 1, 0), ("bob", 0, -5), ("eob", 0, 1_000_000_000),
    ("bob", 0, 999_999_999 + 2**30),
])
def test_bar_times_out_of_range_raise(pb, field, seconds, nanos):
    """Bars drop the microseconds, yet a timestamp with nanos out of range is still
    invalid data."""
    b = pb.Bar(symbol="X")
    getattr(b, field).seconds, getattr(b, field).nanos = seconds, nanos
    d = {}
    with pytest.raises(ValueError):
        tickcodec.to_bar(*ser(b), d)
    assert d["symbol"] == "X" and field not in d


def test_queue_volumes_packed_and_unpacked_agree(pb):
    q = pb.Quote.OrderQueue(total_orders=2, queue_volumes=[5, 300, 7])
    packed = q.SerializeToString()
    unpacked = b"\x08\x02" + b"".join(b"\x10" + pb.Quote.OrderQueue(total_orders=0,
                                      queue_volumes=[]).SerializeToString() +
                                      _varint(v) for v in [5, 300, 7])
    assert pb.Quote.OrderQueue.FromString(unpacked) == q
    for body in (packed, unpacked):
        quote = b"\x2a" + _varint(len(body)) + body + b"\x32" + _varint(len(body)) + body
        tick = b"\x32" + _varint(len(quote)) + quote
        d = {}
        assert tickcodec.to_tick(tick, len(tick), d) == 0
        assert d["quotes"][0]["bid_q"] == {"total_orders": 2, "queue_volumes": [5, 300, 7]}


def _varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


@pytest.mark.parametrize("payload", [
    b"\xff\xff\xff", b"\x0a\x05ab",          # garbage; symbol longer than the payload
    b"\x0a\x02\xc3\x28",                      # symbol is not UTF-8
    b"\x0a\x03\xed\xa0\x80",                  # UTF-8-encoded surrogate
    b"\x32\x02\x08",                          # truncated quote
])
def test_unparsable_payload_returns_minus_one(payload):
    d = {"keep": 1}
    lst = [0]
    assert tickcodec.to_tick(payload, len(payload), d) == -1
    assert tickcodec.to_ticks(b"\x0a" + bytes([len(payload)]) + payload, len(payload) + 2,
                              None, lst) == -1
    assert d == {"keep": 1} and lst == [0]


def test_unknown_fields_are_skipped(pb):
    b = pb.Tick(symbol="A", price=2.0).SerializeToString()
    extra = b"\xa0\x06\x07" + b"\xaa\x06\x02hi" + b"\xb5\x06\x00\x00\x80\x3f"  # 100, 101, 102
    d = {}
    assert tickcodec.to_tick(b + extra, len(b) + len(extra), d) == 0
    assert (d["symbol"], d["price"]) == ("A", 2.0)


def test_length_reads_only_a_prefix(pb):
    b, n = ser(pb.Tick(symbol="A"))
    d = {}
    assert tickcodec.to_tick(b + b"\xff\xff", n, d) == 0 and d["symbol"] == "A"
    assert tickcodec.to_tick(b, n - 1, {}) == -1


def test_str_payload_is_read_as_utf8(pb):
    b, n = ser(pb.Tick(symbol="abc", cum_volume=5))
    d = {}
    assert tickcodec.to_tick(b.decode("ascii"), n, d) == 0
    assert (d["symbol"], d["cum_volume"]) == ("abc", 5)
    t = pb.Tick(symbol="é")  # the str's UTF-8 bytes are the payload
    assert tickcodec.to_tick(t.SerializeToString().decode("utf-8"), t.ByteSize(), d) == 0
    assert d["symbol"] == "é"


@pytest.mark.parametrize("payload, length, message", [
    (b"abc", -1, "negative"), (b"abc", 4, "exceeds"), (None, 1, "None"),
    (b"", 2**31 - 1, "exceeds"),
])
@pytest.mark.parametrize("call", [
    lambda p, n: tickcodec.to_tick(p, n, {}), lambda p, n: tickcodec.to_bar(p, n, {}),
    lambda p, n: tickcodec.to_ticks(p, n, None, []), lambda p, n: tickcodec.to_bars(p, n, "", []),
])
def test_bad_length_raises_value_error(call, payload, length, message):
    with pytest.raises(ValueError, match=message):
        call(payload, length)


def test_existing_keys_and_quotes_are_kept(pb, full_tick):
    d = {"mine": 1, "price": "old"}
    assert tickcodec.to_tick(*ser(full_tick), d) == 0
    first_quotes = d["quotes"]
    assert list(d)[:2] == ["mine", "price"] and d["price"] == 3.25
    assert tickcodec.to_tick(*ser(pb.Tick(price=1.0)), d) == 0
    assert d["quotes"] is first_quotes and d["mine"] == 1 and d["price"] == 1.0


@pytest.mark.parametrize("fields, with_levels, without_levels", [
    (None, TICK_KEYS, [k for k in TICK_KEYS if k != "quotes"]),
    ("", TICK_KEYS, [k for k in TICK_KEYS if k != "quotes"]),
    ("price,quotes", ["price", "quotes"], ["price"]),
    ("quotes,price,", ["price", "quotes"], ["price"]),
    (b"created_at,symbol", ["symbol", "created_at"], ["symbol", "created_at"]),
    ("bid_p", [], []),
    ("symbol, price", ["symbol", "price"], ["symbol", "price"]),
    ("symbol ,price", ["price"], ["price"]),
    ("xprice,last_volumes", ["price"], ["price"]),
    ("nothing,at all", [], []),
])
def test_to_ticks_field_selection(pb, full_tick, fields, with_levels, without_levels):
    msg = pb.Ticks(data=[full_tick, pb.Tick(price=1.0)])
    out = ["already"]
    assert tickcodec.to_ticks(*ser(msg), fields, out) == 0
    assert out[0] == "already" and len(out) == 3
    assert list(out[1]) == with_levels and list(out[2]) == without_levels
    full = decode_tick(full_tick)
    for k in with_levels:
        assert_same(out[1][k], full[k])


@pytest.mark.parametrize("fields, keys", [
    (None, BAR_KEYS), ("pre_close", ["close", "pre_close"]),
    ("eob,bob,frequency", ["frequency", "bob", "eob"]), ("open ", []),
])
def test_to_bars_field_selection(pb, fields, keys):
    msg = pb.Bars(data=[pb.Bar(close=2.0, pre_close=1.0)] * 2)
    out = []
    assert tickcodec.to_bars(*ser(msg), fields, out) == 0
    assert [list(d) for d in out] == [keys, keys]


def test_empty_list_messages_append_nothing(pb):
    out = [1]
    assert tickcodec.to_ticks(b"", 0, None, out) == 0
    assert tickcodec.to_bars(None, 0, None, out) == 0
    assert out == [1]


def test_to_ticks_keeps_records_before_a_failing_one(pb):
    bad = pb.Tick(symbol="bad")
    bad.created_at.nanos = 1_000_000_000
    msg = pb.Ticks(data=[pb.Tick(symbol="a"), bad, pb.Tick(symbol="c")])
    out = []
    with pytest.raises(ValueError):
        tickcodec.to_ticks(*ser(msg), None, out)
    assert [d["symbol"] for d in out] == ["a"]
    out = []
    assert tickcodec.to_ticks(*ser(msg), "symbol", out) == 0  # created_at not read
    assert [d["symbol"] for d in out] == ["a", "bad", "c"]


def _groups(depth, field=15):
    """An unknown group field nested depth deep."""
    return bytes([field << 3 | 3]) * depth + bytes([field << 3 | 4]) * depth


def _element(body):
    return b"\x0a" + _varint(len(body)) + body


@pytest.mark.parametrize("extra", [
    b"\x10\x05",                    # unknown varint field 2
    b"\x1b\x08\x01\x1c",            # unknown group 3 holding a varint
    b"\x08\x07",                    # field 1 with the wrong wire type: unknown, skipped
    b"\x21" + b"\x00" * 8,          # unknown fixed64 field 4
    b"\x2d\x00\x00\x00\x00",        # unknown fixed32 field 5
    b"\x1c",                        # end of a group never started
    b"\x1b\x08\x01\x24",            # group closed with another field number
    b"\x00",                        # field number 0
    b"\x0e",                        # wire type 6
    b"\x10",                        # varint missing
    b"\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",  # varint longer than 10 bytes
    b"\x0a\x80\x80\x80\x80\x10",    # element longer than 2 GiB
    b"\x8a\x80\x80\x80\x80\x00\x00",  # a tag of six bytes
    b"\x0a\x80\x80\x80\x80\x80\x80\x00",  # a length of seven bytes
    _element(_groups(98)), _element(_groups(99)), _element(_groups(100)),  # nesting limit
    _groups(99), _groups(100), _groups(101),  # the same at the top level
])
def test_list_message_framing_follows_the_runtime(pb, runtime_parses, extra):
    """The list decoders succeed exactly where the protobuf runtime parses the whole list
    message; on failure nothing is appended."""
    body = pb.Ticks(data=[pb.Tick(symbol="a"), pb.Tick(symbol="b")]).SerializeToString()
    bars = pb.Bars(data=[pb.Bar(symbol="a")]).SerializeToString()
    ticks_ok, _ = runtime_parses([body + extra])[0]
    _, bars_ok = runtime_parses([bars + extra])[0]
    n_extra = len(pb.Ticks.FromString(extra).data) if ticks_ok else 0
    for decode, payload, ok, want in (
            (tickcodec.to_ticks, body + extra, ticks_ok, ["a", "b"] + [""] * n_extra),
            (tickcodec.to_bars, bars + extra, bars_ok, ["a"] + [""] * n_extra)):
        out = ["kept"]
        rc = decode(payload, len(payload), "symbol", out)
        assert (rc, out) == ((0, ["kept"] + [{"symbol": s} for s in want]) if ok
                             else (-1, ["kept"])), (decode.__name__, extra.hex())


@pytest.mark.parametrize("payload", [
    b"\x8a\x80\x80\x80\x80\x00\x00", b"\x0a\x80\x80\x80\x80\x80\x80\x00",
    _element(_groups(100)), _element(_groups(50)) + _element(_groups(100)),
])
def test_malformed_list_messages_are_refused(payload):
    """Once accepted with an empty record each: a six-byte tag, a seven-byte length, and
    an element whose unknown groups reach the nesting limit of the whole message."""
    for decode in (tickcodec.to_ticks, tickcodec.to_bars):
        out = []
        assert decode(payload, len(payload), None, out) == -1 and out == []


def test_parse_failure_outranks_an_earlier_bad_time(pb):
    bad = pb.Tick(symbol="bad")
    bad.created_at.nanos = 1_000_000_000
    body = pb.Ticks(data=[pb.Tick(symbol="a"), bad, pb.Tick(symbol="c")]).SerializeToString()
    payload = body + b"\x0a\x05ab"  # a last element cut short
    out = ["kept"]
    assert tickcodec.to_ticks(payload, len(payload), None, out) == -1
    assert out == ["kept"]


def test_records_are_independent_ordinary_dicts(pb, full_tick):
    """Records of one key template may share a key table inside; that must never show."""
    msg = pb.Ticks(data=[full_tick] * 3)
    recs = []
    assert tickcodec.to_ticks(*ser(msg), None, recs) == 0
    a, b, c = recs
    want = decode_tick(full_tick)
    a["extra"] = 1                       # a new key on one record only
    b["another"] = 2
    del c["price"]
    a["quotes"][0]["bid_x"] = 0
    del b["quotes"][1]["ask_v"]
    c["quotes"][0].pop("bid_q")
    assert list(a) == TICK_KEYS + ["extra"] and list(b) == TICK_KEYS + ["another"]
    assert "price" not in c and list(c) == [k for k in TICK_KEYS if k != "price"]
    assert list(a["quotes"][0]) == list(want["quotes"][0]) + ["bid_x"]
    assert list(b["quotes"][1]) == ["bid_p", "bid_v", "ask_p"]
    assert list(c["quotes"][0]) == ["bid_p", "bid_v", "ask_p", "ask_v", "ask_q"]
    again = []
    assert tickcodec.to_ticks(*ser(msg), None, again) == 0
    for d in again:
        assert_same(d, want)
    assert type(again[0]) is dict and again[0] == dict(want) and again[0].copy() == want
    import pickle
    assert_same(pickle.loads(pickle.dumps(again[0])), want)


def test_list_decodes_give_each_record_its_own_values(pb):
    """A list decode hands out one object per repeated number; every record still holds
    exactly the values a single-record decode gives: signed zeros, NaN, negative and large
    integers apart, and more distinct values than the decoder keeps at hand."""
    specials = [(0.0, 0), (-0.0, -1), (math.nan, 2**63 - 1), (-math.nan, -2**63), (0.0, -1),
                (-0.0, 0), (math.inf, 1), (-math.inf, -1)]
    values = specials + [(i * 0.25 - 300, i * 7919 - 2**40) for i in range(3000)] + specials
    ticks, bars = pb.Ticks(), pb.Bars()
    for price, volume in values:
        t = ticks.data.add(price=price, iopv=-price, cum_volume=volume, cum_position=-volume - 1)
        t.quotes.add(bid_p=price, bid_v=volume, ask_p=-price, ask_v=-volume - 1)
        bars.data.add(close=price, amount=-price, volume=volume, position=-volume - 1)
    for msg, decode_list, decode_one in ((ticks, tickcodec.to_ticks, tickcodec.to_tick),
                                         (bars, tickcodec.to_bars, tickcodec.to_bar)):
        recs = []
        assert decode_list(*ser(msg), None, recs) == 0
        assert len(recs) == len(values)
        for rec, one in zip(recs, msg.data):
            want = {}
            assert decode_one(*ser(one), want) == 0
            assert_same(rec, want)
            assert repr(rec) == repr(want)  # signs of zeros and of NaN-free values


def test_many_distinct_selections(pb, full_tick):
    """Beyond the key templates kept per process, selections still give the right keys."""
    import random

    rng = random.Random(3)
    msg = pb.Ticks(data=[full_tick, pb.Tick(price=1.0)])
    b, n = ser(msg)
    full = decode_tick(full_tick)
    for _ in range(400):
        names = rng.sample(TICK_KEYS, rng.randint(1, len(TICK_KEYS)))
        out = []
        assert tickcodec.to_ticks(b, n, ",".join(names), out) == 0
        assert list(out[0]) == [k for k in TICK_KEYS if k in names]
        assert list(out[1]) == [k for k in TICK_KEYS if k in names and k != "quotes"]
        for k in out[0]:
            assert_same(out[0][k], full[k])
