"""Events the engine delivers inside any engine call, not only qxi_run/qxi_poll: the
callable runs while a wrapper's arguments are converted and handed over."""
import sys

import pytest

import corebind
from test_wrappers import ALL, args_for, engine_args, expect_result, ids, script_success

# Every binding except those that deliver anyway or replace the callable.
ROWS = [r for r in ALL if r.engine not in ("qxi_run", "qxi_poll", "qxi_set_event_callback_pb")]


@pytest.fixture
def quiet():
    yield
    corebind.py_qxi_set_data_callback(lambda topic, data: None)


@pytest.mark.parametrize("row", ROWS, ids=ids(ROWS))
def test_events_arrive_inside_the_named_call(row, engine, quiet, capsys, monkeypatch):
    received, reports = [], []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)  # in the body: pytest sets its own

    def strategy(topic, data):
        received.append((topic, data))
        if data == b"2":
            corebind.py_qxi_log(b"inner")  # re-enters the engine during the outer call
        if data == b"3":
            raise ValueError("strategy failed")
    corebind.py_qxi_set_data_callback(strategy)
    engine.clear_calls()
    script_success(row, engine)
    for i in range(1, 4):
        engine.push_event(b"tick", b"%d" % i)
    engine.deliver_during(row.engine)

    result = getattr(corebind, row.name)(*args_for(row))

    assert received == [("tick", b"1"), ("tick", b"2"), ("tick", b"3")]
    # The outer call reads its arguments after its events: they arrive unchanged.
    assert engine.calls() == [("qxi_log_pb", (b"inner",)), (row.engine, engine_args(row))]
    expect_result(row, engine, result)  # the callable's error does not leak into the result
    assert [type(r.exc_value) for r in reports] == [ValueError]
    capsys.readouterr()

    # Only the next call delivers.
    engine.push_event(b"tick", b"late")
    getattr(corebind, row.name)(*args_for(row))
    assert len(received) == 3 and engine.pending() == 1


@pytest.mark.parametrize("calls, delivering", [(1, [1]), (2, [1, 2]), (-1, [1, 2, 3, 4]), (0, [])])
def test_number_of_delivering_calls(engine, quiet, calls, delivering):
    received = []
    corebind.py_qxi_set_data_callback(lambda topic, data: received.append(int(data)))
    engine.deliver_during("qxi_subscribe", calls)
    for i in range(1, 5):
        engine.push_event(b"t", b"%d" % i)
        corebind.py_qxi_subscribe(b"s", b"1d", False)
        corebind.py_qxi_unsubscribe(b"s", b"1d")  # another function never delivers
    assert received == delivering
    engine.deliver_during(None)
    engine.push_event(b"t", b"9")
    corebind.py_qxi_subscribe(b"s", b"1d", False)
    assert received == delivering


def test_unknown_function_is_refused(engine):
    with pytest.raises(KeyError):
        engine.deliver_during("qxi_no_such_function")
