"""The module's two function-like kinds, the adapted wrapper and the record classes' methods and
property functions: what they share with each other and with Python functions."""
import gc
import sys
import weakref

import pytest

import corebind
from corebind import BarLikeDict2, TickLikeDict2

ADAPTED = ("adapted_function", "wrapper", "adapt_to_python3.<locals>.wrapper")
KINDS = [
    (corebind.py_qxi_place_order, ADAPTED),
    (corebind.adapt_to_python3(len), ADAPTED),
    (TickLikeDict2.__getitem__, ("record_function", "__getitem__", "TickLikeDict2.__getitem__")),
    (BarLikeDict2.__contains__, ("record_function", "__contains__", "BarLikeDict2.__contains__")),
    (TickLikeDict2.price.fget, ("record_function", "price", "TickLikeDict2.price")),
    (BarLikeDict2.close.fset, ("record_function", "close", "BarLikeDict2.close")),
]
IDS = ["adapted", "adapted-by-caller", "method", "contains", "getter", "setter"]


@pytest.mark.parametrize("fn, names", KINDS, ids=IDS)
def test_names_repr_and_reduce(fn, names):
    type_name, name, qualname = names
    assert type(fn).__name__ == type_name
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (
        name, qualname, "corebind", None)
    assert repr(fn) == "<function %s at %#x>" % (qualname, id(fn))
    assert fn.__reduce__() == qualname


@pytest.mark.parametrize("fn, names", KINDS, ids=IDS)
def test_binds_as_a_python_function_does(fn, names):
    obj = TickLikeDict2({})
    bound = fn.__get__(obj, TickLikeDict2)
    assert type(bound).__name__ == "method"
    assert bound.__self__ is obj and bound.__func__ is fn
    assert fn.__get__(None, TickLikeDict2) is fn


@pytest.mark.parametrize("fn, names", KINDS, ids=IDS)
def test_neither_made_nor_changed_from_python(fn, names):
    kind = type(fn)
    for make in (lambda: kind(), lambda: kind.__new__(kind)):
        with pytest.raises(TypeError, match="cannot create 'corebind.%s' instances" % names[0]):
            make()
    for attr in ("__name__", "__qualname__", "__module__", "anything"):
        with pytest.raises(AttributeError):
            setattr(fn, attr, "x")
    with pytest.raises(TypeError):
        type("Sub", (kind,), {})


# Writes to the shared type that would change every function of the module.
TYPE_WRITES = {
    "call": lambda t: setattr(t, "__call__", lambda *a, **k: "hijacked"),
    "module": lambda t: setattr(t, "__module__", "elsewhere"),
    "reduce": lambda t: delattr(t, "__reduce__"),
    "new-name": lambda t: setattr(t, "anything", 1),
    "type-setattr": lambda t: type.__setattr__(t, "__repr__", lambda self: "x"),
    "object-setattr": lambda t: object.__setattr__(t, "__call__", None),
}


@pytest.mark.parametrize("write", TYPE_WRITES.values(), ids=TYPE_WRITES.keys())
@pytest.mark.parametrize("fn, names", KINDS, ids=IDS)
def test_the_type_cannot_be_changed(fn, names, write):
    kind = type(fn)
    with pytest.raises(TypeError):
        write(kind)
    if sys.version_info >= (3, 10):
        assert kind.__flags__ & (1 << 8)  # immutable type
    assert (kind.__module__, fn.__module__, fn.__reduce__()) == ("corebind", "corebind", names[2])
    assert repr(fn).startswith("<function " + names[2])
    assert corebind.adapt_to_python3(len)("abc") == 3
    assert TickLikeDict2({"price": 1.5})["price"] == 1.5


def test_cycle_through_an_adapted_wrapper_is_collected():
    class Target:
        def __call__(self):
            return self

    target = Target()
    target.wrapper = corebind.adapt_to_python3(target)
    assert target.wrapper() is target
    alive = weakref.ref(target)
    del target
    gc.collect()
    assert alive() is None
