"""Big list decodes keep the cyclic garbage collector out of the call, and leave its state as
the caller had it: enabled or not, thresholds, callbacks; on errors and when re-entered."""
import gc

import pytest

import tickcodec

RECORDS = 200  # enough for the pause, and for several young collections without one


@pytest.fixture(scope="module")
def lists(pb):
    """Ticks and bars messages of RECORDS records each, every tick with two levels."""
    ticks, bars = pb.Ticks(), pb.Bars()
    for i in range(RECORDS):
        t = ticks.data.add(symbol="SHSE.600000", price=10 + i)
        t.created_at.seconds = 1_700_000_000 + i
        for lv in range(2):
            t.quotes.add(bid_p=9.9 - lv, bid_v=lv, ask_p=10.1 + lv, ask_v=lv)
        bars.data.add(symbol="SHSE.600000", close=10 + i).bob.seconds = 1_700_000_000 + i
    return {tickcodec.to_ticks: ticks.SerializeToString(),
            tickcodec.to_bars: bars.SerializeToString()}


@pytest.fixture
def collector():
    """Restores the collector's state after a test that changes it."""
    enabled, thresholds = gc.isenabled(), gc.get_threshold()
    yield
    gc.set_threshold(*thresholds)
    (gc.enable if enabled else gc.disable)()


def decode(fn, payload):
    out = []
    assert fn(payload, len(payload), None, out) == 0
    return out


@pytest.mark.parametrize("fn", [tickcodec.to_ticks, tickcodec.to_bars])
@pytest.mark.parametrize("enabled", [True, False])
def test_state_is_kept(lists, collector, fn, enabled):
    (gc.enable if enabled else gc.disable)()
    gc.set_threshold(50, 3, 2)
    decode(fn, lists[fn])
    assert (gc.isenabled(), gc.get_threshold()) == (enabled, (50, 3, 2))


@pytest.mark.parametrize("fn", [tickcodec.to_ticks, tickcodec.to_bars])
def test_collection_due_runs_after_the_call_with_callbacks(lists, collector, fn):
    """No young collection inside the call; the one that fell due runs at the caller's next
    allocation, and gc.callbacks see it."""
    seen = []
    inside = [False]

    def callback(phase, info):
        seen.append((phase, inside[0]))
    gc.enable()
    gc.set_threshold(20)
    gc.collect()
    gc.callbacks.append(callback)
    try:
        inside[0] = True
        out = decode(fn, lists[fn])
        inside[0] = False
        garbage = [[] for _ in range(5)]  # noqa: F841
    finally:
        gc.callbacks.remove(callback)
    assert len(out) == RECORDS
    assert ("start", False) in seen and ("start", True) not in seen, seen


@pytest.mark.parametrize("enabled", [True, False])
def test_error_mid_call_restores_the_state(pb, collector, enabled):
    msg = pb.Ticks()
    for i in range(RECORDS):
        msg.data.add(symbol="x").created_at.nanos = 1_000_000_000 if i == RECORDS // 2 else 0
    payload = msg.SerializeToString()
    (gc.enable if enabled else gc.disable)()
    out = []
    with pytest.raises(ValueError):
        tickcodec.to_ticks(payload, len(payload), None, out)
    assert len(out) == RECORDS // 2 and gc.isenabled() == enabled


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("toggle", [None, gc.disable, gc.enable])
def test_reentry_from_a_dict_subclass(lists, collector, enabled, toggle):
    """A __setitem__ that decodes a big list (and perhaps switches the collector itself)
    sees the state it set, and the caller gets back the state that the callback left."""
    payload = lists[tickcodec.to_ticks]
    states = []

    class Record(dict):
        def __setitem__(self, key, value):
            if toggle:
                toggle()
            before = gc.isenabled()
            decode(tickcodec.to_ticks, payload)
            states.append(gc.isenabled() == before)
            super().__setitem__(key, value)

    (gc.enable if enabled else gc.disable)()
    one = decode(tickcodec.to_ticks, payload)[0]
    record = Record()
    assert tickcodec.to_tick(b"", 0, record) == 0
    assert states and all(states)
    assert gc.isenabled() == (enabled if toggle is None else toggle is gc.enable)
    assert set(record) == set(one) - {"quotes"}
