"""tickcodec against the plain-Python reference decoder on random ticks and bars, whose
fields come from the schemas; the field table against the schemas."""
import math
import random

import pytest

import tickcodec
from tc_random import rand_fill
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


def rand_time(rng, ts):
    ts.seconds, ts.nanos = rng.randint(*SECONDS), rng.randint(0, 999_999_999)


def rand_tick(rng, pb):
    return rand_fill(rng, pb.Tick(), rand_price, rand_time)


def rand_bar(rng, pb):
    b = rand_fill(rng, pb.Bar(), rand_price, rand_time)
    b.frequency = rng.choice(["60s", "1d", "tick", ""])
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


# The messages the field table covers, by the names the table helper prints.
TABLE_MESSAGES = ["Tick", "Quote", "Quote.OrderQueue", "Bar"]


def test_field_table_covers_the_schemas_both_ways(pb, field_table):
    """Every field of the decoded messages is a row of tickcodec/fields.h, decoded or left
    out on purpose, and every row is a field of the schema with its number."""
    problems = []
    for message in TABLE_MESSAGES:
        cls = pb
        for part in message.split("."):
            cls = getattr(cls, part)
        schema = {f.name: f.number for f in cls.DESCRIPTOR.fields}
        rows = {name: number for m, name, number, _ in field_table if m == message}
        problems += ["%s.%s (field %d of data.proto) is neither decoded nor left out: add a "
                     "row for it to tickcodec/fields.h, or to TICKCODEC_LEFT_OUT_FIELDS there"
                     % (message, name, number)
                     for name, number in schema.items() if name not in rows]
        problems += ["tickcodec/fields.h row %s.%s (number %d): data.proto has %s"
                     % (message, name, number, "field %s" % schema[name] if name in schema
                        else "no such field")
                     for name, number in rows.items() if schema.get(name) != number]
    assert not problems, "\n".join(problems)
