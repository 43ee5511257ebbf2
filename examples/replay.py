"""A reproducible trading day of ticks and bars, serialized as Tick and Bar messages.

The message classes come from the project's schemas through protoc and the
protobuf Python package (the same encoder the engine's side would use).
"""
import datetime as dt
import importlib
import pathlib
import random
import subprocess
import sys
import tempfile
from typing import Any, Iterator, List, Tuple

REPO = pathlib.Path(__file__).resolve().parent.parent
PROTO_DIR = REPO / "tickcodec" / "proto"
GOGO_DIR = pathlib.Path("/usr/share/gocode/src/github.com/gogo/protobuf/gogoproto")
CST = dt.timezone(dt.timedelta(hours=8))

Event = Tuple[bytes, bytes]  # (topic, payload)


def messages() -> Any:
    """The generated data_pb2 module (built into a temporary folder)."""
    out = pathlib.Path(tempfile.mkdtemp(prefix="qxdemo-pb2-"))
    protos = [str(p) for p in sorted(PROTO_DIR.glob("*.proto"))] + [str(GOGO_DIR / "gogo.proto")]
    subprocess.run(["protoc", "-I", str(PROTO_DIR), "-I", str(GOGO_DIR),
                    "--python_out", str(out)] + protos, check=True)
    sys.path.insert(0, str(out))
    return importlib.import_module("data_pb2")


def sessions(day: dt.date, minutes: int) -> Iterator[dt.datetime]:
    """Minute marks of the morning and afternoon sessions, at most `minutes` of them."""
    n = 0
    for start, end in ((dt.time(9, 30), dt.time(11, 30)), (dt.time(13, 0), dt.time(15, 0))):
        t = dt.datetime.combine(day, start, CST)
        while t.time() < end and n < minutes:
            yield t
            t += dt.timedelta(minutes=1)
            n += 1


def trading_day(symbols: List[str], minutes: int = 240, ticks_per_minute: int = 20,
                seed: int = 7) -> List[Event]:
    """Ticks and one-minute bars for each symbol, in time order, then "eod"."""
    pb = messages()
    rng = random.Random(seed)
    price = {s: rng.uniform(8, 60) for s in symbols}
    cum = {s: 0 for s in symbols}
    events: List[Event] = []
    day = dt.date(2026, 12, 11)
    for minute in sessions(day, minutes):
        opened = dict(price)
        high, low = dict(price), dict(price)
        volume = {s: 0 for s in symbols}
        for k in range(ticks_per_minute):
            at = minute + dt.timedelta(seconds=k * 60 // ticks_per_minute)
            for s in symbols:
                price[s] = max(0.01, price[s] * (1 + rng.gauss(0, 0.0008)))
                high[s], low[s] = max(high[s], price[s]), min(low[s], price[s])
                last = rng.randint(1, 50) * 100
                volume[s] += last
                cum[s] += last
                tick = pb.Tick(symbol=s, open=opened[s], high=high[s], low=low[s],
                               price=price[s], cum_volume=cum[s], cum_amount=cum[s] * price[s],
                               last_volume=last, last_amount=last * price[s], trade_type=1)
                tick.created_at.FromDatetime(at.astimezone(dt.timezone.utc))
                for level in range(10):
                    q = tick.quotes.add()
                    q.bid_p, q.ask_p = price[s] - 0.01 * (level + 1), price[s] + 0.01 * (level + 1)
                    q.bid_v, q.ask_v = rng.randint(1, 500) * 100, rng.randint(1, 500) * 100
                events.append((b"tick", tick.SerializeToString()))
        for s in symbols:
            bar = pb.Bar(symbol=s, frequency="60s", open=opened[s], high=high[s], low=low[s],
                         close=price[s], volume=volume[s], amount=volume[s] * price[s],
                         pre_close=opened[s])
            bar.bob.FromDatetime(minute.astimezone(dt.timezone.utc))
            bar.eob.FromDatetime((minute + dt.timedelta(minutes=1)).astimezone(dt.timezone.utc))
            events.append((b"bar", bar.SerializeToString()))
    events.append((b"eod", b""))
    return events
