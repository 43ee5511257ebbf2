"""tickcodec against the plain-Python reference decoder on random ticks and bars."""
import math
import random

import pytest

import tickcodec
from tc_reference import assert_same, bar_dict, tick_dict

SECONDS = (-62135596800, 253402300799 - 8 * 3600)  # wall-clock years 1 to 9999


def rand_price(rng):
    kind = rng.random()
    if kind < 0.6:
        return round(rng.uniform(0, 5000), rng.randint(0, 4))
    if kind < 0.75:
        return rng.uniform(0, 1)
    if kind < 0.85:
        return -rng.uniform(0, 1e5)
    if kind < 0.95:
        return rng.uniform(1e6, 1e9)
    return rng.choice([0.0, math.inf, -math.inf, math.nan, 9999999.0, 10000000.0])


def rand_text(rng):
    return "".join(rng.choice("ABCxyz.09é中") for _ in range(rng.randint(0, 12)))


def rand_queue(rng, q):
    q.total_orders = rng.randint(0, 50)
    q.queue_volumes.extend(rng.randint(-2**31, 2**31 - 1) for _ in range(rng.choice([0, 0, 1, 4])))


def rand_tick(rng, pb):
    t = pb.Tick(symbol=rand_text(rng), open=rand_price(rng), high=rand_price(rng),
                low=rand_price(rng), price=rand_price(rng),
                cum_volume=rng.randint(-2**63, 2**63 - 1), cum_amount=rng.uniform(-1e12, 1e12),
                cum_position=rng.randint(0, 10**9), last_amount=rng.random() * 1e6,
                last_volume=rng.randint(-2**31, 2**31 - 1), trade_type=rng.randint(0, 9),
                flag=rng.randint(0, 1), iopv=rand_price(rng))
    t.created_at.seconds = rng.randint(*SECONDS)
    t.created_at.nanos = rng.randint(0, 999_999_999)
    for _ in range(rng.choice([0, 1, 5, 10])):
        q = t.quotes.add(bid_p=rand_price(rng), bid_v=rng.randint(0, 10**7),
                         ask_p=rand_price(rng), ask_v=rng.randint(0, 10**7))
        rand_queue(rng, q.bid_q)
        rand_queue(rng, q.ask_q)
    return t


def rand_bar(rng, pb):
    b = pb.Bar(symbol=rand_text(rng), frequency=rng.choice(["60s", "1d", "tick", ""]),
               open=rand_price(rng), high=rand_price(rng), low=rand_price(rng),
               close=rand_price(rng), volume=rng.randint(0, 2**40),
               amount=rng.uniform(0, 1e10), position=rng.randint(-5, 10**6),
               pre_close=rand_price(rng))
    b.bob.seconds, b.bob.nanos = rng.randint(*SECONDS), rng.randint(0, 999_999_999)
    b.eob.seconds = rng.randint(*SECONDS)
    return b


@pytest.fixture(scope="module")
def samples(pb):
    rng = random.Random(20240613)
    return ([rand_tick(rng, pb) for _ in range(300)], [rand_bar(rng, pb) for _ in range(300)])


# (list message, reference builder, list decoder, single decoder, fields text)
KINDS = {
    "ticks": ("Ticks", tick_dict, tickcodec.to_ticks, tickcodec.to_tick, None),
    "bars": ("Bars", bar_dict, tickcodec.to_bars, tickcodec.to_bar, ""),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_records_match_reference(pb, samples, kind):
    list_name, reference, decode_list, decode_one, fields = KINDS[kind]
    records = samples[0] if kind == "ticks" else samples[1]
    cls = getattr(pb, list_name)
    msg = cls(data=records)
    parsed = cls.FromString(msg.SerializeToString())
    want = [reference(r) for r in parsed.data]
    got = []
    b = msg.SerializeToString()
    assert decode_list(b, len(b), fields, got) == 0
    assert_same(got, want)
    for r, w in zip(records, want):
        d = {}
        assert decode_one(r.SerializeToString(), r.ByteSize(), d) == 0
        assert_same(d, w)


def _mutations(rng, body, count):
    for _ in range(count):
        b = bytearray(body)
        for _ in range(rng.randint(1, 3)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        yield bytes(b[:rng.choice([len(b), rng.randrange(len(b) + 1)])])


@pytest.mark.parametrize("kind", list(KINDS))
def test_mutated_lists_decode_exactly_when_the_runtime_parses(pb, samples, runtime_parses, kind):
    """rc and records follow the protobuf runtime's parse of the whole list message; the
    symbols come out as protobuf Python (upb) reads them where it parses too."""
    from google.protobuf.message import DecodeError

    list_name, _, decode_list, _, _ = KINDS[kind]
    cls = getattr(pb, list_name)
    records = samples[0][:4] if kind == "ticks" else samples[1][:6]
    payloads = list(_mutations(random.Random(99), cls(data=records).SerializeToString(), 600))
    verdicts = runtime_parses(payloads)
    seen = set()
    for b, verdict in zip(payloads, verdicts):
        ok = verdict[0 if kind == "ticks" else 1]
        out = []
        rc = decode_list(b, len(b), "symbol", out)
        assert rc == (0 if ok else -1) and (ok or out == []), b.hex()
        if ok:
            try:
                assert [d["symbol"] for d in out] == [r.symbol for r in cls.FromString(b).data]
            except DecodeError:
                pass  # upb refuses what the runtime accepts: no second opinion
        seen.add(rc)
    assert seen == {0, -1}
