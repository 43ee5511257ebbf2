"""Fuzz harness for tickcodec: one input drives one call, and the call's contract is checked.

Input layout: an operation byte, a few parameter bytes, then the payload (the rest of the
input). Decoding operations pass the payload to to_tick, to_bar, to_ticks or to_bars with
a chosen length and field-selection text; column operations decode the payload into
records, damage some of them, and pass them to ticks_to_column, bars_to_column or
select_column; array operations pass the payload to ticks_to_arrays or bars_to_arrays and
hold the result to the dict path (to_ticks then ticks_to_column, or the bar pair). The
output dicts of to_tick, to_bar and the column operations may be subclasses whose
__setitem__ raises or calls the function again (also without end: RecursionError, at no
lesser depth than a Python function through a C call gets). The first-use operation starts
a fresh interpreter with an import hook that calls a function while the module imports what
that function's first use needs (datetime, numpy): it must finish. Any broken contract
raises AssertionError, which the driver turns into a crash report. fuzz/make_corpus.py
writes seeds in this layout.
"""
import datetime
import operator
import os
import pathlib
import struct
import subprocess
import sys

import tickcodec

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "tickcodec"))
from tc_keys import BAR_COLUMNS, BAR_NAMES, TICK_COLUMNS, TICK_NAMES  # noqa: E402
import tc_arrow  # noqa: E402

SEPARATORS = (",", ", ", ",,", " ,", "", ",\x00")

DECODERS = ("to_tick", "to_bar", "to_ticks", "to_bars")
COLUMNS = ("ticks_to_column", "bars_to_column", "select_column")
ARRAYS = ("ticks_to_arrays", "bars_to_arrays")
ARROW = ("ticks_to_arrow", "bars_to_arrow")
OPERATIONS = DECODERS + COLUMNS + ARRAYS + ARROW + ("first_use",)


class HostileError(Exception):
    """Raised by the harness's own output dicts; a call passes it on unchanged."""


# Errors a call may raise on odd arguments: argument conversion (TypeError), a length the
# payload cannot back or a timestamp a datetime cannot hold (ValueError, OverflowError),
# texts that are not UTF-8 (UnicodeDecodeError, a ValueError); and what an output dict
# raises or makes the call raise.
ALLOWED = (TypeError, ValueError, OverflowError, HostileError, RecursionError)


class Reader:
    """Takes parameters from the front of the input; the payload is what is left."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n: int) -> bytes:
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out

    def rest(self) -> bytes:
        out = self.data[self.pos:]
        self.pos = len(self.data)
        return out


def text(r: Reader, names):
    """A field-selection (or symbol) text: None, empty, names with separators, or raw."""
    mode = r.byte() % 6
    if mode == 0:
        return None
    if mode == 1:
        return ""
    if mode in (2, 3):
        picked = [names[r.byte() % len(names)] for _ in range(r.byte() % 8)]
        sep = SEPARATORS[r.byte() % len(SEPARATORS)]
        s = sep.join(picked) + ("," if r.byte() & 1 else "")
        return s if mode == 2 else s.encode()
    raw = r.take(r.byte() % 24)
    return raw.decode("latin-1") if mode == 4 else raw  # bytes may be any, even not UTF-8


def payload_and_length(r: Reader):
    kind, mode, k = r.byte(), r.byte(), r.byte()
    raw = r.rest()
    if kind % 4 == 3:
        payload, size = None, 0
    elif kind % 4 == 2:
        payload = raw.decode("latin-1")
        size = len(payload.encode())
    else:
        payload, size = raw, len(raw)
    mode %= 8
    length = {0: size, 1: size, 2: size, 3: size - k, 4: size + k % 3, 5: -1 - k,
              6: 2 ** 31 - 1, 7: 2 ** 31 + k}[mode]
    return payload, length


def walk(obj, depth=0):
    """Touches every object reachable from a result: a bad slot would crash here."""
    assert depth < 8, "result nests too deep"
    repr(obj)
    if isinstance(obj, dict):
        for k, v in obj.items():
            walk(k, depth + 1)
            walk(v, depth + 1)
    elif isinstance(obj, list):
        for v in obj:
            walk(v, depth + 1)


def call(fn, *args):
    """Calls fn; returns its result, or the exception it raised when that is allowed."""
    try:
        rc = fn(*args)
    except ALLOWED as e:
        return e
    assert rc in (0, -1), "result %r" % (rc,)
    return rc


class Out(dict):
    """An output dict whose __setitem__ stores (how 0), raises (1), or first calls `again`
    with a new such dict (2), `left` more times (without end when negative)."""

    def __init__(self, how, again=None, left=0, *args):
        super().__init__(*args)
        self.how, self.again, self.left = how, again, left

    def __setitem__(self, key, value):
        if self.how == 1:
            raise HostileError("from the output dict")
        if self.how == 2 and self.left != 0:
            DEPTH[0] += 1
            self.again(Out(2, self.again, self.left - 1))
        dict.__setitem__(self, key, value)


DEPTH = [0]  # levels reached by the last chain of calls
DEEP_LIMIT = 2000  # the recursion limit of a chain without end
PYTHON_DEPTH = []  # how deep a Python function gets at that limit, measured once


class PyOut(Out):
    def __setitem__(self, key, value):
        DEPTH[0] += 1
        _PYTHON_AGAIN(PyOut(2, None, -1))


_setitem = operator.methodcaller("__setitem__", "symbol", "")


def _python_fill(out):  # what the decoders do to their output, in Python, writing through a
    _setitem(out)  # C function entered as ours are (tp_call, counted against the limit)


_PYTHON_AGAIN = lambda d: _python_fill(d)  # noqa: E731  (as `again` calls the function)


def _levels(first):
    """How many levels a chain of calls reached before RecursionError (None: it ended)."""
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(DEEP_LIMIT)
    DEPTH[0] = 0
    try:
        first()
    except RecursionError:
        return DEPTH[0]
    finally:
        sys.setrecursionlimit(saved)
    return None


def output(r: Reader, again, *args):
    """The output dict: plain, or one whose __setitem__ runs code. `again(out)` calls the
    function under test with another output."""
    how = r.byte()
    if how % 4 == 0:
        return dict(*args)
    if how % 4 == 3:
        return Out(2, again, -1, *args)  # without end
    return Out(how % 4 - 1, again, r.byte() % 4, *args)


def chain(fn, out):
    """Calls fn(out); a chain without end ends in RecursionError, no earlier than the Python
    function's."""
    if not (isinstance(out, Out) and out.left < 0):
        return call(fn, out)
    if not PYTHON_DEPTH:
        PYTHON_DEPTH.append(_levels(lambda: _PYTHON_AGAIN(PyOut(2, None, -1))))
    try:
        levels = _levels(lambda: fn(out))
    except ALLOWED as e:  # refused before it wrote (a symbol that is not UTF-8, say)
        return e
    # (None: it ended, as when the payload does not parse and nothing is written; the two
    # chains' first calls start from slightly different depths, hence a level or two)
    assert levels is None or levels >= PYTHON_DEPTH[0] - 2, \
        "a chain without end reached %r levels (a Python function %r)" % (levels,
                                                                          PYTHON_DEPTH[0])
    return RecursionError()


def decode(op: str, r: Reader) -> None:
    many = op in ("to_ticks", "to_bars")
    fields = text(r, TICK_NAMES if op == "to_ticks" else BAR_NAMES) if many else None
    seeded = r.byte()
    fn = getattr(tickcodec, op)
    again = lambda d: fn(payload, length, d)  # noqa: E731
    if not many:  # keys written before, in an order of their own, are overwritten in place
        names = TICK_NAMES if op == "to_tick" else BAR_NAMES
        out = output(r, again, {n: None for n in reversed(names[:seeded % len(names)])}
                     if seeded & 2 else {})
    payload, length = payload_and_length(r)
    if many:
        out = [{"old": 1}] if seeded & 1 else []
        before = list(out)
        rc = call(fn, payload, length, fields, out)
        assert out[:len(before)] == before, "existing elements changed"
        if rc == -1:
            assert len(out) == len(before), "appended on failure"
    else:
        if seeded & 1:
            dict.__setitem__(out, "old", 1)
        before = dict(out)
        rc = chain(again, out)
        if rc == -1:
            assert out == before, "dict written on failure"
        assert out.get("old", 1) == 1, "foreign key changed"
    walk(out)


def records(r: Reader, ticks: bool):
    """Records decoded from the payload, then damaged by a few mutations."""
    payload = r.rest()
    recs = []
    if len(payload) < 2 ** 31:
        fn = tickcodec.to_ticks if ticks else tickcodec.to_bars
        try:
            fn(payload, len(payload), None, recs)
        except ValueError:
            pass
    r.data, r.pos = payload, 0  # the mutation bytes come from the same bytes
    for _ in range(r.byte() % 6):
        kind, at = r.byte(), r.byte()
        if not recs:
            recs.append({})
        i = at % len(recs)
        recs[i] = MUTATIONS[kind % len(MUTATIONS)](recs[i], r)
    return recs


def _dict(rec):
    return rec if isinstance(rec, dict) else {}


class Mapping:
    """Not a dict, but dict() can copy it."""

    def __init__(self, d):
        self.d = dict(d)

    def keys(self):
        return self.d.keys()

    def __getitem__(self, k):
        return self.d[k]


class SubDict(dict):
    pass


class SubStr(str):
    pass


def _set(key, value):
    def mutate(rec, r):
        d = dict(_dict(rec))
        d[key] = value(r) if callable(value) else value
        return d
    return mutate


def _first_quote(value):
    def mutate(rec, r):
        d = dict(_dict(rec))
        q = d.get("quotes")
        first = dict(q[0]) if isinstance(q, list) and q and isinstance(q[0], dict) else {}
        value(first, r)
        d["quotes"] = [first] + (list(q[1:]) if isinstance(q, list) else [])
        return d
    return mutate


def _drop_quote_key(first, r):
    if first:
        del first[list(first)[r.byte() % len(first)]]


MUTATIONS = (
    lambda rec, r: list(_dict(rec).items()),           # not a dict, dict() converts it
    lambda rec, r: Mapping(_dict(rec)),
    lambda rec, r: SubDict(_dict(rec)),
    lambda rec, r: r.byte(),                           # dict() cannot convert these
    lambda rec, r: None,
    lambda rec, r: "ab",
    lambda rec, r: [(1, 2, 3)],
    lambda rec, r: {},
    lambda rec, r: {k: v for k, v in reversed(list(_dict(rec).items()))},
    _set(b"price", 1.5),                               # bytes keys count like str keys
    _set(b"\xff\xfe", 1),                              # a key that is not UTF-8
    _set(7, 1),                                        # a key that is neither
    _set(SubStr("price"), 2.5),                        # str subclasses count as their text
    _set("\ud800", 1),                                 # a str with no UTF-8 form
    _set("pr\u00efce", 1),
    _set("quotes", []),
    _set("quotes", ()),
    _set("quotes", "xy"),
    _set("quotes", 5),
    _set("quotes", [5]),
    _set("quotes", [{}]),
    _set("quotes", lambda r: [{"bid_p": r.byte(), "bid_v": 1, "ask_p": 2.0, "ask_v": 3}]),
    _set("price", lambda r: r.take(r.byte() % 4)),
    _first_quote(_drop_quote_key),
    _first_quote(lambda first, r: first.update({b"ask_v": 1})),
    lambda rec, r: {k: v for k, v in _dict(rec).items() if r.byte() & 1},
)


def columns(op: str, r: Reader) -> None:
    ticks = op == "ticks_to_column" or (op == "select_column" and r.byte() & 1)
    names = TICK_NAMES if ticks else BAR_NAMES
    symbol = text(r, names)
    frequency = text(r, names)
    fields = text(r, names)
    seeded = r.byte() & 1
    if op == "ticks_to_column":
        fn = lambda d: tickcodec.ticks_to_column(symbol, fields, recs, d)  # noqa: E731
        wanted = TICK_COLUMNS
    elif op == "bars_to_column":
        fn = lambda d: tickcodec.bars_to_column(symbol, frequency, fields, recs, d)  # noqa: E731
        wanted = BAR_COLUMNS
    if op != "select_column":
        result = output(r, fn, {"other": 1, "price": "old"} if seeded else {})
    recs = records(r, ticks)
    n = len(recs)
    if op == "select_column":
        out = [0] if seeded else []
        rc = call(tickcodec.select_column, fields, recs, out)
        if rc == 0:
            assert len(out) == n + seeded, "one entry per record"
        walk(out)
        return
    rc = chain(fn, result)
    if rc in (0, -1):
        for name in wanted:
            col = result.get(name)
            if isinstance(col, list):
                assert len(col) == n, "column %s has %d positions for %d records" % (
                    name, len(col), n)
        assert result.get("other", 1) == 1, "foreign key changed"
    walk(result)


EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
US = datetime.timedelta(microseconds=1)


def dict_path_columns(ticks: bool, payload, length, fields):
    """What the dict path makes of the payload: {column: list} as ticks_to_column or
    bars_to_column fills it for these fields, None when the payload does not parse, or the
    exception the path raised."""
    probe = {}
    if ticks:
        tickcodec.ticks_to_column(None, fields, [], probe)
        del probe["symbol"]
    else:
        tickcodec.bars_to_column(None, None, fields, [], probe)
        del probe["symbol"], probe["frequency"]
    # Decode just what the columns need ("quotes" for the quote columns); the trailing
    # comma keeps the text from selecting everything.
    wanted = ",".join(list(probe) + (["quotes"] if ticks else [])) + ","
    records = []
    try:
        rc = (tickcodec.to_ticks if ticks else tickcodec.to_bars)(payload, length, wanted,
                                                                  records)
    except ALLOWED as e:
        return e
    if rc == -1:
        return None
    result = {}
    if ticks:
        assert tickcodec.ticks_to_column(None, fields, records, result) == 0
        del result["symbol"]
    else:
        assert tickcodec.bars_to_column(None, None, fields, records, result) == 0
        del result["symbol"], result["frequency"]
    return result


def _bits(values):
    return [struct.pack("<d", v) for v in values]


def _refuses_fields(ticks, fields, got) -> bool:
    """True when the fields text names something that selects nothing, which the Arrow and
    array functions refuse (a payload or length they refuse first is refused as well)."""
    try:
        name = tc_arrow.unselecting(ticks, fields)
    except (TypeError, AttributeError):
        return False
    if name is None:
        return False
    assert isinstance(got, (ValueError, TypeError)), "took fields naming %r: %r" % (name, got)
    return True


def check_arrays(ticks: bool, payload, length, fields) -> None:
    """ticks_to_arrays or bars_to_arrays against the dict path: the same verdict, the same
    columns in the same order, the same values."""
    fn = tickcodec.ticks_to_arrays if ticks else tickcodec.bars_to_arrays
    try:
        got = fn(payload, length, fields)
    except ALLOWED as e:
        got = e
    if _refuses_fields(ticks, fields, got):
        return
    want = dict_path_columns(ticks, payload, length, fields)
    if want is None:
        assert isinstance(got, ValueError), "accepted what the dict path rejects: %r" % (got,)
        return
    if isinstance(want, Exception):
        assert isinstance(got, type(want)) or (
            isinstance(got, ValueError) and isinstance(want, ValueError)), (got, want)
        return
    assert isinstance(got, dict), "raised %r where the dict path gives values" % (got,)
    assert list(got) == list(want), (list(got), list(want))
    kinds = TICK_COLUMNS if ticks else BAR_COLUMNS
    for name, values in want.items():
        a = got[name]
        assert a.ndim == 1 and a.shape[0] == len(values), name
        if kinds[name] == "time":
            assert str(a.dtype) == "datetime64[us]", name
            for v, dt in zip(a.view("int64").tolist(), values):
                instant = (dt - EPOCH) // US
                # NaT marks an absent timestamp, which the dict path shows as 1970.
                assert v == instant or (v == -2 ** 63 and instant == 0), (name, v, dt)
        elif kinds[name] == "float":
            assert str(a.dtype) == "float64", name
            # A tick without levels has no quote values in the dict path: 0 here.
            expect = [0.0 if v is None else float(v) for v in values]
            assert _bits(a.tolist()) == _bits(expect), (name, a.tolist(), expect)
        else:
            assert str(a.dtype) == "int64", name
            assert a.tolist() == [0 if v is None else v for v in values], name


def arrays(op: str, r: Reader) -> None:
    ticks = op == "ticks_to_arrays"
    fields = text(r, TICK_NAMES if ticks else BAR_NAMES)
    payload, length = payload_and_length(r)
    check_arrays(ticks, payload, length, fields)


def check_arrow(ticks: bool, payload, length, fields, consumer=None) -> None:
    """ticks_to_arrow or bars_to_arrow against the dict path: the same verdict, and where
    the dict path gives records the same rows, read through the C data interface (and
    through consumer(batch) -> rows when given)."""
    fn = tickcodec.ticks_to_arrow if ticks else tickcodec.bars_to_arrow
    try:
        got = fn(payload, length, fields)
    except ALLOWED as e:
        got = e
    if _refuses_fields(ticks, fields, got):
        return
    columns = None
    try:
        columns = tc_arrow.selected(ticks, fields)
    except (TypeError, AttributeError):
        pass  # a fields text the call refuses
    records = []
    try:
        if columns is None:
            raise TypeError("fields")
        # Just the columns' keys, and the levels for the first-level columns; the trailing
        # comma keeps the text from selecting everything.
        wanted = ",".join(columns + (["quotes"] if ticks else [])) + ","
        rc = (tickcodec.to_ticks if ticks else tickcodec.to_bars)(payload, length, wanted,
                                                                  records)
    except ALLOWED as e:
        assert isinstance(got, type(e)) or (
            isinstance(got, ValueError) and isinstance(e, ValueError)), (got, e)
        return
    if rc == -1:
        assert isinstance(got, ValueError), "accepted what the dict path rejects: %r" % (got,)
        return
    assert not isinstance(got, Exception), "raised %r where the dict path gives records" % (
        got,)
    assert got.column_names == columns, (got.column_names, columns)
    tree, rows = tc_arrow.read_batch(got)
    assert [c[0] for c in tree[3]] == columns
    want = tc_arrow.dict_rows(records, columns)
    assert tc_arrow.batch_rows(rows) == want
    # The batch's own stream, asked for the batch's own schema, holds the same rows.
    s_tree, batches = tc_arrow.read_stream(got, got.__arrow_c_schema__())
    assert s_tree == tree and [tc_arrow.batch_rows(b) for b in batches] == [want]
    if consumer is not None:
        assert tc_arrow.batch_rows(consumer(got)) == want


def arrow(op: str, r: Reader) -> None:
    ticks = op == "ticks_to_arrow"
    fields = text(r, TICK_NAMES if ticks else BAR_NAMES)
    payload, length = payload_and_length(r)
    check_arrow(ticks, payload, length, fields)


# ---- first use, with an import hook calling the module meanwhile ---------------------------

FIRST_USE = """
import sys, threading
import tickcodec

module, name, hook_name, how = sys.argv[1:5]
calls = {
    "to_tick": lambda: tickcodec.to_tick(b"", 0, {}),
    "to_bar": lambda: tickcodec.to_bar(b"", 0, {}),
    "ticks_to_arrays": lambda: tickcodec.ticks_to_arrays(b"", 0),
    "bars_to_arrays": lambda: tickcodec.bars_to_arrays(b"", 0),
}
if module in sys.modules:  # nothing to hook
    sys.exit(0)


class Hook:
    levels = 0

    def find_spec(self, spec_name, path=None, target=None):
        if spec_name == module and Hook.levels < (3 if how == "nested" else 1):
            Hook.levels += 1  # "nested": the inner call's import calls again, 3 deep
            try:
                if how == "thread":  # another thread's first use meanwhile
                    t = threading.Thread(target=calls[hook_name])
                    t.start()
                    t.join(0.2)
                else:
                    calls[hook_name]()
            except (ImportError, RecursionError):
                pass
        return None


sys.meta_path.insert(0, Hook())
try:
    calls[name]()
except ImportError:  # numpy missing
    pass
print("done")
"""
FIRST_USE_NAMES = ("to_tick", "to_bar", "ticks_to_arrays", "bars_to_arrays")


def first_use(r: Reader) -> None:
    """A fresh interpreter whose first call of a function imports what it needs, while an
    import hook calls a function of the module (the same, another, or from another thread):
    it finishes, and the call works or raises."""
    name = FIRST_USE_NAMES[r.byte() % 4]
    module = "numpy" if "arrays" in name else "datetime"
    hook_name = FIRST_USE_NAMES[r.byte() % 4]
    how = ("once", "nested", "thread")[r.byte() % 3]
    env = dict(os.environ)
    if os.environ.get("FUZZ_CHILD_PRELOAD"):  # the fuzz build's modules need its runtimes
        env["LD_PRELOAD"] = os.environ["FUZZ_CHILD_PRELOAD"]
    try:
        proc = subprocess.run([CHILD_PYTHON, "-c", FIRST_USE, module, name, hook_name, how],
                              capture_output=True, text=True, timeout=8, env=env)
    except subprocess.TimeoutExpired:
        raise AssertionError("first use of %s with a hook calling %s (%s) hangs"
                              % (name, hook_name, how))
    assert proc.returncode == 0 and proc.stdout == "done\n", (name, hook_name, how,
                                                              proc.stderr[-2000:])


# The interpreter for fresh ones: the fuzz driver's own sys.executable is the driver.
CHILD_PYTHON = os.environ.get("FUZZ_CHILD_PYTHON") or sys.executable


def one_input(data: bytes) -> None:
    r = Reader(data)
    op = OPERATIONS[r.byte() % len(OPERATIONS)]
    if op in DECODERS:
        decode(op, r)
    elif op in ARRAYS:
        arrays(op, r)
    elif op in ARROW:
        arrow(op, r)
    elif op == "first_use":
        first_use(r)
    else:
        columns(op, r)
