"""Archives of serialized tick lists as the history service returns them: one file per
symbol and day (SYMBOL_YYYY-MM-DD.ticks), a snapshot every 3 seconds of the trading day,
10 order-book levels with order queues at the best one. Used by the example's tests and
its benchmark."""
import datetime as dt
import pathlib
import random
from typing import Dict, Iterable, Tuple

CST = dt.timezone(dt.timedelta(hours=8))
SESSIONS = ((dt.time(9, 30), dt.time(11, 30)), (dt.time(13, 0), dt.time(15, 0)))
LEVELS = 10


def day_ticks(pb, symbol: str, date: str, n: int, rng: random.Random):
    """A Ticks message of n snapshots of one symbol on one day. cum_volume grows strictly,
    so (symbol, date, cum_volume) names each tick once."""
    msg = pb.Ticks()
    day = dt.date.fromisoformat(date)
    stamps = []
    for start, end in SESSIONS:
        t = dt.datetime.combine(day, start, CST)
        while t.time() < end:
            stamps.append(t)
            t += dt.timedelta(seconds=3)
    price = rng.uniform(5, 80)
    cum = 0
    for i in range(n):
        price = max(0.01, price * (1 + rng.gauss(0, 0.0005)))
        last = rng.randrange(1, 50) * 100
        cum += last
        at = stamps[i % len(stamps)]
        tick = msg.data.add(symbol=symbol, open=price, high=price * 1.01, low=price * 0.99,
                            price=round(price, 2), cum_volume=cum, cum_amount=cum * price,
                            last_volume=last, last_amount=last * price, trade_type=1)
        tick.created_at.seconds = int(at.timestamp()) + i // len(stamps)
        tick.created_at.nanos = rng.randrange(1000) * 1_000_000
        for lv in range(LEVELS):
            q = tick.quotes.add(bid_p=round(price - 0.01 * (lv + 1), 2),
                                bid_v=rng.randrange(1, 500) * 100,
                                ask_p=round(price + 0.01 * (lv + 1), 2),
                                ask_v=rng.randrange(1, 500) * 100)
            if lv == 0:
                q.bid_q.total_orders, q.ask_q.total_orders = 10, 10
                q.bid_q.queue_volumes.extend(rng.randrange(1, 50) * 100 for _ in range(10))
                q.ask_q.queue_volumes.extend(rng.randrange(1, 50) * 100 for _ in range(10))
    return msg


def write(pb, folder: pathlib.Path, symbols: Iterable[str], dates: Iterable[str], ticks: int,
          seed: int = 1) -> Dict[Tuple[str, str], int]:
    """Writes one file per symbol and date; returns each file's tick count. Symbols of one
    length share each day's prices: the day is made once and the symbol's bytes replaced."""
    rng = random.Random(seed)
    folder.mkdir(parents=True, exist_ok=True)
    counts = {}
    days = {}
    for symbol in symbols:
        for date in dates:
            made = days.get((len(symbol), date))
            if made is None:
                made = days[len(symbol), date] = (
                    symbol, day_ticks(pb, symbol, date, ticks, rng).SerializeToString())
            payload = made[1].replace(made[0].encode(), symbol.encode())
            (folder / ("%s_%s.ticks" % (symbol, date))).write_bytes(payload)
            counts[symbol, date] = ticks
    return counts
