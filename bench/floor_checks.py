"""The floors of bench/floors.c, and the checks that they do the work of the functions they
stand beside: same calls as corebind's event delivery, same lists as ticks_to_column, same
dicts as to_ticks. A floor that skips work is a yardstick no code can miss, so the bench and
the suite both check them."""
import ctypes
import datetime
import importlib
import pathlib
import struct
import sys

import corebind
import tickcodec

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "tickcodec"))
import tc_keys  # noqa: E402

# The keys of a tick dict in to_ticks' order, then of a quote level, then of an order queue;
# the columns ticks_to_column makes from a record's own keys, and from its first quote level.
TICK_KEYS = tuple(tc_keys.TICK_KEYS)
LEVEL_KEYS = tuple(tc_keys.QUOTE_KEYS)
QUEUE_KEYS = ("total_orders", "queue_volumes")
QUOTE_COLUMNS = tuple(tc_keys.QUOTE_COLUMNS)
RECORD_COLUMNS = tuple(k for k in tc_keys.TICK_COLUMNS if k not in QUOTE_COLUMNS)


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


# The kind of each tick key's value as ticks_floor reads it.
KINDS = {str: "s", float: "d", int: "q", datetime.datetime: "t", list: "L"}


def tick_kinds(ticks):
    """The kind of each of TICK_KEYS, from the values of decoded ticks. Every key but the
    levels is in every tick, so a key that no tick holds is the levels'."""
    found = {}
    for t in ticks:
        for k, v in t.items():
            found.setdefault(k, KINDS[type(v)])
    return "".join(found.get(k, "L") for k in TICK_KEYS)


def tick_values(ticks):
    """The values of decoded ticks as ticks_floor reads them (bench/floors.c): 8-byte cells,
    "q" for an int, "d" for a float, a text's UTF-8 bytes padded to whole cells; first the
    tick keys' kinds, then per tick its level count and its values in key order."""
    fmt, cells = [], []

    def add(kind, *values):
        fmt.append(kind * len(values))
        cells.extend(values)

    def text(data):
        add("q", len(data))
        fmt.append("%ds" % ((len(data) + 7) // 8 * 8))
        cells.append(data)

    kinds = tick_kinds(ticks)
    add("q", len(kinds))
    fmt.append("%ds" % ((len(kinds) + 7) // 8 * 8))
    cells.append(kinds.encode())
    levels_key = TICK_KEYS[kinds.index("L")]
    for t in ticks:
        add("q", len(t.get(levels_key, ())))
        for key, kind in zip(TICK_KEYS, kinds):
            if kind == "s":
                text(t[key].encode())
            elif kind == "t":
                at = t[key]
                wall = at.replace(tzinfo=None) - datetime.datetime(1970, 1, 1)
                add("q", wall.days * 86400 + wall.seconds, at.microsecond)
            elif kind == "L":
                for q in t.get(key, []):
                    add("d", q["bid_p"])
                    add("q", q["bid_v"])
                    add("d", q["ask_p"])
                    add("q", q["ask_v"], "bid_q" in q)
                    if "bid_q" in q:
                        for side in (q["bid_q"], q["ask_q"]):
                            add("q", side["total_orders"], len(side["queue_volumes"]),
                                *side["queue_volumes"])
            else:
                add(kind, t[key])
    return struct.pack("=" + "".join(fmt), *cells)


def floor_ticks(ticks_floor, values, zone):
    out = []
    ticks_floor(values, TICK_KEYS + LEVEL_KEYS + QUEUE_KEYS, zone, out)
    return out


def _same_shape(floor, ours, where):
    """Equal values of the same types, dict keys the very same objects in the same order."""
    assert type(floor) is type(ours), "%s: %s, ours %s" % (where, type(floor), type(ours))
    if isinstance(ours, dict):
        assert [id(k) for k in floor] == [id(k) for k in ours], "%s: keys differ" % where
        for k in ours:
            _same_shape(floor[k], ours[k], "%s[%r]" % (where, k))
    elif isinstance(ours, list):
        assert len(floor) == len(ours), where
        for i, (f, o) in enumerate(zip(floor, ours)):
            _same_shape(f, o, "%s[%d]" % (where, i))
    else:
        assert floor == ours, "%s: %r, ours %r" % (where, floor, ours)
        if isinstance(ours, datetime.datetime):
            assert floor.tzinfo is ours.tzinfo, "%s: another zone object" % where


def check_ticks_floor(ticks_floor, payload):
    """The tick floor, fed the values of to_ticks' records, builds the identical list: the same
    types, the same key objects in the same order, the same zone object, fresh dicts."""
    ours = []
    assert tickcodec.to_ticks(payload, len(payload), None, ours) == 0
    zone = ours[0]["created_at"].tzinfo if ours else None
    floor = floor_ticks(ticks_floor, tick_values(ours), zone)
    _same_shape(floor, ours, "ticks")
    assert not {id(d) for d in floor} & {id(d) for d in ours}, "dicts reused"


def engine_driven(floors, engine):
    """The event floor behind the engine's own poll, as check_event_floor takes a floor:
    (callable, topic, payload, n) queues n events and has the engine deliver them to the
    floor's C callback. The engine is then left without a callback."""
    def addr(name):
        return ctypes.cast(getattr(engine.lib, name), ctypes.c_void_p).value

    set_callback, poll = addr("qxi_set_event_callback_pb"), addr("qxi_poll")

    def floor(f, topic, payload, n):
        engine.push_events(topic, payload, n)
        floors.polled_floor(f, set_callback, poll)
    floor.set_callback, floor.poll = set_callback, poll
    return floor


def check_event_floor(event_floor, engine, topic, payload, n):
    """The floor makes the calls that n events through callback_wrapper make: a bytes copied
    for each event, the topic's str kept from event to event as ours keeps it."""
    ours, floor = [], []
    engine.push_events(topic, payload, n)
    corebind.py_qxi_set_data_callback(lambda t, d: ours.append((t, d)))
    corebind.qxi_poll()
    event_floor(lambda t, d: floor.append((t, d)), topic, payload, n)
    assert len(ours) == n and floor == ours, (floor[:1], ours[:1])
    assert all(type(t) is str and type(d) is bytes for t, d in floor)
    assert len({id(d) for _, d in floor}) == n, "payload objects reused"
    topics = [len({id(t) for t, _ in calls}) for calls in (floor, ours)]
    assert topics[0] == topics[1], "topic objects: %d, ours %d" % tuple(topics)
