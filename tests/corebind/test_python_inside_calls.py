"""Python code that runs in the middle of a corebind call: a comparison with the success
value, the truth test of IS_PY2, a lookup in the module namespace (a key of the same hash
with its own __eq__). It rebinds the global in use, reads it again, or runs the engine again.

Each case runs in a child interpreter in development mode, whose allocator overwrites freed
memory: an object used after its release shows as a crash or a wrong answer there.
"""
import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import json, sys
import corebind
from dazer_standin import engine

E = engine()
E.reset()
NS = vars(corebind)


class Collides:
    \"\"\"A namespace key of the same hash as `name` whose comparison runs `action` (once per
    arming).\"\"\"

    def __init__(self, name, action):
        self.name, self.action, self.armed = name, action, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False


def place_before(key):
    \"\"\"Puts `key` ahead of its name in the namespace, so that a lookup compares with it
    first.\"\"\"
    value = NS.pop(key.name)
    NS[key] = None
    NS[key.name] = value
    return key
"""


def run_case(code):
    r = subprocess.run([sys.executable, "-X", "dev", "-c", PRELUDE + textwrap.dedent(code)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


# ---- the success value, freed while it is compared -----------------------------------------

COMPARED = """
class Rebinds:
    \"\"\"A status whose comparison rebinds the global, then leaves the answer to the value.\"\"\"

    def __eq__(self, other):
        corebind.VAVE_OPERATE_SUCCESS = 7
        return NotImplemented

    __ne__ = __eq__

    def __int__(self):
        return 5


class Success(int):
    \"\"\"Bound to the global; as a subclass of int its comparison runs first, rebinds the
    global, and leaves the answer to int's.\"\"\"

    __eq__ = Rebinds.__eq__
    __ne__ = Rebinds.__ne__
    __hash__ = int.__hash__


def fresh():
    corebind.VAVE_OPERATE_SUCCESS = Success(0)  # held by the namespace alone


E.set_reply("qxi_get_parameters_pb", b"reply")
E.set_text("qxi_get_serv_addr", b"addr")
got, want = [], []
for _ in range(3):
    fresh()
    got.append(repr(CALL))
    fresh()
    want.append(repr(PYTHON))
print(json.dumps([got, want]))
"""

# (the call, the same comparison written in Python)
COMPARISONS = {
    "c_status_ok-other-operand": ("corebind.c_status_ok(Rebinds())",
                                  "Rebinds() == corebind.VAVE_OPERATE_SUCCESS"),
    "c_status_ok-success-value": ("corebind.c_status_ok(0)",
                                  "0 == corebind.VAVE_OPERATE_SUCCESS"),
    "c_status_fail-other-operand": ("corebind.c_status_fail(Rebinds())",
                                    "Rebinds() != corebind.VAVE_OPERATE_SUCCESS"),
    "c_status_fail-success-value": ("corebind.c_status_fail(0)",
                                    "0 != corebind.VAVE_OPERATE_SUCCESS"),
    "status-and-payload": ("corebind.py_qxi_get_parameters(b'')",
                           "(0, b'reply' if 0 == corebind.VAVE_OPERATE_SUCCESS else None)"),
    "serv-addr": ("corebind.py_qxi_get_serv_addr(b'1')",
                  "None if 0 != corebind.VAVE_OPERATE_SUCCESS else b'addr'"),
}


@pytest.mark.parametrize("case", list(COMPARISONS))
def test_success_value_rebound_during_its_comparison(case):
    call, python = COMPARISONS[case]
    got, want = run_case(COMPARED.replace("CALL", call).replace("PYTHON", python))
    assert got == want


# ---- the event, read after Python code ran -------------------------------------------------

# Python code at one step of the delivery of the event "outer", which runs the engine again:
# the inner run delivers the event "inner" and drains the queue. The topics and payloads are
# of equal sizes, so an engine delivering from one buffer overwrites the outer event in place.
EVENT = """
received = []
corebind.py_qxi_set_data_callback(lambda topic, data: received.append((topic, data.decode())))
E.one_buffer(ONE_BUFFER)
if SEEN_BEFORE:  # the outer topic is the one the last event had
    E.push_event(b"outer-topic-0123", b"")
    corebind.qxi_poll()
    received.clear()


def inner_run():
    E.push_event(b"inner-topic-4567", b"B" * 300)
    corebind.py_qxi_run()


class Truth:
    \"\"\"IS_PY2, whose truth test runs the engine.\"\"\"
    armed = False

    def __bool__(self):
        if Truth.armed:
            Truth.armed = False
            inner_run()
        return False


HOOK
E.push_event(b"outer-topic-0123", b"A" * 300)
ARM
corebind.py_qxi_run()
print(json.dumps(received))
"""

EVENT_PATH = {
    "IS_PY2-truth-test": ("corebind.IS_PY2 = Truth()", "Truth.armed = True"),
    "IS_PY2-lookup": ("key = place_before(Collides('IS_PY2', inner_run))", "key.armed = True"),
    "f-lookup": ("key = place_before(Collides('f', inner_run))", "key.armed = True"),
}


@pytest.mark.parametrize("one_buffer", [False, True], ids=["queued-storage", "one-buffer"])
@pytest.mark.parametrize("seen_before", [False, True], ids=["new-topic", "topic-seen-before"])
@pytest.mark.parametrize("case", list(EVENT_PATH))
def test_event_read_before_python_code_runs(case, seen_before, one_buffer):
    hook, arm = EVENT_PATH[case]
    code = (EVENT.replace("ONE_BUFFER", repr(one_buffer)).replace("SEEN_BEFORE", repr(seen_before))
            .replace("HOOK", hook).replace("ARM", arm))
    assert run_case(code) == [["inner-topic-4567", "B" * 300], ["outer-topic-0123", "A" * 300]]


# ---- a global looked up again while it is looked up ----------------------------------------

# A key of the same hash as the global, placed before it, whose comparison reads the global
# again through the same call: the value's reference count must not grow with the calls.
NESTED = """
value = VALUE
setattr(corebind, NAME, value)
CALL  # once before counting: whatever the first call keeps
before = sys.getrefcount(value)
key = place_before(Collides(NAME, lambda: CALL))
for _ in range(50):
    key.armed = True
    CALL
    setattr(corebind, NAME, value)  # a change: the next call looks the global up again
CALL
print(json.dumps(sys.getrefcount(value) - before))
"""

# (global, value, a call that reads it)
NESTED_LOOKUPS = {
    "VAVE_OPERATE_SUCCESS": ("10 ** 20", "corebind.c_status_ok(0)"),
    "IS_PY2": ("type('No', (), {'__bool__': lambda s: False})()",
               "corebind.py_qxi_set_token('t')"),
    "f": ("lambda t, d: None", "(E.push_event(b't', b''), corebind.qxi_poll())"),
    "py_qxi_strerror": ("corebind.py_qxi_strerror", "corebind.c_status_fail(3)"),
    "qxsdklogger": ("corebind.qxsdklogger", "corebind.c_status_fail(3)"),
    "platform": ("corebind.platform", "corebind.is_linux()"),
}


@pytest.mark.parametrize("name", list(NESTED_LOOKUPS))
def test_nested_lookup_of_a_global_keeps_no_reference(name):
    value, call = NESTED_LOOKUPS[name]
    code = NESTED.replace("NAME", repr(name)).replace("VALUE", value).replace("CALL", call)
    if name == "f":
        code = "corebind.py_qxi_set_data_callback(print)\n" + code
    assert run_case(code) == 0
