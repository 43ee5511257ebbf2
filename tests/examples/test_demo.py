"""The demo's end-to-end run (short mode), checked against what the stand-ins saw."""
import json
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def report():
    # Its own process: the demo loads the installed shim and vendor libraries.
    r = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py"), "--short", "--json"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_every_event_is_delivered_and_decoded(report):
    assert report["events"] == report["events_queued"]  # the last one is "eod"
    assert report["decoded"] == report["events_queued"] - 1 and report["decode_errors"] == 0
    assert report["left_pending"] == 1  # queued after the close: the strategy stopped first
    assert report["run_status"] == 0


def test_orders_reach_the_engine(report):
    orders = report["orders"]
    assert orders, "the replayed day should cross the averages at least once"
    sent = ["%s,%s,%d,%.4f" % (s, side, v, p) for s, side, v, p, _ in orders]
    assert all(status == 0 for *_, status in orders)
    assert report["orders_seen"] == sent
    sides = {}
    for symbol, side, *_ in orders:  # long and flat alternate per symbol
        assert sides.get(symbol, "sell") != side
        sides[symbol] = side


def test_bar_history_becomes_columns(report):
    for symbol, cols in report["columns"].items():
        assert cols["symbol"] == symbol and cols["frequency"] == "60s"
        assert len(cols["close"]) == len(cols["eob"]) == 30
        assert all(b < e for b, e in zip(cols["bob"], cols["eob"]))


def test_vendor_saw_the_session(report):
    calls = [line.split("(")[0] for line in report["vendor_calls"][1:]]
    assert calls == ["GetApiVersion", "CreateFtdcMdApi", "RegisterFront", "RegisterSpi", "Init",
                     "ReqUserLogin", "SubscribeMarketData", "Release"]
    assert "RegisterFront(tcp://127.0.0.1:41213)" in report["vendor_calls"]
    assert "SubscribeMarketData(['600000', '000001'])" in report["vendor_calls"]
    assert "CreateFtdcMdApi(flow/, False, False)" in report["vendor_calls"]


def test_strategy_passes_strict_type_checking():
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        str(REPO / "examples" / "strategy.py")], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
