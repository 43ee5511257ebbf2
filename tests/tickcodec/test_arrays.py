"""ticks_to_arrays and bars_to_arrays: held to the dict path on random and damaged lists, and
their walk of the wire format held to the protobuf runtime on crafted inputs."""
import json
import pathlib
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tc_keys
import tickcodec

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fuzz"))
from tickcodec_harness import check_arrays  # noqa: E402
from tc_arrays_data import (SECONDS, rand_bar, rand_tick, random_lists,  # noqa: E402
                            serialize_list, varint)

FIELDS = [None, "", "price", "bid_p,ask_v,created_at", b"created_at, iopv", "quotes",
          "pre_close", "bob,volume,", "open,high,low,close", "nothing"]


@pytest.fixture(scope="module")
def lists(pb):
    return random_lists(pb, 1306)


@pytest.mark.parametrize("kind", ["ticks", "bars"])
@pytest.mark.parametrize("fields", FIELDS, ids=repr)
def test_columns_equal_the_dict_path(lists, kind, fields):
    payload = lists[kind]
    check_arrays(kind == "ticks", payload, len(payload), fields)


def test_absent_timestamps_give_nat_and_missing_levels_zero(pb):
    t1 = pb.Tick(price=10.1)
    t1.quotes.add(bid_p=12345.678, bid_v=7)
    t2 = pb.Tick(price=2.5)
    t2.created_at.SetInParent()  # present, all zero
    b = pb.Ticks(data=[t1, t2]).SerializeToString()
    got = tickcodec.ticks_to_arrays(b, len(b), "price,bid_p,bid_v,ask_p,created_at")
    assert list(got) == ["price", "bid_p", "bid_v", "ask_p", "created_at"]
    assert got["price"].tolist() == [10.1, 2.5]
    assert got["bid_p"].tolist() == [12345.68, 0.0] and got["bid_v"].tolist() == [7, 0]
    assert np.isnat(got["created_at"]).tolist() == [True, False]
    assert got["created_at"][1] == np.datetime64(0, "us")


@pytest.mark.parametrize("kind", ["ticks", "bars"])
def test_damaged_lists_are_refused_exactly_when_the_runtime_refuses(pb, runtime_parses, kind):
    rng = random.Random(4242)
    make = rand_tick if kind == "ticks" else rand_bar
    body = serialize_list(rng, [make(rng, pb) for _ in range(4)])
    damaged = {}
    for i in range(800):
        b = bytearray(body)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(b))
            if rng.random() < 0.8:
                b[at] = rng.choice([rng.randrange(256), 0x80, 0xFF, 0x0B, 0x0C, 0x00])
            else:
                b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 6)))
        b = bytes(b[:rng.choice([len(b), rng.randrange(len(b) + 1)])])
        # Against the dict path: verdict and values.
        check_arrays(kind == "ticks", b, len(b), FIELDS[i % len(FIELDS)])
        damaged["damage %d" % i] = b
    assert_runtime_verdicts(runtime_parses, damaged)


def key(field, wire_type):
    return varint(field << 3 | wire_type)


def group(field, inner=b"", end=None):
    return key(field, 3) + inner + key(field if end is None else end, 4)


def nested_groups(depth):
    return group(20, nested_groups(depth - 1)) if depth else b""


# Bodies at the edges of the wire format (as a tick's fields). Each goes to the protobuf
# runtime and to the walk as a list element, as two elements, and as list-level fields.
EDGES = {
    "empty": b"",
    "tag in five bytes": b"\xad\x80\x80\x80\x00" + b"\x00\x00\x20\x41",  # price, padded tag
    "tag past 32 bits wraps": b"\xad\x80\x80\x80\x10" + b"\x00\x00\x20\x41",
    "tag in six bytes": b"\xad\x80\x80\x80\x80\x00" + b"\x00\x00\x20\x41",
    "tag cut short": b"\xad",
    "field number 0": b"\x00",
    "field 0 bytes": b"\x02\x01",
    "wire type 6": key(40, 6) + b"\x01",
    "wire type 7": key(40, 7) + b"\x01",
    "end group alone": key(40, 4),
    "varint in ten bytes": b"\x38" + b"\xff" * 9 + b"\x01",
    "varint in eleven bytes": b"\x38" + b"\xff" * 10 + b"\x01",
    "varint cut short": b"\x38\xff",
    "int32 from a ten-byte varint": b"\x58" + b"\xff" * 9 + b"\x01",
    "length in five bytes": b"\x0a\x80\x80\x80\x80\x00",
    "length with 5th byte 8": b"\x0a\x80\x80\x80\x80\x08",
    "length past 32 bits": b"\x0a\x80\x80\x80\x80\x10",
    "length past the end": b"\x0a\x05abc",
    "fixed32 cut short": b"\x2d\x00\x00",
    "fixed64 cut short": b"\x41\x00\x00\x00\x00\x00\x00\x00",
    "price as varint is unknown": b"\x28\x05",
    "quotes as fixed32 is unknown": b"\x35\x01\x02\x03\x04",
    "symbol as varint skips UTF-8": b"\x08\xff\x01",
    "unknown bytes not UTF-8": key(40, 2) + b"\x02\xff\xfe",
    "group matched": group(40, b"\x08\x01" + group(41)),
    "group end of another field": group(40, end=41),
    "group end missing": key(40, 3) + b"\x08\x01",
    "group in a quote": b"\x32\x04" + group(9, b"\x08\x01"),
    "group crossing a quote's end": b"\x32\x02" + key(9, 3) + b"\x08" + key(9, 4),
    "level longer than the tick": b"\x32\x09\x08\x01",
    "timestamp twice merges": b"\x6a\x02\x08\x05\x6a\x02\x10\x07",
    "packed queue": b"\x32\x07\x2a\x05\x12\x03\x01\x02\x03",
    "packed queue cut in a varint": b"\x32\x06\x2a\x04\x12\x02\x01\x80",
    "unpacked queue": b"\x32\x06\x2a\x04\x10\x01\x10\x02",
    "nested level limit overrun": b"\x32\x04\x2a\x04\x08\x01",
}
UTF8 = {
    "ascii": b"SHSE.600000", "two bytes": "é".encode(), "three bytes": "中".encode(),
    "four bytes": "\U0010ffff".encode(), "past U+10FFFF": b"\xf4\x90\x80\x80",
    "surrogate": b"\xed\xa0\x80", "overlong 2": b"\xc0\xaf", "overlong 3": b"\xe0\x80\xaf",
    "overlong 4": b"\xf0\x80\x80\xaf", "lone continuation": b"\x80", "cut": b"\xe4\xb8",
    "f5": b"\xf5\x80\x80\x80", "nul": b"a\x00b", "long ascii then bad": b"A" * 17 + b"\xff",
}
EDGES.update({"symbol " + k: b"\x0a" + varint(len(v)) + v for k, v in UTF8.items()})


def forms(body):
    element = b"\x0a" + varint(len(body)) + body
    return [element, element * 2, body]


def accepts(fn, payload):
    try:
        fn(payload, len(payload), "price" if fn is tickcodec.ticks_to_arrays else "close")
        return True
    except ValueError:
        return False


def assert_runtime_verdicts(runtime_parses, cases):
    """cases: {name: payload}; the walk must accept exactly what the runtime parses."""
    verdicts = runtime_parses(list(cases.values()))
    seen = set()
    for (name, payload), (ticks_ok, bars_ok) in zip(cases.items(), verdicts):
        assert accepts(tickcodec.ticks_to_arrays, payload) == ticks_ok, (name, payload.hex())
        assert accepts(tickcodec.bars_to_arrays, payload) == bars_ok, (name, payload.hex())
        seen.add(ticks_ok)
    assert seen == {True, False}


def test_wire_edges_match_the_runtime(runtime_parses):
    assert_runtime_verdicts(runtime_parses, {
        "%s, form %d" % (name, i): p for name, body in EDGES.items()
        for i, p in enumerate(forms(body))})


def test_nesting_depth_matches_the_runtime(runtime_parses):
    # Groups nested 97 to 101 deep, at list level and inside a tick (one level deeper).
    assert_runtime_verdicts(runtime_parses, {
        "%d groups, form %d" % (depth, i): p for depth in range(97, 102)
        for i, p in enumerate(forms(nested_groups(depth)))})


def test_edge_values_follow_the_runtime():
    b = EDGES["tag past 32 bits wraps"] + EDGES["timestamp twice merges"]
    d = {}
    assert tickcodec.to_tick(b, len(b), d) == 0
    got = tickcodec.ticks_to_arrays(b"\x0a" + varint(len(b)) + b, len(b) + 2)
    assert got["price"][0] == d["price"] == 10.0
    assert got["created_at"][0] == np.datetime64(5_000_000 + 0, "us")


@pytest.mark.parametrize("call, error", [
    (lambda f: f(b"", 1), ValueError),            # length past the payload
    (lambda f: f(b"ab", -1), ValueError),
    (lambda f: f(None, 1), ValueError),
    (lambda f: f(b"", 0.0), TypeError),
    (lambda f: f([], 0), TypeError),
    (lambda f: f(b"", 0, 5), TypeError),
    (lambda f: f(b"", 0, fields=None), TypeError),  # positional only
    (lambda f: f(b"\x0a\x02\x08", 3), ValueError),  # does not parse
])
@pytest.mark.parametrize("fn", [tickcodec.ticks_to_arrays, tickcodec.bars_to_arrays])
def test_bad_arguments_raise(fn, call, error):
    with pytest.raises(error):
        call(fn)


DTYPES = {"float": "float64", "int": "int64", "time": "datetime64[us]"}


@pytest.mark.parametrize("fn, columns", [(tickcodec.ticks_to_arrays, tc_keys.TICK_COLUMNS),
                                         (tickcodec.bars_to_arrays, tc_keys.BAR_COLUMNS)])
def test_empty_lists_give_empty_typed_columns(fn, columns):
    for payload in (None, b"", "\x12\x00"):  # an unknown field at list level, as str
        got = fn(payload, 0 if payload is None else len(payload))
        assert {k: str(a.dtype) for k, a in got.items()} == {
            k: DTYPES[kind] for k, kind in columns.items()}
        assert list(got) == list(columns) and all(a.shape == (0,) for a in got.values())


@pytest.mark.parametrize("kind, ts_field, fields", [
    ("Ticks", "created_at", "created_at"), ("Bars", "eob", "eob")])
@pytest.mark.parametrize("seconds, nanos", [(SECONDS[1] + 1, 0), (SECONDS[0] - 1, 0),
                                            (0, 1_000_000_000), (0, -1)])
def test_timestamps_the_dict_path_cannot_show_raise(pb, kind, ts_field, fields, seconds, nanos):
    rec = (pb.Tick if kind == "Ticks" else pb.Bar)()
    ts = getattr(rec, ts_field)
    ts.seconds, ts.nanos = seconds, nanos
    b = getattr(pb, kind)(data=[rec]).SerializeToString()
    fn = tickcodec.ticks_to_arrays if kind == "Ticks" else tickcodec.bars_to_arrays
    fn(b, len(b), "price" if kind == "Ticks" else "close")  # not selected: no error
    with pytest.raises(ValueError):
        fn(b, len(b), fields)


def test_import_needs_no_numpy_and_the_call_names_it(tmp_path):
    code = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # import numpy now fails
        import tickcodec
        assert tickcodec.to_ticks(b"", 0, None, []) == 0
        try:
            tickcodec.bars_to_arrays(b"", 0)
        except ImportError as e:
            assert "numpy" in str(e), e
            print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "ok", r.stderr


def test_demo_prints_the_last_bars_the_dict_path_gives():
    demo = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    r = subprocess.run([sys.executable, str(demo), "--short", "--json"], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    for symbol, cols in report["columns"].items():
        want = [list(row) for row in zip(*(cols[k][-3:] for k in (
            "eob", "open", "high", "low", "close", "volume")))]
        got = [[row[0].replace("T", " ")] + row[1:] for row in report["last_bars"][symbol]]
        assert got == want  # str() of the dict path's datetimes has a space for the T
