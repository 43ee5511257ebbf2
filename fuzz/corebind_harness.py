"""Fuzz harness for corebind: one input drives one call, and the call's contract is checked.

Input layout: an operation byte, then the bytes every choice of the call is taken from
(arguments, how they are passed, the engine's scripted answer, the events it delivers
inside the call and what the event callable does then). Operations are the wrappers and
direct bindings of tests/corebind/wrapper_table.py, then the record-class operations (also
on records that wrap themselves and on chains deeper than the recursion limit), then the
module's utility functions, then calls into a module object whose initialisation failed late
(when the harness is the first to import corebind, it makes that import fail once), then
reads of globals while the namespace's dict watcher is removed (3.12 on), then Python code
at the module's own reads of its globals: a value bound to a global whose comparison or
truth test rebinds it or runs the engine, and a key of the same hash placed ahead of the
global's name in the namespace whose comparison does (or reads the global again).

Arguments come from every type the conversions meet: bytes, bytearray and their
subclasses (with a __len__ that lies, fails or returns a wrong type), str (ASCII or not, or
a subclass whose encode misbehaves), ints at the 32-bit edges and beyond, floats, bools,
None, containers, and objects whose __int__, __float__, __index__, __bool__ or __len__
raise, return a wrong type, or resize a bytearray given earlier in the same call. They are
passed positionally or by keyword, sometimes one too many or too few.

The contract: no crash and no sanitizer report (the driver and the build see to those); an
exception only of a documented type (or the one the argument's own code raised); otherwise
a result of the documented form; the engine reached exactly once on success, with the
arguments as the caller left them, and never after a conversion error; the record classes'
reference counts unchanged after each input. A broken contract raises AssertionError,
which the driver turns into a crash report. fuzz/make_corpus.py writes seeds.
"""
import gc
import inspect
import math
import pathlib
import sys
import types
import weakref

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "corebind"))


def _import_failing_late():
    """Imports corebind so that its last set-up step fails (a key in its namespace hashes as
    the last name set and fails to compare) and returns the half-built module that is left;
    the harness then imports corebind for good. None where corebind was imported already."""
    if "corebind" in sys.modules:
        return None
    import qx.constant
    real = sys.modules["qx.constant"]

    class Collides:
        def __hash__(self):
            return hash("qxi_strerror")

        def __eq__(self, other):
            raise LookupError("late set-up failure")

    class Sabotage(types.ModuleType):
        half = None

        @property
        def VAVE_OPERATE_SUCCESS(self):
            Sabotage.half = sys.modules["corebind"]
            vars(Sabotage.half)[Collides()] = None
            return real.VAVE_OPERATE_SUCCESS

    sys.modules["qx.constant"] = Sabotage("qx.constant")
    try:
        import corebind  # noqa: F401
    except LookupError:
        pass
    finally:
        sys.modules["qx.constant"] = real
    assert Sabotage.half and "corebind" not in sys.modules, "the late set-up did not fail"
    return Sabotage.half


def _our_watcher():
    """The dict watcher id corebind is about to take (the lowest free one), or None."""
    if "corebind" in sys.modules or _testcapi is None or sys.version_info < (3, 12):
        return None
    probe = _testcapi.add_dict_watcher(0)
    _testcapi.clear_dict_watcher(probe)
    return probe


try:
    import _testcapi
except ImportError:
    _testcapi = None
OUR_WATCHER = _our_watcher()
HALF_BUILT = _import_failing_late()

import corebind  # noqa: E402  (loads the engine before the controller binds it)
from dazer_standin import engine  # noqa: E402
from wrapper_table import ENGINE_ORDER, direct, wrappers  # noqa: E402

ROWS = [r for r in wrappers() + direct()]
CLASSES = (corebind.QuoteItemLikeDict2, corebind.TickLikeDict2, corebind.BarLikeDict2,
           corebind.ObjectLikeDict2)
E = engine()


class HostileError(Exception):
    """Raised by the harness's own argument code; a call passes it on unchanged."""


# What a call may raise: the documented conversion errors, BufferError from a resize the
# call refused (raised in the argument's own code), the argument's own error, and NameError
# when the harness removed VAVE_OPERATE_SUCCESS.
ALLOWED = (TypeError, ValueError, OverflowError, BufferError, HostileError, NameError)
RECORD_ALLOWED = (TypeError, AttributeError, HostileError)


class Reader:
    """Takes choices from the input; past its end every choice is 0."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def take(self, n: int) -> bytes:
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out


class Call:
    """State of one input: the bytearrays given so far, and what hostile code did."""

    def __init__(self, r: Reader) -> None:
        self.r = r
        self.arrays = []  # bytearrays among the arguments, in the order built
        self.inner = "qxi_now"  # the engine function re-entered from hostile code
        self.outer = ""  # the engine function of the call under test
        self.busy = False

    def disturb(self, how: int) -> None:
        """What hostile code does inside a conversion or an event (never nested)."""
        how %= 6
        if how == 0 or not self.arrays or self.busy:
            return
        self.busy = True
        try:
            self._disturb(how, self.arrays[-1 if how & 1 else 0])
        finally:
            self.busy = False

    def _disturb(self, how: int, ba: bytearray) -> None:
        if how in (1, 2):  # resize: frees the old buffer unless someone holds an export
            try:
                bytearray.extend(ba, b"Z" * (1 << 12))
                bytearray.clear(ba)
                bytearray.extend(ba, b"Q" * 3)
            except BufferError:
                if how == 2:
                    raise
        elif how == 3:  # in place: allowed even while the call holds the buffer
            if bytearray.__len__(ba):
                ba[0] = 0x40 | (ba[0] & 0x1f)
        elif how == 4:  # re-enter the engine
            getattr(corebind, self.inner)()
        elif how == 5 and self.outer != "qxi_poll":  # pump events inside a conversion
            corebind.qxi_poll()


# ---- hostile argument objects -------------------------------------------------------------

class Plan:
    """Per-instance behaviour of the special methods: raise, wrong type, disturb, or a value."""

    def __init__(self, call: Call, code: int, value) -> None:
        self.call, self.code, self.value = call, code, value

    def run(self, wrong):
        mode = self.code % 5
        if mode == 0:
            raise HostileError("from the argument")
        if mode == 1:
            return wrong
        if mode in (2, 3):
            self.call.disturb(self.code >> 3)
        return self.value


class Number:
    def __init__(self, plan: Plan) -> None:
        self.plan = plan

    def __int__(self):
        return self.plan.run("not an int")

    def __index__(self):
        return self.plan.run(2.5)

    def __float__(self):
        return float(self.plan.run("not a float"))  # a wrong type raises TypeError here

    def __bool__(self):
        return self.plan.run(2)


class Sized:
    def __init__(self, plan: Plan) -> None:
        self.plan = plan

    def __len__(self):
        return self.plan.run("not a length")

    def __bool__(self):
        return bool(self.plan.run(None))


class LyingBytes(bytes):
    def __len__(self):
        return self.plan.run("no")


class LyingArray(bytearray):
    def __len__(self):
        return self.plan.run("no")


class OddStr(str):
    def encode(self, *args, **kwargs):
        return self.plan.run(5)


class SubBytes(bytes):
    pass


class SubArray(bytearray):
    pass


EDGE_INTS = (0, 1, -1, 3, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63,
             -2 ** 63 - 1, 2 ** 64, 10 ** 30, True, False)
EDGE_FLOATS = (0.0, -0.0, 3.9, -3.9, 1e300, -1e300, math.inf, -math.inf, math.nan,
               2.0 ** 31, -2.0 ** 31 - 1, 5e-324)


def payload(r: Reader) -> bytes:
    n = r.byte()
    if n == 255:
        return b"L" * (r.byte() << 10)  # up to 255 KiB
    return r.take(n % 40)


def value(r: Reader, kind: str, call: Call):
    """An argument for a parameter of `kind`."""
    choice = r.byte() % 20
    if choice < 6:  # the plain value of the kind, most often
        if kind in "tr":
            return bytes(payload(r)) if choice < 4 else _array(r, call, bytearray)
        if kind == "i":
            return r.pick(EDGE_INTS)
        if kind == "d":
            return r.pick(EDGE_FLOATS + EDGE_INTS)
        if kind == "b":
            return r.pick((True, False, 0, 1, None, b"", b"x", [], [0], 2.5))
        return r.pick((lambda t, d: None, print, 42, None))
    if choice == 6:
        return SubBytes(payload(r))
    if choice == 7:
        return _array(r, call, SubArray)
    if choice == 8:
        s = payload(r).decode("latin-1")
        return s
    if choice == 9:
        s = OddStr(payload(r).decode("ascii", "replace"))
        s.plan = Plan(call, r.byte(), str.encode(s, "ascii", "replace") if r.byte() & 1 else b"x")
        return s
    if choice == 10:
        b = LyingBytes(payload(r))
        n = bytes.__len__(b)
        b.plan = Plan(call, r.byte(), r.pick((0, 1, n, n + 1, 2 ** 31, -1, 2 ** 63)))
        return b
    if choice == 11:
        b = _array(r, call, LyingArray)
        n = bytearray.__len__(b)
        b.plan = Plan(call, r.byte(), r.pick((0, 1, n, n + 1, 2 ** 31, -1)))
        return b
    if choice == 12:
        return Number(Plan(call, r.byte(), r.pick(EDGE_INTS)))
    if choice == 13:
        return Number(Plan(call, r.byte(), r.pick(EDGE_FLOATS)))
    if choice == 14:
        return Sized(Plan(call, r.byte(), r.pick((0, 3, -1, 2 ** 31))))
    if choice == 15:
        return r.pick((r.pick(EDGE_INTS), r.pick(EDGE_FLOATS)))
    if choice == 16:
        return r.pick((None, [], [1], {}, (), object(), memoryview(b"mv"), "", "x"))
    if choice == 17:
        return r.pick((b"", bytearray(), b"\x00", b"a\x00b"))
    if choice == 18:
        return "caf\u00e9" if r.byte() & 1 else "ascii"
    return r.pick((bytes(70000), bytearray(b"\xff" * 5000)))


def _array(r: Reader, call: Call, cls):
    ba = cls(payload(r))
    call.arrays.append(ba)
    return ba


# ---- the engine's side ------------------------------------------------------------------

class Events:
    """An event callable that does what the input says, while the outer call is in progress."""

    def __init__(self, call: Call, plan: bytes) -> None:
        self.call, self.plan, self.n = call, plan, 0

    def __call__(self, topic, data):
        assert type(topic) is str and type(data) is bytes, (topic, data)
        how = self.plan[self.n % len(self.plan)] if self.plan else 0
        self.n += 1
        if how % 7 == 6:
            raise HostileError("from the event callable")
        if how % 11 == 10 and self.call.outer != "qxi_stop":
            corebind.py_qxi_stop()
        self.call.disturb(how)


def script(r: Reader, row, call: Call) -> None:
    E.reset()
    status = r.pick((0, 0, 0, 17, -1))
    if row.result in ("int64",):
        status = r.pick((0, 2 ** 40, -2 ** 63))
    E.set_status(row.engine, status)
    E.set_number(row.engine, r.pick(EDGE_FLOATS))
    E.set_reply(row.engine, payload(r))
    E.set_text(row.engine, payload(r))
    n = r.byte() % 5
    if n:
        for i in range(n):
            kind = r.byte()
            if kind < 240:
                E.push_event(b"t%d" % i, payload(r))
            else:  # reported by the callback, never passed on
                E.push_event(*r.pick(((b"\xff\xfe", b"x"), (None, b"x"), (b"t", b"", -1))))
        E.deliver_during(row.engine)
        corebind.py_qxi_set_data_callback(Events(call, r.take(4)))
        E.clear_calls()
    call.outer = row.engine
    if row.engine == call.inner:
        call.inner = "qxi_now_plus"


# ---- one call -----------------------------------------------------------------------------

TEXTS = (bytes, bytearray, SubBytes, SubArray)


def expected_arg(kind: str, v, adapted: bool):
    """What the engine must have received for argument `v` of a call that succeeded, or ANY
    where its own code decides. Buffers are read after the call: whatever changed one
    before its conversion, or in place during the call, the engine read the same bytes;
    one the call held cannot have been resized."""
    if kind in "tr":
        if type(v) in TEXTS:
            data = bytes(v)
        elif type(v) is str and adapted:
            data = v.encode("ascii")
        else:
            return ANY
        return data if kind == "r" else data.split(b"\x00")[0]
    if kind in "idb" and type(v) in (int, bool, float):
        return {"i": int, "d": float, "b": bool}[kind](v)
    if kind == "b" and type(v) in (type(None), bytes, list, str):
        return bool(v)
    return ANY


class _Any:
    def __repr__(self) -> str:
        return "ANY"


ANY = _Any()


def check_result(row, result) -> None:
    form = row.result
    if form in ("none", "callback"):
        ok = result is None
    elif form == "status":
        ok = type(result) is int and -2 ** 31 <= result < 2 ** 31
    elif form == "pair":
        ok = (type(result) is tuple and len(result) == 2 and type(result[0]) is int
              and (type(result[1]) is bytes if result[0] == corebind.VAVE_OPERATE_SUCCESS
                   else result[1] is None))
    elif form == "text":
        ok = type(result) is bytes
    elif form == "servaddr":
        ok = result is None or type(result) is bytes
    elif form == "int64":
        ok = type(result) is int and -2 ** 63 <= result < 2 ** 63
    elif form == "double":
        ok = type(result) is float
    else:
        ok = False
    assert ok, "%s returned %r (%s expected)" % (row.name, result, form)


MISSING = object()


def module_globals(r: Reader):
    """Sometimes runs the call with IS_PY2 true, or VAVE_OPERATE_SUCCESS rebound or missing
    (the wrappers look both up at call time). Returns what to restore."""
    saved = corebind.IS_PY2, corebind.VAVE_OPERATE_SUCCESS
    how = r.byte()
    if how == 251:
        corebind.IS_PY2 = True
    elif how == 252:
        corebind.VAVE_OPERATE_SUCCESS = 17
    elif how == 253:
        del corebind.VAVE_OPERATE_SUCCESS
    return saved


def binding(r: Reader, row) -> None:
    call = Call(r)
    saved = module_globals(r)
    try:
        _binding(r, row, call)
    finally:
        corebind.IS_PY2, corebind.VAVE_OPERATE_SUCCESS = saved


def _binding(r: Reader, row, call: Call) -> None:
    params = row.params
    args = [value(r, k, call) for _, k in params]
    shape = r.byte()
    positional, keywords = list(args), {}
    if shape & 1 and params:  # a tail by keyword
        cut = r.byte() % len(params)
        positional = args[:cut]
        keywords = {n: a for (n, _), a in zip(params[cut:], args[cut:])}
    if shape & 6 == 2:  # one too many, or one missing
        positional.append(b"extra")
    elif shape & 6 == 4 and positional:
        positional.pop()
    elif shape & 6 == 6:
        keywords["no_such_parameter"] = 1
    script(r, row, call)
    fn = getattr(corebind, row.name)
    error = None
    try:
        result = fn(*positional, **keywords)
    except ALLOWED as exc:
        error = repr(exc)  # not the exception: its traceback would hold this frame
    finally:
        E.deliver_during(None)
    outer = [a for name, a in E.calls() if name == row.engine]
    if error is not None:
        # Only the result's look-up of a missing VAVE_OPERATE_SUCCESS fails after the engine.
        after = error.startswith("NameError") and not hasattr(corebind, "VAVE_OPERATE_SUCCESS")
        assert not outer or after and len(outer) == 1, "%s reached the engine, then raised %s" % (
            row.name, error)
        return
    if corebind.IS_PY2:
        return  # str passes through unconverted: the arguments are not predictable here
    assert len(outer) == 1, "%s reached the engine %d times" % (row.name, len(outer))
    check_result(row, result)
    want = [expected_arg(k, a, row.adapted) for (_, k), a in zip(params, args)]
    order = ENGINE_ORDER.get(row.name)
    if order:
        want = [want[i] for i in order]
    got = list(outer[0])
    assert len(got) == len(want), (row.name, got, want)
    for g, w, in zip(got, want):
        if w is ANY:
            continue
        if isinstance(w, float):  # the call log writes whole doubles as integers
            same = math.isnan(w) and math.isnan(g) or g == w
        else:
            same = g == w and type(g) is type(w)
        assert same, "%s: engine got %r, caller passed %r" % (row.name, got, want)


# ---- record classes -----------------------------------------------------------------------

class Spy:
    """A mapping that records what the record asks of it, and may misbehave while asked."""

    def __init__(self, call: Call, plan: int, record=None) -> None:
        self.call, self.plan, self.store, self.record = call, plan, {}, record
        self.returned = None

    def _hostile(self):
        mode = self.plan % 6
        self.plan //= 6
        if mode == 0:
            raise HostileError("from the mapping")
        if mode == 1 and self.record is not None:
            self.record.data = {}  # drops what may be the last reference to this mapping
        if mode == 2:
            gc.collect()

    def get(self, key):
        self._hostile()
        self.returned = self.store.get(key, key)
        return self.returned

    def __setitem__(self, key, value):
        self._hostile()
        self.store[key] = value

    def __contains__(self, key):
        self._hostile()
        return key in self.store

    def __str__(self):
        self._hostile()
        return "spy"

    def __repr__(self):
        self._hostile()
        return "<spy>"


class SubTick(corebind.TickLikeDict2):
    __slots__ = ()


class SubBar(corebind.BarLikeDict2):
    pass  # has an instance dict


RECORD_TYPES = CLASSES + (SubTick, SubBar)
FIELDS = tuple(sorted({n for c in CLASSES for n, v in vars(c).items() if isinstance(v, property)}))
NAMES = FIELDS + ("data", "keys", "__str__", "other", "", "get")


def record_op(r: Reader) -> None:
    call = Call(r)
    cls = r.pick(RECORD_TYPES)
    mapping_kind = r.byte() % 4
    if mapping_kind == 0:
        m = {n: r.byte() for n in NAMES[:r.byte() % len(NAMES)]}
    elif mapping_kind == 1:
        m = r.pick(([], 5, None, "text"))
    else:
        m = Spy(call, r.byte() * 256 + r.byte())
    rec = cls(m) if r.byte() & 1 else cls(data=m)
    if isinstance(m, Spy) and r.byte() & 1:
        m.record = rec
    name = r.pick(NAMES)
    val = r.pick((1, None, "v", {}, rec))
    op = r.byte() % 18
    if op >= 16:
        return reaching_itself(r, rec, name, op == 17)
    try:
        if op == 0:
            got = getattr(rec, name)
            if isinstance(m, dict) and name != "data" and not hasattr(type(rec), name):
                assert got is m.get(name), "%s.%s gave %r" % (cls.__name__, name, got)
        elif op == 1:
            got = rec[name]
            if isinstance(m, dict):
                assert got is m.get(name), "%s[%r] gave %r" % (cls.__name__, name, got)
        elif op == 2:
            setattr(rec, name, val)
            if isinstance(m, dict) and name != "data":
                assert m[name] is val and rec.data is m
        elif op == 3:
            rec[name] = val
        elif op == 4:
            object.__setattr__(rec, name, val)
        elif op == 5:
            object.__delattr__(rec, name)
        elif op == 6:
            target = r.pick((int, rec, object(), cls, m, CLASSES[0]({})))
            before = dict(vars(int))
            cls.__setattr__(target, name, val)
            assert dict(vars(int)) == before, "a built-in type was changed"
        elif op == 7:
            s = r.pick((str, repr))(rec)
            assert type(s) is str
        elif op == 8:
            if hasattr(cls, "__contains__"):
                assert type(name in rec) is bool
        elif op == 9:
            prop = type(rec).__dict__.get(name) or getattr(type(rec), name, None)
            if isinstance(prop, property):
                prop.fget(rec)
                if prop.fset:
                    prop.fset(rec, val)
        elif op == 10:
            del rec[name]
        elif op == 11:  # a deep chain: freed through the interpreter's postponed deallocation
            depth = 50 + r.byte() * 8
            prev = None
            for _ in range(depth):
                t = cls({})
                t.prev = prev
                prev = t
            del prev, t
        elif op == 12:
            prev = None
            for _ in range(50 + r.byte()):
                prev = corebind.ObjectLikeDict2({"x": prev})
            del prev
        elif op == 13:
            cls.__init__(rec, r.pick(({}, m, None)))
        elif op == 14:
            cls.__getattr__(rec, name)
        else:
            cls.__setattr__(rec, "data", val)
            assert rec.data is val
    except RECORD_ALLOWED:
        pass
    if isinstance(m, Spy):
        m.record = None  # no cycle left behind


# Operations on a record, and whether each must reach its mapping (the others may be
# answered by ordinary lookup, or refused, before they get there).
THROUGH_THE_MAPPING = (
    (lambda rec, name: rec[name], True),
    (lambda rec, name: rec.__setitem__(name, 1), True),
    (lambda rec, name: str(rec), True),
    (lambda rec, name: repr(rec), True),
    (lambda rec, name: type(rec).__getattr__(rec, name), True),
    (lambda rec, name: getattr(rec, name), False),
    (lambda rec, name: setattr(rec, name, 1), False),
    (lambda rec, name: name in rec, False),
    (lambda rec, name: [p.fget(rec) for p in vars(type(rec).__mro__[-2]).values()
                        if isinstance(p, property)][:1], False),
)


# Past the recursion limit of Python code, and past the interpreter's limit for C code
# (from 3.12 on a separate one: 1,500 on 3.12, 10,000 on 3.13; from 3.14 on the C stack's
# own size, which a chain of 30,000 records may not reach).
DEEP = ((5000, 20000) if sys.version_info < (3, 13) else
        (20000, 30000) if sys.version_info < (3, 14) else (100000, 150000))


def reaching_itself(r: Reader, rec, name: str, deep: bool) -> None:
    """A record that wraps itself (directly, or through other records or a mapping that
    forwards to one), or a chain of records deeper than the recursion limit: an operation
    that goes through the mapping raises RecursionError, never overflows the C stack."""
    if deep:
        depth = r.pick(DEEP)
        kinds = (r.pick(RECORD_TYPES), r.pick(RECORD_TYPES))
        inner = {name: 1}
        for i in range(depth):
            inner = kinds[i & 1](inner)
        rec.data = inner
        del inner
    else:
        links = [rec] + [r.pick(RECORD_TYPES)({}) for _ in range(r.byte() % 3)]
        for here, there in zip(links, links[1:] + links[:1]):
            here.data = Forward(there) if r.byte() & 1 else there
    op, reaches = r.pick(THROUGH_THE_MAPPING)
    try:
        op(rec, name)
        assert not reaches, "a record that reaches itself answered"
    except RecursionError:
        pass
    except RECORD_ALLOWED as e:  # refused before the mapping (no __contains__, say)
        assert not reaches, "a record that reaches itself raised %r" % e
    finally:
        links = None
        rec.data = None  # no cycle left behind


class Forward:
    """A mapping that forwards every operation to another object (a record, here)."""

    def __init__(self, target) -> None:
        self.target = target

    def get(self, key):
        return self.target.get(key)  # a record's fallback: its mapping's "get"

    def __setitem__(self, key, value):
        self.target[key] = value

    def __contains__(self, key):
        return key in self.target

    def __str__(self):
        return str(self.target)

    def __repr__(self):
        return repr(self.target)


# ---- module functions ---------------------------------------------------------------------

class Status:
    """A status whose comparison runs code of its own."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan

    def __eq__(self, other):
        return self.plan.run(NotImplemented)

    def __ne__(self, other):
        return self.plan.run(NotImplemented)


def utility_op(r: Reader) -> None:
    call = Call(r)
    op = r.byte() % 5
    status = r.pick((0, 1, -1, 2 ** 40, None, "0", 1.5, Status(Plan(call, r.byte(), True))))
    E.reset()
    E.set_text("qxi_strerror", r.pick((b"err", b"\xff\xfe", b"")))
    try:
        if op == 0:
            assert type(corebind.is_windows()) is bool and type(corebind.is_linux()) is bool
        elif op == 1:
            corebind.c_status_ok(status)
        elif op == 2:
            name = r.pick(("", "fn", b"fn", None, 0))
            corebind.c_status_fail(status, name) if r.byte() & 1 else \
                corebind.c_status_fail(status=status, cfunname=name)
        else:
            target = r.pick((corebind.py_qxi_log, corebind.qxi_now, len, corebind.py_qxi_subscribe,
                             "abc".upper, dict.fromkeys, int.bit_length))
            fn = corebind.adapt_to_python3(target)
            if r.byte() & 1:
                fn = corebind.adapt_to_python3(fn)
            if r.byte() & 1:
                # A wrapper shows its target's signature as the caller sees it.
                try:
                    want = str(inspect.signature(target))
                except ValueError:
                    want = "(*args, **kwargs)"
                assert str(inspect.signature(fn)) == want, (target, want)
            args = [value(r, r.pick("trib"), call) for _ in range(r.byte() % 4)]
            fn(*args)
    except ALLOWED:
        pass


# Functions of the half-built module, taken without looking names up in its namespace (the
# key that made it fail is still there).
HALF_BUILT_FUNCTIONS = [v for v in vars(HALF_BUILT).values()
                        if callable(v) and not isinstance(v, type)] if HALF_BUILT else []


def half_built_op(r: Reader) -> None:
    """Any function of a module whose initialisation failed raises RuntimeError (or the
    interpreter's own TypeError for a wrong argument count), whatever it is given."""
    if not HALF_BUILT_FUNCTIONS:
        return
    call = Call(r)
    fn = r.pick(HALF_BUILT_FUNCTIONS)
    args = [value(r, r.pick("tribdc"), call) for _ in range(r.byte() % 4)]
    try:
        fn(*args)
    except RuntimeError as e:
        assert str(e).startswith("init corebind failed"), e
    except TypeError as e:
        assert "argument" in str(e), e
    else:
        raise AssertionError("%r of a module whose set-up failed returned" % fn)


class Fresh:
    """A value that only the namespace holds."""

    def __eq__(self, other):
        return "fresh"

    __ne__ = __eq__


def watcher_op(r: Reader) -> None:
    """Globals read while the dict watcher on the module's namespace is removed: never a
    value the namespace has let go of. Put back afterwards, and a change made so that the
    cache cannot hold on to what changed meanwhile."""
    if OUR_WATCHER is None:
        return
    ns = vars(corebind)
    removed = []
    for wid in range(8):
        try:
            _testcapi.unwatch_dict(wid, ns)
            removed.append(wid)
        except ValueError:  # no such watcher
            pass
    saved = corebind.VAVE_OPERATE_SUCCESS, corebind.IS_PY2
    E.reset()
    try:
        for _ in range(1 + r.byte() % 4):
            how = r.byte() % 4
            if how == 0:
                corebind.VAVE_OPERATE_SUCCESS = r.pick((Fresh(), 0, 17, None))
            elif how == 1:
                corebind.IS_PY2 = r.pick((Fresh(), False, True, 0))
            elif how == 2:
                gc.collect()
                junk = [Fresh() for _ in range(1000)]  # reuses what was freed
                del junk
            else:
                try:  # what the call answers depends on what the cache saw
                    r.pick((lambda: corebind.c_status_ok(0),
                            lambda: corebind.py_qxi_get_parameters(b"x"),
                            lambda: corebind.py_qxi_set_token("t")))()
                except ALLOWED:
                    pass
    finally:
        for wid in removed:
            _testcapi.watch_dict(wid, ns)
        corebind.VAVE_OPERATE_SUCCESS = corebind.IS_PY2 = Fresh()
        seen = corebind.c_status_ok(0)
        corebind.VAVE_OPERATE_SUCCESS, corebind.IS_PY2 = saved
        E.reset()
    assert seen == "fresh", "a change made after the watcher came back was not seen"


# ---- Python code at the module's reads of its globals --------------------------------------

class Success(int):
    """A success value whose comparison may run code; only the namespace holds it."""

    plan = Plan(None, 4, NotImplemented)

    def __eq__(self, other):
        return self.plan.run(NotImplemented)

    __ne__ = __eq__
    __hash__ = int.__hash__


class Truth:
    """IS_PY2: false, after its plan ran."""

    def __init__(self, plan: Plan) -> None:
        self.plan = plan

    def __bool__(self):
        self.plan.run(False)
        return False


class Collides:
    """A namespace key of the same hash as `name`, placed ahead of it: every lookup of the
    name compares with it first, and the first `armed` comparisons run `action`."""

    def __init__(self, name: str, action, armed: int) -> None:
        self.name, self.action, self.armed = name, action, armed

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed > 0:
            self.armed -= 1
            self.action()
        return False


class NsCall(Call):
    """A Call whose hostile code also acts on the module's globals and the engine."""

    def __init__(self, r: Reader, name: str) -> None:
        super().__init__(r)
        self.name = name
        self.pushed = set()  # the events queued, as the callable must receive them
        self.received = set()
        self.bad = []  # events that arrived otherwise (the engine swallows the callable's errors)

    def push(self, topic: bytes, data: bytes) -> None:
        E.push_event(topic, data)
        self.pushed.add((topic.decode(), data))

    def act(self, how: int) -> None:
        how %= 5
        if how == 0 or self.busy:
            return
        self.busy = True
        try:
            self._act(how)
        finally:
            self.busy = False

    def _act(self, how: int) -> None:
        if how == 1:  # rebinds the global the call is reading
            setattr(corebind, self.name, FRESH[self.name]())
        elif how == 2:  # reads it again
            READERS[self.name](self)
        elif how == 3:  # runs the engine: its queue is drained, new events delivered
            self.push(b"inner-%04d" % len(self.pushed), b"I" * 64)
            corebind.qxi_poll()
        else:
            raise HostileError("from a namespace read")


class NsPlan(Plan):
    def run(self, wrong):
        if self.code % 4 == 0:
            return wrong
        self.call.act(self.code // 4)
        return wrong


def _deliver(call: NsCall) -> None:
    for i in range(2):
        call.push(b"event-%04d" % len(call.pushed), bytes([0x41 + i]) * 64)
    corebind.qxi_poll()


class Checked:
    """The event callable: every event arrives as it was queued."""

    def __init__(self, call: NsCall) -> None:
        self.call = call

    def __call__(self, topic, data):
        event = (topic, data)
        if event not in self.call.pushed or event in self.call.received:
            self.call.bad.append("event arrived as %r, %r" % (topic, data[:16]))
        self.call.received.add(event)


# How each global is read, and what replaces it when hostile code rebinds it.
READERS = {
    "VAVE_OPERATE_SUCCESS": lambda c: c.r.pick((
        lambda: corebind.c_status_ok(c.r.pick((0, 17, Status(NsPlan(c, c.r.byte(), True))))),
        lambda: corebind.c_status_fail(c.r.pick((0, 17, Status(NsPlan(c, c.r.byte(), True))))),
        lambda: corebind.py_qxi_get_parameters(b"x"),
        lambda: corebind.py_qxi_get_serv_addr(b"x")))(),
    "IS_PY2": lambda c: c.r.pick((lambda: corebind.py_qxi_set_token("t"), lambda: _deliver(c)))(),
    "f": _deliver,
    "py_qxi_strerror": lambda c: corebind.c_status_fail(17),
    "qxsdklogger": lambda c: corebind.c_status_fail(17),
    "platform": lambda c: corebind.is_linux(),
}
_strerror, _uname = corebind.py_qxi_strerror, corebind.platform.uname
FRESH = {  # a new value only the namespace will hold
    "VAVE_OPERATE_SUCCESS": lambda: Success(0),
    "IS_PY2": lambda: Truth(Plan(None, 4, None)),
    "f": lambda: (lambda t, d: None),
    "py_qxi_strerror": lambda: (lambda status: _strerror(status)),
    "qxsdklogger": lambda: types.SimpleNamespace(debug=lambda message: None),
    "platform": lambda: types.SimpleNamespace(uname=_uname),
}
NS_NAMES = tuple(READERS)
NS_ALLOWED = ALLOWED + (RecursionError,)


class Probe:
    """Hangs on a value: alive as long as the value is."""


def namespace_op(r: Reader) -> None:
    """A global bound to a value only the namespace holds, read while Python code runs at
    the read: the value's comparison or truth test, or a key of the same hash ahead of its
    name. Events arrive as queued, and the value goes once the namespace lets go of it."""
    name = r.pick(NS_NAMES)
    call = NsCall(r, name)
    ns = vars(corebind)
    saved = {n: ns[n] for n in NS_NAMES if n in ns}
    E.reset()
    E.one_buffer(r.byte() & 1)
    corebind.py_qxi_set_data_callback(Checked(call))
    if name == "VAVE_OPERATE_SUCCESS":
        value = Success(r.pick((0, 17)))
        value.plan = NsPlan(call, r.byte(), None)
    elif name == "IS_PY2":
        value = Truth(NsPlan(call, r.byte(), None))
    elif name == "f":
        value = Checked(call)
    else:
        value = FRESH[name]()
    value.probe = probe = Probe()
    alive = weakref.ref(probe)
    setattr(corebind, name, value)
    key = None
    if r.byte() & 1:
        del ns[name]
        key = Collides(name, lambda: call.act(r.byte()), 0)
        ns[key] = None
        ns[name] = value
        key.armed = 1 + r.byte() % 3
    del value, probe  # the namespace holds the value alone
    try:
        for _ in range(1 + r.byte() % 3):
            READERS[name](call)
    except NS_ALLOWED:
        pass
    finally:
        if key is not None:
            key.armed = 0
            del ns[key]
        for n in NS_NAMES:
            if n in saved:
                setattr(corebind, n, saved[n])
            else:
                ns.pop(n, None)
        bad, key, call = call.bad, None, None
        E.reset()
        sys.last_type = sys.last_value = sys.last_traceback = sys.last_exc = None
    assert not bad, bad
    # The namespace let go of the value, and so must every cache of it.
    if alive() is not None:
        gc.collect()
    assert alive() is None, "%s: its value outlived the namespace's reference" % name


# ---- entry --------------------------------------------------------------------------------

OPERATIONS = len(ROWS) + 5
BASELINE = None


def _counts(thorough: bool):
    if thorough:
        gc.collect()
        # The type cache holds references to the classes; 3.13 renamed the call that clears it.
        (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
    return [sys.getrefcount(c) for c in RECORD_TYPES]


def _quiet(*args) -> None:
    """Errors of the event callable are reported through these hooks: not printed here."""


def one_input(data: bytes) -> None:
    global BASELINE
    if BASELINE is None:
        sys.excepthook = sys.unraisablehook = _quiet
        BASELINE = _counts(True)
    try:
        _one(data)
    except BaseException:
        sys.excepthook = sys.__excepthook__  # the driver prints the broken contract
        raise


def _one(data: bytes) -> None:
    r = Reader(data)
    op = r.byte() % OPERATIONS
    sink = lambda t, d: None  # noqa: E731
    try:
        if op < len(ROWS):
            binding(r, ROWS[op])
        elif op == len(ROWS):
            record_op(r)
        elif op == len(ROWS) + 1:
            utility_op(r)
        elif op == len(ROWS) + 2:
            half_built_op(r)
        elif op == len(ROWS) + 3:
            watcher_op(r)
        else:
            namespace_op(r)
    finally:
        corebind.py_qxi_set_data_callback(sink)
        E.reset()
        sys.last_type = sys.last_value = sys.last_traceback = None
    # What the input made is gone by now, save cycles: a full collection only when the
    # cheap look finds a difference.
    gc.collect(0)
    now = _counts(False)
    if now != BASELINE:
        now = _counts(True)
    assert now == BASELINE, "record class reference counts %r, were %r" % (now, BASELINE)
