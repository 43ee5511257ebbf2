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
from typing import Any, Dict, List, Tuple

import numpy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import corebind  # noqa: E402
import tickcodec  # noqa: E402
from dazer_standin import engine  # noqa: E402

from feed_session import run_session  # noqa: E402
from replay import trading_day  # noqa: E402
from strategy import MovingAverageStrategy  # noqa: E402

SYMBOLS = ["SHSE.600000", "SZSE.000001", "SHSE.601318"]


def last_bars(events: List[Tuple[bytes, bytes]], symbol: str, n: int = 3) -> List[List[Any]]:
    """The symbol's last n bars, read as numpy columns straight from a bar list."""
    # A serialized Bar starts with its symbol field; a list is its elements, each as field 1.
    head = b"\x0a" + bytes([len(symbol)]) + symbol.encode()
    bars = b"".join(b"\x0a" + varint(len(p)) + p for t, p in events
                    if t == b"bar" and p.startswith(head))
    cols = tickcodec.bars_to_arrays(bars, len(bars), "open,high,low,close,volume,eob")
    # datetime64 has no zone: show the +08:00 wall clock, as the dict path does.
    eob = [str(t)[:19] + "+08:00" for t in cols["eob"][-n:] + numpy.timedelta64(8, "h")]
    return [[e, o, h, lo, c, v] for e, o, h, lo, c, v in zip(
        eob, *(cols[k][-n:].tolist() for k in ("open", "high", "low", "close", "volume")))]


def varint(v: int) -> bytes:
    out = bytearray()
    while v > 0x7F:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out + bytes([v]))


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
        "last_bars": {s: last_bars(events, s) for s in symbols},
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
    for symbol, rows in r["last_bars"].items():
        print("last bars of %s (bars_to_arrays):" % symbol)
        print("  %-25s %9s %9s %9s %9s %10s" % ("eob", "open", "high", "low", "close", "volume"))
        for row in rows:
            print("  %-25s %9.4f %9.4f %9.4f %9.4f %10d" % tuple(row))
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
