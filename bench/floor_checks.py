"""The floors of bench/floors.c, and the checks that they do the work of the functions they
stand beside: same calls as corebind's event delivery, same lists as ticks_to_column. A floor
that skips work is a yardstick no code can miss, so the bench and the suite both check them."""
import importlib
import sys

import corebind
import tickcodec

# The columns ticks_to_column makes from a record's own keys, and from its first quote level.
RECORD_COLUMNS = ("price", "cum_volume", "cum_amount", "cum_position", "trade_type",
                  "last_volume", "last_amount", "iopv", "created_at")
QUOTE_COLUMNS = ("bid_p", "bid_v", "ask_p", "ask_v")


def load(build_dir):
    """The floors module built into BUILD_DIR/bench (built with the stand-ins, never installed)."""
    folder = str(build_dir / "bench")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module("floors")


def floor_columns(column_floor, ticks):
    """The columns of ticks_to_column(symbol, None, ticks, ...) as the column floor makes them."""
    result = {}
    column_floor(ticks, RECORD_COLUMNS, "quotes", QUOTE_COLUMNS, result)
    return result


def check_column_floor(column_floor, ticks):
    """The floor makes the columns ticks_to_column makes, holding the very same objects."""
    ours = {}
    assert tickcodec.ticks_to_column("X", None, ticks, ours) == 0
    del ours["symbol"]
    floor = floor_columns(column_floor, ticks)
    assert sorted(floor) == sorted(ours), sorted(floor)
    for name, column in ours.items():
        same = len(floor[name]) == len(column) and all(
            f is o for f, o in zip(floor[name], column))
        assert same, "column %s differs from ticks_to_column's" % name


def check_event_floor(event_floor, engine, topic, payload, n):
    """The floor makes the calls that n events through callback_wrapper make, each with a
    str decoded and a bytes copied for that event alone."""
    ours, floor = [], []
    engine.push_events(topic, payload, n)
    corebind.py_qxi_set_data_callback(lambda t, d: ours.append((t, d)))
    corebind.qxi_poll()
    event_floor(lambda t, d: floor.append((t, d)), topic, payload, n)
    assert len(ours) == n and floor == ours, (floor[:1], ours[:1])
    assert all(type(t) is str and type(d) is bytes for t, d in floor)
    assert len({id(obj) for call in floor for obj in call}) == 2 * n, "objects reused"
