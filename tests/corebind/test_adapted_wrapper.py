"""The adapted wrapper against the Python closure it stands for: how deep chains of wrappers call
and free, the signature a caller sees, and running out of memory during a call."""
import functools
import inspect
import subprocess
import sys
import textwrap

import pytest

import corebind

# A chain of n wrappers made by `adapt` around `target`, with the closure as the reference.
CHAIN = """
    import gc, sys, corebind

    def closure_adapt(func):
        def wrapper(*args, **kwargs):
            return func(*args, **kwargs)
        return wrapper

    adapt = {adapt}

    def chain(target, n):
        w = target
        for _ in range(n):
            w = adapt(w)
        return w

    class Target:
        def __call__(self, *args):
            return len(args)
        def __del__(self):
            print("target freed")

    def outcome(call):
        try:
            return repr(call())
        except RecursionError:
            return "RecursionError"
"""

# (id, the code after CHAIN, what it prints): crash cases of an earlier build at these depths.
# A call deeper than the interpreter allows prints RecursionError, or the call's result where
# the interpreter runs Python calls off the C stack (3.15): the closures then complete, and the
# wrappers, which call through C, may still stop at the C stack's limit.
CHAINS = [
    ("call-50k", "print(outcome(lambda: chain(len, 50_000)(b'abc')))", "RecursionError", "3"),
    ("call-100k", "print(outcome(lambda: chain(len, 100_000)(b'abc')))", "RecursionError", "3"),
    ("call-str-100k", "print(outcome(lambda: chain(len, 100_000)('abc')))", "RecursionError",
     "3"),
    ("call-python-target-100k", "print(outcome(lambda: chain(lambda *a: a, 100_000)(1)))",
     "RecursionError", "(1,)"),
    ("call-again-after", "outcome(lambda: chain(len, 100_000)(b'abc'))\n"
                         "print(outcome(lambda: chain(len, 50)(b'abc')))", "3"),
    ("drop-200k", "w = chain(Target(), 200_000)\ndel w\nprint('dropped')",
     "target freed\ndropped"),
    ("drop-1m", "w = chain(Target(), 1_000_000)\ndel w\nprint('dropped')",
     "target freed\ndropped"),
    # The chain's last wrapper held by its own target: freed by the collector.
    ("collect-cycle-1m", "t = Target()\nt.w = chain(t, 1_000_000)\ndel t\ngc.collect()\n"
                         "print('collected')", "target freed\ncollected"),
]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("code, outputs", [(c[1], c[2:]) for c in CHAINS],
                         ids=[c[0] for c in CHAINS])
def test_deep_chains_behave_as_closures_do(code, outputs):
    printed = {}
    for adapt in ("corebind.adapt_to_python3", "closure_adapt"):
        r = run_python(textwrap.dedent(CHAIN.format(adapt=adapt)) + code + "\n")
        assert r.returncode == 0 and r.stdout.strip() in outputs, (adapt, r.stdout,
                                                                    r.stderr[-2000:])
        printed[adapt] = r.stdout.strip()
    # Where the closures stop at the recursion limit, so do the wrappers.
    if printed["closure_adapt"] == "RecursionError":
        assert printed["corebind.adapt_to_python3"] == "RecursionError"


def python_target(a, b=1, *, c):
    return a, b, c


class Made:
    def __init__(self, x):
        self.x = x


# (target, its signature as a caller sees it, calls it accepts, calls it refuses); a call is
# (args, kwargs).
SIGNATURES = [
    (len, "(obj, /)", [((b"abc",), {})], [((), {}), ((b"a", b"b"), {}), ((), {"obj": b"a"})]),
    ("abc".upper, "()", [((), {})], [((b"x",), {})]),
    (int.bit_length, "(self, /)", [((5,), {})], [((), {}), ((5, 6), {})]),
    (b"a,b".split, "(sep=None, maxsplit=-1)", [((), {}), ((b",",), {"maxsplit": 1})],
     [((b",", 1, 2), {}), ((), {"other": 1})]),
    (dict.fromkeys, "(iterable, value=None, /)", [(([1],), {}), (([1], 2), {})],
     [((), {}), (([1],), {"value": 2})]),
    (corebind.adapt_to_python3(len), "(obj, /)", [((b"abc",), {})], [((), {})]),
    (python_target, "(a, b=1, *, c)", [((1,), {"c": 2}), ((1, 2), {"c": 3})],
     [((1,), {}), ((1, 2, 3), {"c": 4})]),
    (functools.partial(python_target, 1), "(b=1, *, c)", [((), {"c": 2})], [((), {})]),
    (Made, "(x)", [((1,), {})], [((), {}), ((1, 2), {})]),
    (lambda *a: a, "(*a)", [((), {}), ((1, 2), {})], [((), {"k": 1})]),
]


@pytest.mark.parametrize("target, text, accepted, refused", SIGNATURES,
                         ids=["builtin", "bound-method", "unbound-method", "bound-defaults",
                              "classmethod", "wrapper", "function", "partial", "class", "lambda"])
def test_signature_accepts_what_the_wrapper_accepts(target, text, accepted, refused):
    w = corebind.adapt_to_python3(target)
    sig = inspect.signature(w)
    assert str(sig) == text == str(inspect.signature(target))
    assert str(inspect.signature(corebind.adapt_to_python3(w))) == text
    for args, kwargs in accepted:
        sig.bind(*args, **kwargs)
        w(*args, **kwargs)
    for args, kwargs in refused:
        with pytest.raises(TypeError):
            sig.bind(*args, **kwargs)
        with pytest.raises(TypeError):
            w(*args, **kwargs)


def test_module_wrappers_show_their_parameters():
    # The module's own adapted wrappers keep the wrapped function's parameter names.
    assert str(inspect.signature(corebind.py_qxi_place_order)) == "(req, /)"
    assert str(inspect.signature(corebind.py_qxi_set_version)) == "(sdk_version, sdk_lang)"


def test_allocation_failures_during_a_call_raise_memory_error():
    # Every allocation of a call with more arguments than fit inline fails in turn: each
    # attempt gives the result or MemoryError, never a crash.
    pytest.importorskip("_testcapi")
    r = run_python("""
        import _testcapi, corebind
        w = corebind.adapt_to_python3(lambda *a, **k: (a, k))
        expected = ((b"x",) * 12, {"k": b"y"})
        seen = set()
        for start in range(1, 80):
            _testcapi.set_nomemory(start, start + 1)
            try:
                got = w(*["x"] * 12, k="y")
            except MemoryError:
                got = "MemoryError"
            finally:
                _testcapi.remove_mem_hooks()
            seen.add("result" if got == expected else str(got))
        print(sorted(seen))
    """)
    assert (r.returncode, r.stdout.strip()) == (0, "['MemoryError', 'result']"), r.stderr[-2000:]


CLEARED = """
import ctypes, corebind
w = corebind.adapt_to_python3(len)
# The collector's clear slot, as it runs on a wrapper caught in a cycle (Py_tp_clear = 51).
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(w), 51))(w)
try:
    w(b"abc")
except RuntimeError as e:
    print(e)
"""


@pytest.mark.skipif(sys.version_info < (3, 10), reason="PyType_GetSlot of a static type")
def test_a_cleared_wrapper_raises_when_called():
    r = run_python(CLEARED)
    assert r.returncode == 0 and r.stdout.strip() == "the wrapper's callable was cleared", r
