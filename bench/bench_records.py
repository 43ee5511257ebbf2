"""Record classes: field read, field write and fallback read against the dict operations
they stand for, and a field read against a plain-Python class of the same shape."""
from typing import Callable, List

import corebind
from common import Target, per_call, report, slower, faster

N = 200_000
UNROLL = 10  # statements per loop turn, so the loop itself weighs little


def timed(stmt: str, **names) -> Callable[[int], None]:
    """An n-iteration function running `stmt` (repeated UNROLL times per turn) on `names`."""
    body = "\n".join("            " + stmt for _ in range(UNROLL))
    src = "def make(%s):\n    def run(n):\n        for _ in range(n // %d):\n%s\n    return run\n" % (
        ", ".join(names), UNROLL, body)
    scope = {}
    exec(src, scope)
    return scope["make"](**names)


class PyTick:
    """The same read on a plain-Python class: a `data` slot and a property per field."""
    __slots__ = ["data"]

    def __init__(self, data):
        self.data = data

    @property
    def price(self):
        return self.data.get("price")


def run() -> List[Target]:
    d = {"symbol": "SHSE.600000", "price": 10.5, "open": 10.0, "high": 11.0, "low": 9.5}
    t = corebind.TickLikeDict2(d)
    p = PyTick(d)
    x = 1.0
    rows = [
        ("t.price", timed("t.price", t=t)),
        ('d["price"]', timed('d["price"]', d=d)),
        ("t.price = x", timed("t.price = x", t=t, x=x)),
        ('d["price"] = x', timed('d["price"] = x', d=d, x=x)),
        ("t.other", timed("t.other", t=t)),
        ('d.get("other")', timed('d.get("other")', d=d)),
        ("python class p.price", timed("p.price", p=p)),
    ]
    secs = {label: per_call(fn, N) for label, fn in rows}
    report("record classes", list(secs.items()))
    return [
        slower("record_read", secs["t.price"], secs['d["price"]'], 2),
        slower("record_write", secs["t.price = x"], secs['d["price"] = x'], 2),
        slower("record_fallback", secs["t.other"], secs['d.get("other")'], 3),
        faster("record_vs_python", secs["t.price"], secs["python class p.price"], 3),
    ]


if __name__ == "__main__":
    for target in run():
        print(target.line())
