"""A small moving-average strategy driven by engine events.

It decodes ticks and bars with tickcodec, reads them through the record
classes, places orders through corebind and stops the engine at the end of
the day.
"""
import time
from collections import defaultdict, deque
from typing import Any, Deque, Dict, List, Tuple

import corebind
import tickcodec


class MovingAverageStrategy:
    """Goes long when the fast average of bar closes crosses above the slow one,
    flat when it crosses back."""

    def __init__(self, fast: int = 5, slow: int = 20, volume: int = 100) -> None:
        self.fast, self.slow, self.volume = fast, slow, volume
        self.closes: Dict[str, Deque[float]] = defaultdict(lambda: deque(maxlen=slow))
        self.long: Dict[str, bool] = defaultdict(bool)
        self.last_price: Dict[str, float] = {}
        self.bars: Dict[str, List[Dict[str, Any]]] = defaultdict(list)
        self.events = 0
        self.decoded = 0
        self.decode_seconds = 0.0
        self.orders: List[Tuple[str, str, int, float, int]] = []
        self.errors = 0

    # The engine's event callable: topic and payload of one event.
    def on_event(self, topic: str, data: bytes) -> None:
        self.events += 1
        if topic == "tick":
            self._on_tick(data)
        elif topic == "bar":
            self._on_bar(data)
        elif topic == "eod":
            corebind.py_qxi_stop()

    def _decode(self, data: bytes, bar: bool) -> Dict[str, Any]:
        record: Dict[str, Any] = {}
        t0 = time.perf_counter()
        rc = (tickcodec.to_bar if bar else tickcodec.to_tick)(data, len(data), record)
        self.decode_seconds += time.perf_counter() - t0
        if rc != 0:
            self.errors += 1
        else:
            self.decoded += 1
        return record

    def _on_tick(self, data: bytes) -> None:
        tick = corebind.TickLikeDict2(self._decode(data, bar=False))
        if tick.symbol:
            self.last_price[tick.symbol] = tick.price

    def _on_bar(self, data: bytes) -> None:
        record = self._decode(data, bar=True)
        bar = corebind.BarLikeDict2(record)
        if "symbol" not in bar:
            return
        symbol: str = bar.symbol
        self.bars[symbol].append(record)
        closes = self.closes[symbol]
        closes.append(bar.close)
        if len(closes) < self.slow:
            return
        fast = sum(list(closes)[-self.fast:]) / self.fast
        slow = sum(closes) / len(closes)
        if fast > slow and not self.long[symbol]:
            self._order(symbol, "buy", bar.close)
            self.long[symbol] = True
        elif fast < slow and self.long[symbol]:
            self._order(symbol, "sell", bar.close)
            self.long[symbol] = False

    def _order(self, symbol: str, side: str, price: float) -> None:
        # The request is opaque to corebind; this strategy's engine reads it as text.
        request = "%s,%s,%d,%.4f" % (symbol, side, self.volume, price)
        status, _reply = corebind.py_qxi_place_order(request)
        self.orders.append((symbol, side, self.volume, price, status))

    def columns(self, symbol: str) -> Dict[str, Any]:
        """The symbol's bar history as columns."""
        result: Dict[str, Any] = {}
        if tickcodec.bars_to_column(symbol, "60s", None, self.bars[symbol], result) != 0:
            raise ValueError("bar history of %s could not be turned into columns" % symbol)
        return result
