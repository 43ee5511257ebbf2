"""Record classes: field read, field write and fallback read against the dict operations
they stand for, and a field read against a plain-Python class of the same shape."""
from typing import Callable, List

import corebind
from common import Target, alternate, by_version, calls, faster, report, slower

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
    t_read, d_read = timed("t.price", t=t), timed('d["price"]', d=d)
    read = alternate(calls(t_read, N), calls(d_read, N))
    write = alternate(calls(timed("t.price = x", t=t, x=x), N),
                      calls(timed('d["price"] = x', d=d, x=x), N))
    fallback = alternate(calls(timed("t.other", t=t), N), calls(timed('d.get("other")', d=d), N))
    vs_python = alternate(calls(t_read, N), calls(timed("p.price", p=p), N))
    report("record classes", [
        ("t.price", read.ours),
        ('d["price"]', read.theirs),
        ("t.price = x", write.ours),
        ('d["price"] = x', write.theirs),
        ("t.other", fallback.ours),
        ('d.get("other")', fallback.theirs),
        ("python class p.price", vs_python.theirs),
    ])
    return [
        slower("record_read", read, 2),
        slower("record_write", write, 2),
        slower("record_fallback", fallback, 3),
        # The dict read is the floor of t.price; a Python getter on 3.11+ costs little more.
        faster("record_vs_python", vs_python, by_version(3, 1.1)),
    ]


if __name__ == "__main__":
    for target in run():
        print(target.line())
