"""The benchmarks' floors do the work of the functions they are yardsticks for: the same
calls as corebind's event delivery, the same column lists as ticks_to_column, the same dicts
as to_ticks; and the checks the bench runs on them catch a floor that skips part of that
work."""
import datetime
import functools
import pathlib
import sys
import threading
import time

import pytest

import corebind  # noqa: F401  (loads the engine library before the controller binds it)
import tickcodec
from dazer_standin import engine

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "tickcodec"))
import floor_checks  # noqa: E402
import tc_schemas  # noqa: E402

TOPIC, PAYLOAD = b"tick.SHSE.600000", bytes(range(256)) * 2


@pytest.fixture(scope="module")
def floors(build_dir):
    return floor_checks.load(build_dir)


@pytest.fixture
def stand_in():
    e = engine()
    e.reset()
    yield e
    e.reset()


def tick(i, quotes):
    """A record as to_ticks makes it, in its key order, with fresh value objects."""
    t = {"symbol": "SHSE.600000", "open": 10.0, "high": 11.0, "low": 9.0, "price": 10.0 + i,
         "cum_volume": 1000 * i, "cum_amount": 1e4 * i, "cum_position": 0, "trade_type": 1,
         "last_volume": 300 + i, "last_amount": 3e3 + i, "flag": 0, "iopv": 10.001 + i,
         "created_at": datetime.datetime(2024, 1, 2, 9, 30, i)}
    if quotes is not None:
        t["quotes"] = quotes
    return t


# Full levels, no levels (0 in each quote column) and no "quotes" key (None).
TICKS = [tick(0, [{"bid_p": 9.99, "bid_v": 100, "ask_p": 10.01, "ask_v": 200},
                  {"bid_p": 9.98, "bid_v": 1, "ask_p": 10.02, "ask_v": 2}]),
         tick(1, []),
         tick(2, None),
         tick(3, [{"ask_v": 7, "ask_p": 10.5, "bid_v": 6, "bid_p": 9.5, "bid_q": {}}])]


@pytest.fixture(scope="module")
def ticks_payload(tmp_path_factory):
    """Ticks with queues at the first level, with levels but no queues, without levels, with
    a non-ASCII symbol, and with an empty symbol and no time."""
    pb = tc_schemas.load(tmp_path_factory.mktemp("pb2"))
    msg = pb.Ticks()
    for i, symbol in enumerate(["SHSE.600000", "SZSE.000001", "\u4e0a\u6d77", ""]):
        t = msg.data.add(symbol=symbol, open=10.1, price=10.5 + i, cum_volume=2**40 + i,
                         cum_amount=1e9 / 3, last_volume=-i, trade_type=i, flag=1, iopv=0.001)
        if symbol:
            t.created_at.seconds, t.created_at.nanos = 1_700_000_000 + i, 123_456_789 * i
        for lv in range(2 - i if i < 2 else 0):
            q = t.quotes.add(bid_p=9.9 - lv, bid_v=100 + lv, ask_p=10.1 + lv, ask_v=7)
            if i == 0 and lv == 0:
                q.bid_q.total_orders, q.ask_q.total_orders = 3, 4
                q.bid_q.queue_volumes.extend([1, 2, 3])
                q.ask_q.queue_volumes.extend([5])
    return msg.SerializeToString()


def test_floors_match_the_real_functions(floors, stand_in, ticks_payload):
    floor_checks.check_event_floor(floors.event_floor, stand_in, TOPIC, PAYLOAD, 50)
    floor_checks.check_event_floor(floor_checks.engine_driven(floors, stand_in), stand_in,
                                   TOPIC, PAYLOAD, 50)
    floor_checks.check_column_floor(floors.column_floor, TICKS)
    floor_checks.check_column_floor(floors.column_floor, [])
    floor_checks.check_ticks_floor(floors.ticks_floor, ticks_payload)


# Floors that skip part of the work, each in its own way; the checks must catch every one.
def no_payload_copy(floors, f, topic, payload, n):
    for _ in range(n):
        f(topic.decode(), payload)


def topic_not_decoded(floors, f, topic, payload, n):
    for _ in range(n):
        f(topic, bytes(bytearray(payload)))


def one_call_short(floors, f, topic, payload, n):
    floors.event_floor(f, topic, payload, n - 1)


def without_quote_columns(floors, records, names, nested, nested_names, out):
    floors.column_floor(records, names, nested, (), out)


def with_new_price_objects(floors, records, names, nested, nested_names, out):
    floors.column_floor(records, names, nested, nested_names, out)
    out["price"] = [v + 0.0 for v in out["price"]]


@pytest.mark.parametrize("lazy", [no_payload_copy, topic_not_decoded, one_call_short])
def test_event_check_catches_a_lazy_floor(floors, stand_in, lazy):
    with pytest.raises(AssertionError):
        floor_checks.check_event_floor(functools.partial(lazy, floors), stand_in, TOPIC,
                                       PAYLOAD, 20)


@pytest.mark.parametrize("lazy", [without_quote_columns, with_new_price_objects])
def test_column_check_catches_a_lazy_floor(floors, lazy):
    with pytest.raises(AssertionError):
        floor_checks.check_column_floor(functools.partial(lazy, floors), TICKS)


def ticks_with_other_keys(floors, values, keys, zone, out):
    # Equal keys, other objects (a template made by attribute names would intern them).
    floors.ticks_floor(values, tuple("".join(list(k)) for k in keys), zone, out, 3)


def ticks_in_another_zone(floors, values, keys, zone, out):
    floors.ticks_floor(values, keys, datetime.timezone(zone.utcoffset(None), "Asia/Shanghai"),
                       out)


def ticks_with_float_volumes(floors, values, keys, zone, out):
    floors.ticks_floor(values, keys, zone, out)
    for d in out:
        d["cum_volume"] = float(d["cum_volume"])


def ticks_without_queues(floors, values, keys, zone, out):
    floors.ticks_floor(values, keys, zone, out)
    for level in out[0]["quotes"]:
        level.pop("bid_q", None)


@pytest.mark.parametrize("lazy", [ticks_with_other_keys, ticks_in_another_zone,
                                  ticks_with_float_volumes, ticks_without_queues])
def test_ticks_check_catches_a_lazy_floor(floors, ticks_payload, lazy):
    with pytest.raises(AssertionError):
        floor_checks.check_ticks_floor(functools.partial(lazy, floors), ticks_payload)


@pytest.mark.parametrize("cut", [1, 8, 30])  # cells off the end, each within a tick
def test_ticks_floor_refuses_short_values(floors, ticks_payload, cut):
    out = []
    assert tickcodec.to_ticks(ticks_payload, len(ticks_payload), None, out) == 0
    values = floor_checks.tick_values(out)
    with pytest.raises(ValueError):
        floor_checks.floor_ticks(floors.ticks_floor, values[:-8 * cut], None)


@pytest.mark.parametrize("records, error", [
    ([1], TypeError),
    ([{1: 2}], TypeError),
    ([{"quotes": [{"bid_p": 1}]}], KeyError),
    ([{"quotes": ({"bid_p": 1},)}], TypeError),
])
def test_column_floor_errors(floors, records, error):
    """Records the floor cannot walk raise instead of leaving holes or crashing."""
    with pytest.raises(error):
        floor_checks.floor_columns(floors.column_floor, records)


def arithmetic_model(n):
    """floors.arithmetic in Python: eight integer operations a round, modulo 2**64."""
    m = 2 ** 64 - 1
    a, b, c, d, e, f, g, h = 1, 2, 3, 4, 5, 6, 7, 8
    for k in range(n):
        a = (a + k) & m
        b ^= k
        c = (c + b) & m
        d ^= a
        e = (e + k) & m
        f ^= e
        g = (g + f) & m
        h ^= g
    return (a + b + c + d + e + f + g + h) & m


def test_arithmetic_does_its_rounds_without_the_lock(floors):
    for n in (0, 1, 5000):
        assert floors.arithmetic(n) == arithmetic_model(n)
    # The two-thread calibration means nothing if the call holds the interpreter lock: this
    # thread must run Python code while another thread is inside it. The long switch interval
    # keeps the lock from being handed over when the call returns, unless it is let go.
    calling, done = threading.Event(), threading.Event()

    def work():
        calling.set()
        floors.arithmetic(3 * 10 ** 8)
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(10)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        calling.wait()
        turns = 0
        while not done.is_set():
            turns += 1
            time.sleep(1e-4)  # lets the lock go long enough for the worker to finish
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert turns > 100
