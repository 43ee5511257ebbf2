"""Python code that runs in the middle of a tickcodec call and calls the module again: the
caller's output dict (a subclass with its own __setitem__), and an import hook while the
module imports what its first use needs (datetime for the zone objects, numpy for the
arrays). Each case runs in a child interpreter: a crash or a hang stays there.
"""
import json
import subprocess
import sys
import textwrap

import pytest


def run_child(code, timeout=120):
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                       text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


# ---- an output dict whose __setitem__ calls the function again -----------------------------

DEPTH = """
import json, operator, sys
import tickcodec

if LIMIT > sys.getrecursionlimit():
    sys.setrecursionlimit(LIMIT)
reached = 0


class Ours(dict):
    def __setitem__(self, key, value):
        global reached
        reached += 1
        CALL


_setitem = operator.methodcaller("__setitem__", "symbol", "")


def python(out):  # the same written in Python, writing through a C function entered as
    _setitem(out)  # ours are (tp_call, which counts against the limit as their call does)


class Python(dict):
    def __setitem__(self, key, value):
        global reached
        reached += 1
        python(Python())


def depth(first):
    \"\"\"How many levels deep the calls go, each one's output dict calling the next, before
    RecursionError; None if they end otherwise.\"\"\"
    global reached
    reached = 0
    try:
        first()
    except RecursionError:
        return reached
    return None


print(json.dumps([depth(lambda: CALL), depth(lambda: python(Python())),
                  sys.getrecursionlimit()]))
"""

OUTPUTS = {  # each with a new Ours() as its output
    "to_tick": "tickcodec.to_tick(b'', 0, Ours())",
    "to_bar": "tickcodec.to_bar(b'', 0, Ours())",
    "ticks_to_column": "tickcodec.ticks_to_column('s', None, [], Ours())",
    "bars_to_column": "tickcodec.bars_to_column('s', '1d', None, [], Ours())",
}


@pytest.mark.parametrize("limit", [0, 2000], ids=lambda n: "limit-%d" % n)
@pytest.mark.parametrize("name", list(OUTPUTS))
def test_output_dict_calling_back_raises_recursion_error(name, limit):
    ours, python, limit = run_child(DEPTH.replace("LIMIT", str(limit))
                                    .replace("CALL", OUTPUTS[name]))
    assert python is not None
    # RecursionError, within the limit and not before the Python function gets it (the two
    # chains' first calls start from slightly different depths, hence a level or two)
    assert ours is not None and python - 2 <= ours <= limit


# ---- an import hook that calls the function while its first use imports -------------------

FIRST_USE = """
import json, sys, threading, warnings
import tickcodec

warnings.simplefilter("ignore")  # numpy warns when it is imported twice
MODULE = NAME
assert MODULE not in sys.modules, "imported already: the hook would not run"
CALLS = {
    "to_tick": lambda: tickcodec.to_tick(b"", 0, {}),
    "to_bar": lambda: tickcodec.to_bar(b"", 0, {}),
    "ticks_to_arrays": lambda: tickcodec.ticks_to_arrays(b"", 0),
    "bars_to_arrays": lambda: tickcodec.bars_to_arrays(b"", 0),
}
call = CALLS[FUNCTION]


def outcome(fn):
    try:
        result = fn()
    except Exception as e:
        return type(e).__name__
    return "ok"


class Hook:
    \"\"\"Calls the function (once) while MODULE is being imported.\"\"\"
    inner = None

    def find_spec(self, name, path=None, target=None):
        if name == MODULE and Hook.inner is None:
            Hook.inner = "running"
            Hook.inner = outcome(call)
        return None


class Slow:
    \"\"\"Holds the import of MODULE long enough for the other thread to start its own.\"\"\"

    def find_spec(self, name, path=None, target=None):
        if name == MODULE:
            threading.Event().wait(0.2)
        return None


def zone(d):
    return id(d["created_at"].tzinfo)


if SCENARIO == "hook-calls-again":
    sys.meta_path.insert(0, Hook())
    print(json.dumps([Hook.inner, outcome(call), Hook.inner]))
else:  # two threads reach the first use together; both use one zone object
    sys.meta_path.insert(0, Slow())
    zones, outcomes = [], []

    def first_use():
        outcomes.append(outcome(call))
        d = {}
        tickcodec.to_tick(b"", 0, d)
        zones.append(zone(d))

    threads = [threading.Thread(target=first_use) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    d = {}
    tickcodec.to_tick(b"", 0, d)
    print(json.dumps([outcomes, len(set(zones + [zone(d)]))]))
"""

FIRST_USES = {  # the function, and what its first use imports
    "to_tick": "datetime",
    "to_bar": "datetime",
    "ticks_to_arrays": "numpy",
    "bars_to_arrays": "numpy",
}


@pytest.mark.parametrize("scenario", ["hook-calls-again", "two-threads"])
@pytest.mark.parametrize("function", list(FIRST_USES))
def test_first_use_with_python_code_in_its_import(function, scenario):
    if FIRST_USES[function] == "numpy":
        pytest.importorskip("numpy")
    code = (FIRST_USE.replace("NAME", repr(FIRST_USES[function]))
            .replace("FUNCTION", repr(function)).replace("SCENARIO", repr(scenario)))
    result = run_child(code, timeout=60)  # a hang times out
    if scenario == "hook-calls-again":
        before, outer, inner = result
        assert before is None and outer == "ok"
        assert inner in ("ok", "RecursionError", "ImportError")  # works, or raises
    else:
        outcomes, zones = result
        assert outcomes == ["ok", "ok"] and zones == 1
