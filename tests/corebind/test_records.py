"""Record classes: attribute and subscript access to a shared mapping."""
import copy
import gc
import subprocess
import sys
import inspect
import pathlib
import pickle
import traceback
import weakref

import pytest

import corebind
from corebind import BarLikeDict2, ObjectLikeDict2, QuoteItemLikeDict2, TickLikeDict2

FIELDS = {
    QuoteItemLikeDict2: ["bid_p", "bid_v", "ask_p", "ask_v"],
    TickLikeDict2: ["quotes", "symbol", "created_at", "price", "open", "high", "low",
                    "cum_volume", "cum_amount", "cum_position", "last_amount", "last_volume",
                    "trade_type", "receive_local_time"],
    BarLikeDict2: ["symbol", "eob", "bob", "open", "close", "high", "low", "volume", "amount",
                   "pre_close", "position", "frequency", "receive_local_time"],
    ObjectLikeDict2: [],
}
CLASSES = list(FIELDS)
NO_CONTAINS = [QuoteItemLikeDict2, TickLikeDict2, ObjectLikeDict2]

SIGNATURES = {
    "__init__": "(self, data)",
    "__getitem__": "(self, item)",
    "__setitem__": "(self, item, value)",
    "__getattr__": "(self, item)",
    "__setattr__": "(self, item, value)",
    "__str__": "(self)",
    "__repr__": "(self)",
    "__contains__": "(self, key)",
}


class LoggingMapping:
    """A mapping-like object offering only what the records use, recording each call."""

    def __init__(self, **entries):
        self.entries = dict(entries)
        self.calls = []

    def get(self, key):
        self.calls.append(("get", key))
        return self.entries.get(key)

    def __setitem__(self, key, value):
        self.calls.append(("set", key, value))
        self.entries[key] = value

    def __contains__(self, key):
        self.calls.append(("in", key))
        return key in self.entries

    def __str__(self):
        return "S"

    def __repr__(self):
        return "R"


def test_classes_are_module_attributes_in_creation_order():
    names = [n for n in vars(corebind) if n.endswith("LikeDict2")]
    assert names == ["QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2", "ObjectLikeDict2"]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_shape(cls):
    ns = vars(cls)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert ns["__slots__"] == ["data"]
    assert cls.__module__ == "corebind" and cls.__qualname__ == cls.__name__
    assert [n for n, v in ns.items() if isinstance(v, property)] == FIELDS[cls]
    assert [n for n in SIGNATURES if n in ns] == [
        n for n in SIGNATURES if n != "__contains__" or cls is BarLikeDict2]
    # One slot and nothing else: no instance dict, no weak references.
    assert "__dict__" not in ns and "__weakref__" not in ns
    r = cls({})
    assert r.__dict__ is None  # not an attribute: the fallback reads the mapping
    with pytest.raises(TypeError):
        weakref.ref(r)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_methods_and_property_functions_look_like_functions_of_the_class(cls):
    for name, sig in SIGNATURES.items():
        if name in vars(cls):
            fn = getattr(cls, name)
            assert (fn.__qualname__, fn.__module__, fn.__doc__) == (
                "%s.%s" % (cls.__name__, name), "corebind", None)
            assert str(inspect.signature(fn)) == sig
    for field in FIELDS[cls]:
        prop = vars(cls)[field]
        assert type(prop) is property and prop.fdel is None
        assert prop.fget.__qualname__ == "%s.%s" % (cls.__name__, field)
        assert str(inspect.signature(prop.fget)) == "(self)"
        if cls is QuoteItemLikeDict2:
            assert prop.fset is None
        else:
            assert prop.fset.__qualname__ == prop.fget.__qualname__
            assert str(inspect.signature(prop.fset)) == "(self, value)"


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_empty_mapping_reads_none_everywhere(cls):
    r = cls({})
    assert [getattr(r, f) for f in FIELDS[cls]] == [None] * len(FIELDS[cls])
    assert (r["price"], r[0], r[None], r.anything, r.keys) == (None,) * 5
    assert hasattr(r, "no_such_name")
    with pytest.raises(TypeError):
        r.keys()  # mapping methods are not forwarded: None is not callable


def test_reads_return_the_stored_objects():
    levels = [{"bid_p": 1.5}]
    t = TickLikeDict2({"quotes": levels, "price": 10.5})
    assert t.quotes is levels and t["quotes"] is levels
    assert (t.price, t["price"]) == (10.5, 10.5)

    q = QuoteItemLikeDict2(levels[0])
    assert (q["bid_p"], q.bid_p, q["ask_p"], q.ask_p) == (1.5, 1.5, None, None)

    o = ObjectLikeDict2({1: "one"})
    assert (o[1], o[2]) == ("one", None)
    with pytest.raises(TypeError, match="unhashable"):
        o[[1]]
    with pytest.raises(TypeError, match="unhashable"):
        o[[1]] = 2


def test_writes_land_in_the_shared_dict():
    d = {}
    t = TickLikeDict2(d)
    t.price = 5
    t.other = "x"
    t["sub"] = 1
    t.__str__ = "stored"
    TickLikeDict2.price.fset(t, 6)
    assert d == {"price": 6, "other": "x", "sub": 1, "__str__": "stored"}
    # Ordinary lookup wins on reads; only subscript sees the stored entry.
    assert t.__str__() == str(d) and t["__str__"] == "stored"
    d["late"] = 7
    assert t.late == 7

    q = QuoteItemLikeDict2({})
    q.bid_p = 2  # no setter, still stored
    assert q.data == {"bid_p": 2}


def test_data_names_the_slot_for_attributes_and_the_entry_for_subscripts():
    first, second = {"a": 1}, {"a": 2}
    t = TickLikeDict2(data=first)
    assert t.data is first
    t.data = second
    assert (t.data, t.a) == (second, 2)
    assert first == {"a": 1} and "data" not in second
    t["data"] = "entry"
    assert t["data"] == "entry" and t.data is second


def test_str_and_repr_are_the_mappings():
    d = {"price": 1.0, "symbol": "SHSE.600000"}
    t = TickLikeDict2(d)
    assert (str(t), repr(t)) == (str(d), repr(d))
    assert (str(ObjectLikeDict2(LoggingMapping())), repr(ObjectLikeDict2(LoggingMapping()))) == (
        "S", "R")


def test_bar_membership_tests_presence():
    b = BarLikeDict2({"close": None})
    assert "close" in b and "open" not in b
    assert BarLikeDict2.__contains__(b, key="close") is True


@pytest.mark.parametrize("cls", NO_CONTAINS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("op", [len, iter, list, lambda r: "price" in r],
                         ids=["len", "iter", "list", "in"])
def test_protocols_not_offered_raise_at_once(cls, op):
    with pytest.raises(TypeError):
        op(cls({}))


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_no_deletion(cls):
    d = {"price": 1, "other": 2}
    r = cls(d)
    with pytest.raises(TypeError):
        del r["price"]
    with pytest.raises(AttributeError):
        del r.other
    assert d == {"price": 1, "other": 2}
    with pytest.raises(TypeError):
        iter(BarLikeDict2(d))


def test_property_deletion_raises_attribute_error():
    t = TickLikeDict2({"price": 1})
    with pytest.raises(AttributeError):
        del t.price
    assert t.data == {"price": 1}


t0 = TickLikeDict2({})


@pytest.mark.parametrize("call, message", [
    (lambda: TickLikeDict2(), r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"),
    (lambda: TickLikeDict2({}, {}), r"^__init__\(\) takes exactly 2 positional arguments \(3 given\)$"),
    (lambda: TickLikeDict2({}, data={}), r"^__init__\(\) got multiple values for keyword argument 'data'$"),
    (lambda: TickLikeDict2(data={}, extra=1), r"^__init__\(\) got an unexpected keyword argument 'extra'$"),
    (lambda: TickLikeDict2({}, **{1: 2}), r"^__init__\(\) keywords must be strings$"),
    (lambda: t0.__setitem__("a"), r"^__setitem__\(\) takes exactly 3 positional arguments \(2 given\)$"),
    (lambda: t0.__getattr__(item="a", key="b"), r"^__getattr__\(\) got an unexpected keyword argument 'key'$"),
    (lambda: TickLikeDict2.__getitem__(t0, "a", self=t0), r"^__getitem__\(\) got multiple values for keyword argument 'self'$"),
    (lambda: TickLikeDict2.price.fset(t0), r"^price\(\) takes exactly 2 positional arguments \(1 given\)$"),
    (lambda: TickLikeDict2.price.fset(t0, 1, value=2), r"^price\(\) got multiple values for keyword argument 'value'$"),
    (lambda: TickLikeDict2.price.fget(), r"price"),
    (lambda: TickLikeDict2.price.fget(self=t0), r"price"),
    (lambda: t0.__str__(1), r"__str__"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_parameters_accept_keywords():
    t = TickLikeDict2(data={})
    t.__setitem__(item="a", value=1)
    t.__setattr__(item="b", value=2)
    TickLikeDict2.price.fset(self=t, value=3)
    assert t.data == {"a": 1, "b": 2, "price": 3}
    assert TickLikeDict2.__getitem__(self=t, item="a") == 1
    assert t.__getattr__(item="b") == 2
    t.__setattr__(item="data", value={"c": 4})
    assert t.data == {"c": 4}
    t.__init__(data={"d": 5})
    assert t.d == 5


def test_other_mappings_see_only_get_item_assignment_and_membership():
    m = LoggingMapping(price=1.0)
    b = BarLikeDict2(m)
    assert (b.close, b["price"], b.other, "price" in b) == (None, 1.0, None, True)
    b.close = 2.0
    b["x"] = 3
    assert m.calls == [("get", "close"), ("get", "price"), ("get", "other"), ("in", "price"),
                       ("set", "close", 2.0), ("set", "x", 3)]


def test_wrapping_an_object_without_get_fails_at_first_read():
    t = TickLikeDict2([])
    with pytest.raises(AttributeError, match="get"):
        t.price
    with pytest.raises(AttributeError, match="get"):
        t["price"]


def test_attribute_error_inside_property_getter_falls_back_to_get():
    class FlakyMapping:
        def __init__(self):
            self.calls = 0

        def get(self, key):
            self.calls += 1
            if self.calls == 1:
                raise AttributeError("first read fails")
            return (key, self.calls)

    t = TickLikeDict2(FlakyMapping())
    assert t.price == ("price", 2)


class Failing(dict):
    """A dict whose reads and membership test fail with a marker error."""

    def get(self, key):
        raise LookupError("get")

    def __contains__(self, key):
        raise LookupError("contains")


@pytest.mark.parametrize("op, entry", [
    (lambda: BarLikeDict2(Failing()).__contains__("k"), "corebind.BarLikeDict2.__contains__"),
    (lambda: "k" in BarLikeDict2(Failing()), "corebind.BarLikeDict2.__contains__"),
    (lambda: TickLikeDict2(Failing())["k"], "corebind.TickLikeDict2.__getitem__"),
    (lambda: TickLikeDict2(Failing()).other, "corebind.TickLikeDict2.__getattr__"),
    (lambda: TickLikeDict2(Failing()).price, "corebind.TickLikeDict2.price"),
    (lambda: TickLikeDict2(), "corebind.TickLikeDict2.__init__"),
])
def test_errors_name_the_method_in_the_traceback(op, entry):
    with pytest.raises(Exception) as info:
        op()
    assert entry in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]


def test_subclass_keeps_the_rules():
    class Sub(TickLikeDict2):
        def __init__(self, data):
            super().__init__(data)

        def extra(self):
            return "extra"

    s = Sub({"price": 1})
    s.other = 2
    assert (s.price, s.other, s.missing, s.extra()) == (1, 2, None, "extra")
    assert s.data == {"price": 1, "other": 2}


def test_empty_slot_reads_raise_attribute_error():
    r = TickLikeDict2.__new__(TickLikeDict2)
    for read in (lambda: r.price, lambda: r.other, lambda: r["k"], lambda: str(r)):
        with pytest.raises(AttributeError, match="data"):
            read()
    r.data = {"k": 1}
    assert r["k"] == 1


def test_cycle_through_the_mapping_is_collected():
    class D(dict):
        pass

    d = D()
    r = TickLikeDict2(d)
    d["self"] = r
    alive = weakref.ref(d)
    del d, r
    gc.collect()
    assert alive() is None


class SubTick(TickLikeDict2):
    pass


DEEP_CHAINS = r"""
import sys
import corebind as cb

class SubTick(cb.TickLikeDict2):
    pass

def by_attribute(cls, prev):
    r = cls({})
    r.prev = prev
    return r

def by_constructor(cls, prev):
    return cls({"x": prev})

classes = [cb.QuoteItemLikeDict2, cb.TickLikeDict2, cb.BarLikeDict2, cb.ObjectLikeDict2, SubTick]
for cls in classes:
    for link in (by_attribute, by_constructor):
        counts = []
        for _ in range(3):
            prev = None
            for _ in range(1000):
                prev = link(cls, prev)
            del prev
            counts.append(sys.getrefcount(cls))
        print(cls.__name__, link.__name__, counts)
        assert len(set(counts)) == 1, (cls.__name__, link.__name__, counts)
print("done")
"""


def test_deep_chains_release_the_class_once_per_instance():
    # Deallocation of deep chains is postponed by the interpreter; each instance must drop
    # its class exactly once however its deallocation runs.
    r = subprocess.run([sys.executable, "-c", DEEP_CHAINS], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.endswith("done\n"), r.stdout + r.stderr


@pytest.mark.parametrize("target, error", [
    (int, TypeError),                    # object.__setattr__ refuses types
    (type("Plain", (), {})(), None),     # anything else gets the base object's assignment
    (TickLikeDict2({}), None),
], ids=["type", "plain-object", "record"])
def test_explicit_setattr_of_data_is_the_base_objects(target, error):
    d = {"k": 1}
    if error:
        with pytest.raises(error):
            TickLikeDict2.__setattr__(target, "data", d)
        assert "data" not in vars(target)
    else:
        TickLikeDict2.__setattr__(target, "data", d)
        assert target.data is d and d == {"k": 1}


def test_object_setattr_and_delattr_follow_the_class():
    first, second = {"price": 1}, {}
    t = TickLikeDict2(first)
    object.__setattr__(t, "price", 5)  # through the property's setter
    assert first == {"price": 5}
    object.__setattr__(t, "data", second)  # rebinds the slot
    assert t.data is second and first == {"price": 5} and second == {}

    failing = [
        (lambda: object.__setattr__(QuoteItemLikeDict2(first), "bid_p", 1), "no setter"),
        (lambda: object.__delattr__(t, "price"), "no deleter"),
        (lambda: object.__setattr__(t, "other", 1), "no such attribute"),
    ]
    for op, why in failing:
        with pytest.raises(AttributeError):
            op()
    assert first == {"price": 5} and second == {}

    s = SubTick({})
    object.__setattr__(s, "other", 1)  # the subclass has an instance dict
    assert (s.other, s.data, vars(s)) == (1, {}, {"other": 1})


class CollidingKey:
    """Hashes like "price"; comparing it against a key runs `action` once."""

    def __init__(self):
        self.action = None

    def __hash__(self):
        return hash("price")

    def __eq__(self, other):
        action, self.action = self.action, None
        if action:
            action()
        return False


class GetOverride(dict):
    def get(self, key):
        return ("get", key)


class GetRaisesAttributeError(dict):
    def get(self, key):
        raise AttributeError(key)


def plain_read(r, name):
    """Attribute read as the interpreter would do it for a class statement's class."""
    try:
        return object.__getattribute__(r, name)
    except AttributeError:
        return type(r).__getattr__(r, name)


@pytest.mark.parametrize("make", [
    lambda: TickLikeDict2({"price": 1, "other": 2, "keys": 3}),
    lambda: TickLikeDict2(GetOverride()),
    lambda: TickLikeDict2(GetRaisesAttributeError()),
    lambda: BarLikeDict2(LoggingMapping(close=4)),
    lambda: SubTick({"price": 6}),
], ids=["dict", "get-override", "get-attribute-error", "other-mapping", "subclass"])
def test_attribute_read_matches_the_plain_lookup(make):
    r = make()
    for name in ["price", "close", "quotes", "other", "keys", "data", "__class__", "__str__",
                 "__dict__", "missing"]:
        outcomes = []
        for read in (plain_read, getattr):
            try:
                outcomes.append(read(r, name))
            except Exception as e:  # the read's own error must match too
                outcomes.append(type(e))
        assert outcomes[0] == outcomes[1], name


def test_attribute_read_follows_changes_to_the_class():
    t = TickLikeDict2({"price": 1, "extra": 2})
    prop = vars(TickLikeDict2)["price"]
    fget = prop.fget
    TickLikeDict2.extra = "class attribute"
    try:
        assert (t.extra, t["extra"]) == ("class attribute", 2)
    finally:
        del TickLikeDict2.extra
    assert t.extra == 2

    TickLikeDict2.price = property(lambda self: "replaced")
    try:
        assert t.price == "replaced"
    finally:
        TickLikeDict2.price = prop
    prop.__init__(lambda self: "re-initialised", prop.fset)
    try:
        assert t.price == "re-initialised"
    finally:
        prop.__init__(fget, prop.fset)
    assert t.price == 1


def test_attribute_read_survives_the_mapping_changing_during_the_lookup():
    key = CollidingKey()
    d = {key: "colliding", "price": 7}
    t = TickLikeDict2(d)

    def rebind():
        t.data = {"price": "new"}
    del d
    key.action = rebind
    assert t.price == 7  # the lookup finishes in the mapping it started in
    assert t.price == "new"


def plain_twin(cls):
    """`cls` written as a Python class statement would write it: the behaviour to match."""
    def __init__(self, data):
        self.data = data

    def __getitem__(self, item):
        return self.data.get(item)

    def __setitem__(self, item, value):
        self.data[item] = value

    def __getattr__(self, item):
        return self.data.get(item)

    def __setattr__(self, item, value):
        if item == "data":
            object.__setattr__(self, item, value)
        else:
            self.data[item] = value

    def __str__(self):
        return self.data.__str__()

    def __repr__(self):
        return self.data.__repr__()

    def __contains__(self, key):
        return key in self.data

    ns = {"__slots__": ["data"], "__module__": "corebind", "__qualname__": cls.__name__}
    for fn in (__init__, __getitem__, __setitem__, __getattr__, __setattr__, __str__, __repr__,
               __contains__):
        if fn.__name__ in vars(cls):
            ns[fn.__name__] = fn
    for field in FIELDS[cls]:
        def fget(self, field=field):
            return self.data.get(field)

        def fset(self, value, field=field):
            self.data[field] = value
        ns[field] = property(fget, fset if cls is not QuoteItemLikeDict2 else None)
    return type(cls.__name__, (object,), ns)


def outcome(op, *args):
    try:
        return op(*args)
    except Exception as e:
        return type(e)


def record_base(r):
    """The record class (or its twin) that `r`'s class derives from."""
    return type(r).__mro__[-2]


def first_field(r):
    return FIELDS[globals()[record_base(r).__name__]][0]


# Operations that go through the wrapped mapping, on a record of each class.
THROUGH_THE_MAPPING = [
    ("fallback", lambda r: r.anything),
    ("subscript", lambda r: r["x"]),
    ("str", str),
    ("repr", repr),
    ("method", lambda r: type(r).__getitem__(r, "x")),
    ("subscript-write", lambda r: r.__setitem__("x", 1)),
    ("attribute-write", lambda r: setattr(r, "x", 1)),
    ("field", lambda r: getattr(r, first_field(r))),
    ("field-getter", lambda r: vars(record_base(r))[first_field(r)].fget(r)),
    ("in", lambda r: "x" in r),
]


def applies(name, cls):
    """Whether the operation `name` of THROUGH_THE_MAPPING exists on the record class `cls`."""
    return not (name.startswith("field") and not FIELDS[cls]
                or name == "in" and cls is not BarLikeDict2)


RECURSION_CASES = r"""
import sys
sys.path.insert(0, sys.argv[1])
from test_records import CLASSES, THROUGH_THE_MAPPING, applies, outcome, plain_twin

def self_wrapping(cls):
    r = cls({})
    r.data = r
    return r

def chain(cls):  # far past any recursion limit
    r = {}
    for _ in range(100000):
        r = cls(r)
    return r

for cls in CLASSES:
    for kind in (cls, plain_twin(cls)):
        for build in (self_wrapping, chain):
            r = build(kind)  # the operations fail before they change anything
            for name, op in THROUGH_THE_MAPPING:
                if applies(name, cls):
                    print(cls.__name__, kind is cls, build.__name__, name,
                          outcome(op, r).__name__, flush=True)
"""


def test_records_that_reach_themselves_raise_recursion_error():
    # A mapping that is not a dict goes through its own methods, which land in a record again.
    r = subprocess.run([sys.executable, "-c", RECURSION_CASES, str(pathlib.Path(__file__).parent)],
                       capture_output=True, text=True, timeout=300)
    lines = r.stdout.splitlines()
    assert r.returncode == 0, (lines[-1:], r.stderr[-2000:])
    assert len(lines) == 2 * 2 * (4 * 7 + 3 * 2 + 1) and all(
        line.endswith(" RecursionError") for line in lines), [
            line for line in lines if not line.endswith(" RecursionError")]


@pytest.mark.parametrize("cls, redeclare", [
    (TickLikeDict2, {"__slots__": ["data"]}),
    (BarLikeDict2, {"__slots__": ["data"]}),
    (ObjectLikeDict2, {"__slots__": ["data"]}),
    (BarLikeDict2, {"__slots__": (), "data": property(lambda self: {"close": 2, "x": 3},
                                                      lambda self, value: None)}),
    (TickLikeDict2, {}),  # an ordinary subclass: the record's own slot
], ids=["tick-slot", "bar-slot", "object-slot", "bar-property", "tick-plain"])
def test_subclass_that_declares_data_reads_it_as_the_class_does(cls, redeclare):
    ours = type("S", (cls,), dict(redeclare))
    twin = type("S", (plain_twin(cls),), dict(redeclare))
    ops = [op for name, op in THROUGH_THE_MAPPING if applies(name, cls)]
    ops += [lambda r: r.data, lambda r: r.missing]
    for op in ops:
        results = []
        for kind in (ours, twin):
            d = {"price": 1, "close": 1, "x": 2}
            r = kind(d)
            results.append((outcome(op, r), d))
        assert results[0] == results[1]


def by_qualified_name(fn):
    obj = sys.modules[fn.__module__]
    for part in fn.__qualname__.split("."):
        obj = getattr(obj, part, None)
    return obj


@pytest.mark.parametrize("fn", [
    TickLikeDict2.__getitem__, BarLikeDict2.__contains__, ObjectLikeDict2.__init__,
    QuoteItemLikeDict2.__str__, TickLikeDict2.price.fget, TickLikeDict2.price.fset,
    QuoteItemLikeDict2.bid_p.fget, corebind.py_qxi_set_token, corebind.adapt_to_python3(len),
], ids=["method", "contains", "init", "str", "getter", "setter", "quote-getter", "adapted",
        "adapted-by-caller"])
def test_functions_copy_and_pickle_as_python_functions_do(fn):
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn and copy.deepcopy([fn])[0] is fn

    def twin():
        pass
    twin.__module__, twin.__qualname__ = fn.__module__, fn.__qualname__
    assert fn.__module__ == "corebind"
    pickled = outcome(pickle.dumps, fn)
    if by_qualified_name(fn) is fn:  # methods: their name leads back to them
        assert pickle.loads(pickled) is fn
    else:  # property functions and local functions: the error a Python function gets
        assert pickled is outcome(pickle.dumps, twin)
        assert issubclass(pickled, (pickle.PicklingError, AttributeError))
