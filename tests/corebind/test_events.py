"""Event delivery through callback_wrapper: conversion, reporting, re-entrance."""
import subprocess
import sys
import textwrap

import pytest

import corebind


@pytest.fixture
def events(engine, monkeypatch):
    """Registers a recording callable; yields (received events, unraisable reports)."""
    received, reports = [], []
    corebind.py_qxi_set_data_callback(lambda topic, data: received.append((topic, data)))
    yield received, reports
    corebind.py_qxi_set_data_callback(lambda topic, data: None)


def test_events_reach_the_callable(engine, events, monkeypatch):
    received, reports = events
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    engine.push_event(b"tick", b"0123456789")
    engine.push_event(b"", b"")
    engine.push_event(b"bar", b"a\x00b")
    assert corebind.qxi_poll() == 0
    assert received == [("tick", b"0123456789"), ("", b""), ("bar", b"a\x00b")]
    assert all(type(t) is str and type(d) is bytes for t, d in received)
    assert reports == []


def test_is_py2_hands_topics_over_as_bytes(engine, events, monkeypatch):
    monkeypatch.setattr(corebind, "IS_PY2", True)
    engine.push_event(b"tick", b"x")
    corebind.py_qxi_run()
    monkeypatch.setattr(corebind, "IS_PY2", False)
    engine.push_event(b"tick", b"y")
    corebind.py_qxi_run()
    assert events[0] == [(b"tick", b"x"), ("tick", b"y")]


def test_rebinding_f_takes_effect_at_the_next_event(engine, events):
    second = []

    def first(topic, data):
        corebind.f = lambda t, d: second.append(d)
    corebind.f = first
    for i in range(3):
        engine.push_event(b"t", b"%d" % i)
    corebind.py_qxi_run()
    assert second == [b"1", b"2"]


@pytest.mark.parametrize("setup, error", [
    ("raise", ValueError), ("not_callable", TypeError), ("deleted", NameError)])
def test_errors_are_printed_and_reported_once_per_event(engine, events, capsys, monkeypatch,
                                                        setup, error):
    received, reports = events
    monkeypatch.setattr(sys, "unraisablehook", reports.append)  # in the body: pytest sets its own
    if setup == "raise":
        def bad(topic, data):
            raise ValueError("bad event")
        corebind.f = bad
    elif setup == "not_callable":
        corebind.py_qxi_set_data_callback(42)
    else:
        del corebind.f
    engine.push_event(b"a", b"1")
    engine.push_event(b"b", b"2")
    corebind.py_qxi_run()
    assert [type(r.exc_value) for r in reports] == [error, error]
    assert all(r.object == "corebind.callback_wrapper" for r in reports)
    printed = capsys.readouterr().err
    assert printed.count("Traceback (most recent call last)") == 2
    assert "corebind.callback_wrapper" in printed
    assert sys.last_type is error
    # delivery goes on normally afterwards
    corebind.py_qxi_set_data_callback(lambda t, d: received.append((t, d)))
    engine.push_event(b"c", b"3")
    corebind.py_qxi_run()
    assert received == [("c", b"3")]


@pytest.mark.parametrize("topic, data, length, error", [
    (b"\xff\xfe", b"x", None, UnicodeDecodeError),
    (b"t", b"", -1, SystemError),
    (None, b"x", None, ValueError),
])
def test_bad_events_are_reported_without_calling(engine, events, capsys, monkeypatch, topic, data,
                                                 length, error):
    received, reports = events
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    engine.push_event(topic, data, length)
    engine.push_event(b"ok", b"fine")
    corebind.qxi_poll()
    assert [type(r.exc_value) for r in reports] == [error]
    assert received == [("ok", b"fine")]
    capsys.readouterr()


def test_callable_may_reenter_the_engine(engine, events):
    seen = []

    def strategy(topic, data):
        seen.append(data)
        assert corebind.py_qxi_place_order(b"order-" + data) == (0, b"")
        if data == b"2":
            corebind.py_qxi_stop()
    corebind.f = strategy
    for i in range(4):
        engine.push_event(b"tick", b"%d" % i)
    assert corebind.py_qxi_run() == 0
    assert seen == [b"0", b"1", b"2"]  # stopped from inside the third event
    assert engine.pending() == 1
    orders = [args for name, args in engine.calls() if name == "qxi_place_order_pb"]
    assert orders == [(b"order-0",), (b"order-1",), (b"order-2",)]


def test_set_data_callback_registers_every_time(engine):
    corebind.py_qxi_set_data_callback(print)
    corebind.py_qxi_set_data_callback(len)
    calls = engine.calls()
    assert [c[0] for c in calls] == ["qxi_set_event_callback_pb"] * 2
    assert calls[0][1] == calls[1][1]  # the same callback_wrapper
    assert corebind.f is len


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


def test_no_event_reaches_python_before_registration():
    r = run_python("""
        import corebind
        from dazer_standin import engine
        e = engine()
        e.push_event(b"early", b"1")
        corebind.qxi_poll()
        got = []
        corebind.py_qxi_set_data_callback(lambda t, d: got.append(t))
        corebind.qxi_poll()
        e.push_event(b"late", b"2")
        corebind.qxi_poll()
        print(got, hasattr(corebind, "f"))
    """)
    assert r.stdout.strip() == "['late'] True", r.stderr


def test_system_exit_in_the_callable_ends_the_process():
    r = run_python("""
        import sys, corebind
        from dazer_standin import engine
        corebind.py_qxi_set_data_callback(lambda t, d: sys.exit(3))
        engine().push_event(b"t", b"")
        corebind.py_qxi_run()
        print("still running")
    """)
    assert r.returncode == 3 and "still running" not in r.stdout


# How the program prints errors, and the exit status expected after an error in the callable.
PRINTING = {
    "default hook": ("", 0),
    "own hook": ("sys.excepthook = lambda t, v, tb: print('hook', t.__name__, v is sys.last_value,"
                 " file=sys.stderr)", 0),
    "no hook": ("del sys.excepthook", 0),
    "failing hook": ("def hook(*a): raise OSError('hook')\nsys.excepthook = hook", 0),
    "exiting hook": ("sys.excepthook = lambda *a: sys.exit(4)", 4),
    "audit veto": ("def audit(event, args):\n"
                   "    if event == 'sys.excepthook': raise RuntimeError('no')\n"
                   "sys.addaudithook(audit)", 0),
    "failing audit": ("def audit(event, args):\n"
                      "    if event == 'sys.excepthook': raise OSError('audit')\n"
                      "sys.addaudithook(audit)", 0),
}


@pytest.mark.parametrize("setup, status", PRINTING.values(), ids=PRINTING)
def test_keyboard_interrupt_is_reported_like_any_other_error(setup, status):
    # Reported and swallowed: the same report as a ValueError's, the next event delivered, and
    # no trace of the interrupt in the exit status, however the program prints errors.
    def run(error):
        body = textwrap.dedent("""
            got = []
            def on_event(topic, data):
                got.append(topic)
                if topic == "a":
                    raise %s("x")
            corebind.py_qxi_set_data_callback(on_event)
            e = engine()
            e.push_event(b"a", b"")
            e.push_event(b"b", b"")
            corebind.py_qxi_run()
            print(got, type(sys.last_value).__name__)
        """ % error)
        return run_python("import sys, corebind\nfrom dazer_standin import engine\n" + setup + body)

    interrupt, value_error = run("KeyboardInterrupt"), run("ValueError")
    assert interrupt.returncode == status, interrupt.stderr
    assert interrupt.stdout == ("['a', 'b'] KeyboardInterrupt\n" if status == 0 else "")
    assert (interrupt.returncode, interrupt.stdout, interrupt.stderr) == (
        value_error.returncode, value_error.stdout.replace("ValueError", "KeyboardInterrupt"),
        value_error.stderr.replace("ValueError", "KeyboardInterrupt"))


@pytest.mark.parametrize("caller", [
    "lib.qxi_poll()",  # ctypes releases the interpreter lock around the call
    "t = threading.Thread(target=lib.qxi_poll); t.start(); t.join()",
])
def test_event_without_the_interpreter_lock_stops_the_process(caller):
    r = run_python("""
        import ctypes, threading, corebind
        from dazer_standin import engine
        got = []
        corebind.py_qxi_set_data_callback(lambda t, d: got.append(t))
        e = engine()
        lib = ctypes.CDLL(e.lib._name)
        e.push_event(b"t", b"x")
        %s
        print("still running", got)
    """ % caller)
    assert r.returncode != 0 and "still running" not in r.stdout
    assert "does not hold the Python interpreter lock" in r.stderr, r.stderr


def _rebind_f(new):
    corebind.f = new


def _rebind_f_in_namespace(new):
    vars(corebind).update(f=new)


def _fall_back_to_builtins(new):
    import builtins
    builtins.f = new
    if "f" in vars(corebind):
        del corebind.f


@pytest.mark.parametrize("rebind", [_rebind_f, _rebind_f_in_namespace, _fall_back_to_builtins])
def test_every_rebinding_is_seen_by_the_next_event(engine, events, monkeypatch, rebind):
    """Changes made between events, also by the callable itself, to `f` (in either namespace)
    and to IS_PY2 (by attribute, then in the namespace), reach the very next event."""
    import builtins
    monkeypatch.setattr(builtins, "f", None, raising=False)
    got = []

    def second(topic, data):
        got.append(("second", topic))
        corebind.IS_PY2 = True

    def third(topic, data):
        got.append(("third", topic))
        vars(corebind).update(IS_PY2=0)

    def first(topic, data):
        got.append(("first", topic))
        rebind(second)
    corebind.py_qxi_set_data_callback(first)
    for _ in range(2):
        engine.push_event(b"t", b"")
    corebind.qxi_poll()
    rebind(third)
    for _ in range(2):
        engine.push_event(b"t", b"")
    corebind.qxi_poll()
    corebind.IS_PY2 = False
    assert got == [("first", "t"), ("second", "t"), ("third", b"t"), ("third", "t")]
