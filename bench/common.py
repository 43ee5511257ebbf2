"""Shared timing helpers for the benchmarks.

Each bench module defines ``run() -> list[Target]``; ``bench/run.py`` runs them
all in one process and prints the target lines last.
"""
import gc
import time
from dataclasses import dataclass
from typing import Callable, List


def per_call(fn: Callable[[int], None], n: int, repeat: int = 7) -> float:
    """Best per-iteration time in seconds of ``fn(n)``, which runs n iterations."""
    best = float("inf")
    gc_was = gc.isenabled()
    gc.disable()
    try:
        fn(max(1, n // 10))  # warm-up
        for _ in range(repeat):
            t0 = time.perf_counter()
            fn(n)
            best = min(best, time.perf_counter() - t0)
    finally:
        if gc_was:
            gc.enable()
    return best / n


def loop(stmt: Callable[[], object]) -> Callable[[int], None]:
    """Turn a no-argument callable into an n-iteration loop."""
    def run(n: int) -> None:
        for _ in range(n):
            stmt()
    return run


@dataclass
class Target:
    name: str
    ratio: float
    op: str  # ">=" or "<="
    goal: float
    note: str = ""

    @property
    def ok(self) -> bool:
        return self.ratio >= self.goal if self.op == ">=" else self.ratio <= self.goal

    def line(self) -> str:
        return "target %s: %.2f (goal %s %g) %s" % (
            self.name, self.ratio, self.op, self.goal, "ok" if self.ok else "miss")


def faster(name: str, ours: float, theirs: float, goal: float, note: str = "") -> Target:
    """Target of the form 'at least GOAL x faster': ratio = theirs / ours."""
    return Target(name, theirs / ours, ">=", goal, note)


def slower(name: str, ours: float, theirs: float, goal: float, note: str = "") -> Target:
    """Target of the form 'at most GOAL x the baseline': ratio = ours / theirs."""
    return Target(name, ours / theirs, "<=", goal, note)


def report(title: str, rows: List[tuple]) -> None:
    print("== %s" % title)
    for label, secs in rows:
        print("  %-48s %10.1f ns" % (label, secs * 1e9))
