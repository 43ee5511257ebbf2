"""End-to-end run against the stand-in engine and vendor library.

    python examples/demo.py [--short]

Sets the engine up, replays a trading day of ticks and bars through the event
callable, trades a moving-average signal, and drives a market-data session
through feedshim. Prints a short report.
"""
import argparse
import json
import pathlib
import sys
import time
from typing import Any, Dict, List

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import corebind  # noqa: E402
from dazer_standin import engine  # noqa: E402

from feed_session import run_session  # noqa: E402
from replay import trading_day  # noqa: E402
from strategy import MovingAverageStrategy  # noqa: E402

SYMBOLS = ["SHSE.600000", "SZSE.000001", "SHSE.601318"]


def run(short: bool = False) -> Dict[str, Any]:
    eng = engine()
    eng.reset()
    minutes, per_minute = (30, 5) if short else (240, 20)
    symbols = SYMBOLS[:2] if short else SYMBOLS

    t0 = time.perf_counter()
    events = trading_day(symbols, minutes=minutes, ticks_per_minute=per_minute)
    generated = time.perf_counter() - t0

    corebind.py_qxi_set_token("demo-token")
    corebind.py_qxi_set_serv_addr("127.0.0.1:7001")
    corebind.py_qxi_set_strategy_id("demo-strategy")
    corebind.py_qxi_set_backtest_config("2026-12-11 09:30:00", "2026-12-11 15:00:00", 1_000_000,
                                        1.0, 0.0003, 0.0, 0.0001, 0.0, 0.0, 1, 0, 0)
    strategy = MovingAverageStrategy()
    corebind.py_qxi_set_data_callback(strategy.on_event)
    corebind.py_qxi_subscribe(",".join(symbols), "tick,60s", False)

    for topic, payload in events:
        eng.push_event(topic, payload)
    eng.push_event(b"tick", b"after the close")  # never delivered: the strategy stops first
    t0 = time.perf_counter()
    status = corebind.py_qxi_run()
    ran = time.perf_counter() - t0

    orders_seen = [args[0].decode() for name, args in eng.calls() if name == "qxi_place_order_pb"]
    session = run_session(b"tcp://127.0.0.1:41213", [s.split(".")[1].encode() for s in symbols])
    report = {
        "symbols": symbols, "events_queued": len(events), "events": strategy.events,
        "decoded": strategy.decoded, "decode_errors": strategy.errors,
        "decode_rate": strategy.decoded / strategy.decode_seconds if strategy.decode_seconds else 0,
        "run_seconds": ran, "generate_seconds": generated, "run_status": status,
        "left_pending": eng.pending(), "orders": strategy.orders, "orders_seen": orders_seen,
        "columns": {s: strategy.columns(s) for s in symbols}, "vendor_calls": session,
    }
    eng.reset()
    return report


def print_report(r: Dict[str, Any]) -> None:
    print("replayed %d events for %s (generated in %.2f s)" % (
        r["events_queued"], ", ".join(r["symbols"]), r["generate_seconds"]))
    print("engine run: status %d, %d events delivered in %.2f s, %d left queued after the stop" % (
        r["run_status"], r["events"], r["run_seconds"], r["left_pending"]))
    print("decoded %d records (%d errors), %.0f records/s in tickcodec" % (
        r["decoded"], r["decode_errors"], r["decode_rate"]))
    print("orders placed: %d (engine received %d)" % (len(r["orders"]), len(r["orders_seen"])))
    for symbol, side, volume, price, status in r["orders"][-5:]:
        print("  %-12s %-4s %5d @ %9.4f  status %d" % (symbol, side, volume, price, status))
    for symbol, cols in r["columns"].items():
        print("last bars of %s:" % symbol)
        print("  %-25s %9s %9s %9s %9s %10s" % ("eob", "open", "high", "low", "close", "volume"))
        rows: List[int] = list(range(max(0, len(cols["eob"]) - 3), len(cols["eob"])))
        for i in rows:
            print("  %-25s %9.4f %9.4f %9.4f %9.4f %10d" % (
                cols["eob"][i].isoformat(), cols["open"][i], cols["high"][i], cols["low"][i],
                cols["close"][i], cols["volume"][i]))
    print("market-data session through feedshim, as the vendor saw it:")
    for line in r["vendor_calls"]:
        print("  " + line)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--short", action="store_true", help="half an hour, two symbols")
    ap.add_argument("--json", action="store_true", help="print the report as JSON")
    opts = ap.parse_args()
    report = run(short=opts.short)
    if opts.json:
        print(json.dumps(report, default=str))
    else:
        print_report(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
