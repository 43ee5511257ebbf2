"""The wrappers whose argument lists differ from the single-request form."""
import pytest

import corebind


def test_current_passes_the_flag_second(engine):
    engine.set_reply("qxi_current_pb", b"quotes")
    assert corebind.py_qxi_current(fields=b"price", include_call_auction=0,
                                   symbols=b"SHSE.600000") == (0, b"quotes")
    corebind.py_qxi_current("A", "f", "yes")
    assert engine.calls() == [("qxi_current_pb", (b"SHSE.600000", False, b"price")),
                              ("qxi_current_pb", (b"A", True, b"f"))]
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(2 given\)"):
        corebind.py_qxi_current(b"A", b"f")


def test_current_converts_in_engine_order(engine):
    class Explodes:
        def __bool__(self):
            raise ZeroDivisionError
    # symbols is checked first, then the flag, then fields
    with pytest.raises(TypeError):
        corebind.py_qxi_current(1, None, Explodes())
    with pytest.raises(ZeroDivisionError):
        corebind.py_qxi_current(b"A", None, Explodes())
    assert engine.calls() == []


def test_child_orders_account_first(engine):
    corebind.py_qxi_get_child_orders(algo_id=b"2", account_id=b"1")
    assert engine.calls() == [("qxi_get_child_orders_pb", (b"1", b"2"))]


def test_algo_order_batch_lengths(engine):
    corebind.py_qxi_algo_order_batch(b"a\x00b\x00", b"twap\x00x", b"p=1")
    assert engine.calls() == [("qxi_algo_order_batch_pb", (b"a\x00b\x00", b"twap", b"p=1"))]


def test_smart_reorder_conversions(engine):
    engine.set_status("qxi_smart_reorder", 42)
    assert corebind.py_qxi_smart_reorder("SHSE.600000", 10, 100.9, 1, 2, 3, 4, 5, 6, 7,
                                         account=b"acc") == 42
    assert engine.calls() == [("qxi_smart_reorder",
                               (b"SHSE.600000", 10.0, 100, 1, 2, 3, 4, 5, 6, 7, b"acc"))]
    with pytest.raises(OverflowError):
        corebind.py_qxi_smart_reorder(b"s", 1.0, 2**31, 1, 2, 3, 4, 5, 6, 7, b"a")
    with pytest.raises(TypeError, match="exactly 11"):
        corebind.py_qxi_smart_reorder(b"s", 1.0, 1, 1, 2, 3, 4, 5, 6, 7)
    with pytest.raises(TypeError):
        corebind.py_qxi_smart_reorder_cancel("12")  # adapted to bytes, then not an int
    assert corebind.py_qxi_smart_reorder_cancel(12) == 0
    assert engine.calls()[1:] == [("qxi_smart_reorder_cancel", (12,))]


def test_get_accounts_takes_no_argument(engine):
    engine.set_reply("qxi_get_account_info_pb", b"accounts")
    assert corebind.py_qxi_get_accounts() == (0, b"accounts")
    with pytest.raises(TypeError):
        corebind.py_qxi_get_accounts(b"")
    assert engine.calls() == [("qxi_get_account_info_pb", ())]


def test_status_only_calls_ignore_the_success_value(engine, monkeypatch):
    monkeypatch.delattr(corebind, "VAVE_OPERATE_SUCCESS")
    engine.set_status("qxi_cancel_orders_pb", -3)
    assert corebind.py_qxi_cancel_order("order-1") == -3
    assert engine.calls() == [("qxi_cancel_orders_pb", (b"order-1",))]


def test_single_request_refuses_keywords(engine):
    with pytest.raises(TypeError):
        corebind.py_qxi_last_tick(req=b"x")
    assert engine.calls() == []
