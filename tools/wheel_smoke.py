"""Smoke run of an installed wheel on a machine that has neither protobuf nor build tools
(tools/wheels-check.sh runs it in fresh Debian roots): both modules import from the
environment, a tick list decodes through the dict and the array path, a wrapper call and an
event go through the stand-in engine, and a feedshim session runs against the stand-in vendor
library. Payloads are written by hand here, as protobuf is not installed."""
import datetime
import pathlib
import struct
import sys

import corebind
import tickcodec
from dazer_standin import engine

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
from feed_session import run_session  # noqa: E402


def varint(v: int) -> bytes:
    out = bytearray()
    while True:
        out.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
        v >>= 7
        if not v:
            return bytes(out)


def field(number: int, wire_type: int, payload: bytes) -> bytes:
    head = varint(number << 3 | wire_type)
    return head + (varint(len(payload)) + payload if wire_type == 2 else payload)


def tick(symbol: str, price: float, seconds: int) -> bytes:
    return (field(1, 2, symbol.encode()) + field(5, 5, struct.pack("<f", price))
            + field(13, 2, field(1, 0, varint(seconds))))


def check(what: str, got, want) -> None:
    if got != want:
        sys.exit("%s: %r, expected %r" % (what, got, want))


def main() -> None:
    for module in (corebind, tickcodec):
        check(module.__name__ + " comes from the environment",
              pathlib.Path(module.__file__).is_relative_to(sys.prefix), True)

    seconds = 1765416600
    ticks = tick("SHSE.600000", 10.5, seconds), tick("SZSE.000001", 7.25, seconds + 3)
    payload = b"".join(field(1, 2, t) for t in ticks)
    shanghai = datetime.timezone(datetime.timedelta(hours=8))
    out = []
    check("to_ticks", tickcodec.to_ticks(payload, len(payload), "symbol,price,created_at", out), 0)
    check("dict path", [(d["symbol"], d["price"], d["created_at"]) for d in out],
          [("SHSE.600000", 10.5, datetime.datetime.fromtimestamp(seconds, shanghai)),
           ("SZSE.000001", 7.25, datetime.datetime.fromtimestamp(seconds + 3, shanghai))])
    cols = tickcodec.ticks_to_arrays(payload, len(payload), "price,created_at")
    check("array path", (cols["price"].tolist(), cols["created_at"].astype("int64").tolist()),
          ([10.5, 7.25], [seconds * 10**6, (seconds + 3) * 10**6]))

    e = engine()
    e.reset()
    e.set_status("qxi_place_order_pb", 0)
    e.set_reply("qxi_place_order_pb", b"order-id-1")
    check("wrapper call", corebind.py_qxi_place_order(b"request"), (0, b"order-id-1"))
    check("engine saw", e.calls()[-1], ("qxi_place_order_pb", (b"request",)))

    seen = []

    def on_event(topic: str, data: bytes) -> None:
        d = {}
        seen.append((topic, tickcodec.to_tick(data, len(data), d), d.get("symbol")))

    e.push_event(b"tick", ticks[1])
    corebind.py_qxi_set_data_callback(on_event)
    corebind.py_qxi_run()
    check("event", seen, [("tick", 0, "SZSE.000001")])

    session = run_session(b"tcp://10.0.0.5:41213", [b"IF2406"])
    check("feedshim session", [line.split("(")[0] for line in session[1:]],
          ["GetApiVersion", "CreateFtdcMdApi", "RegisterFront", "RegisterSpi", "Init", "ReqUserLogin",
           "SubscribeMarketData", "Release"])
    print("smoke: Python %d.%d, %s: ok" % (sys.version_info[:2] + (session[0],)))


if __name__ == "__main__":
    main()
