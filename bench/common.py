"""Shared timing helpers for the benchmarks.

Each bench module defines ``run() -> list[Target]``; ``bench/run.py`` runs them all in one
process and prints the target lines last.

A target compares two sides, ours and a yardstick. Figures taken minutes apart drift on a
shared machine, so the two sides are measured alternately in one process (ours, theirs,
ours, theirs, ...), ROUNDS rounds after a warm-up of each, and a target is judged on the
median of the per-round ratios; its line shows that median, the range and the interpreter.
"""
import gc
import os
import pathlib
import platform
import re
import sys
import time
from dataclasses import dataclass
from statistics import median
from typing import Callable, List, Tuple, Union

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO / BUILD_DIR

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
INTERPRETER = "%s %s" % (platform.python_implementation(), platform.python_version())

Side = Callable[[], float]  # one measurement of one side, in seconds


def by_version(before_311: float, from_311: float) -> float:
    """A goal whose yardstick is Python code: 3.11 and later run such code much faster
    (inlined Python-to-Python calls and property reads), so the same ratio means less."""
    return before_311 if sys.version_info < (3, 11) else from_311


def per_call(fn: Callable[[int], None], n: int, repeat: int = 2) -> float:
    """Best per-iteration CPU time in seconds of ``fn(n)``, which runs n iterations. CPU
    time of the process, so that other jobs on the machine count as little as they can."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.process_time()
        fn(n)
        best = min(best, time.process_time() - t0)
    return best / n


def calls(fn: Callable[[int], None], n: int, repeat: int = 2) -> Side:
    """A side measured as the best per-iteration time of ``fn(n)``."""
    return lambda: per_call(fn, n, repeat)


def loop(stmt: Callable[[], object]) -> Callable[[int], None]:
    """Turn a no-argument callable into an n-iteration loop."""
    def run(n: int) -> None:
        for _ in range(n):
            stmt()
    return run


@dataclass
class Pair:
    """Per-round times of two sides measured alternately."""
    ours: List[float]
    theirs: List[float]


def alternate(ours: Side, theirs: Side, rounds: int = ROUNDS, warm_up: bool = True,
              collector: bool = False) -> Pair:
    """Measures ours, theirs, ours, theirs, ... after one warm-up of each (unless the sides
    are warm already). With `collector` the garbage collector stays in its default state, as
    users have it, and each measurement starts after a full collection, so that neither side
    pays for the other's garbage; otherwise it is off meanwhile."""
    gc_was = gc.isenabled()
    if collector:
        gc.enable()
        ours, theirs = _collected(ours), _collected(theirs)
    else:
        gc.disable()
    try:
        if warm_up:
            ours()
            theirs()
        pair = Pair([], [])
        for _ in range(rounds):
            pair.ours.append(ours())
            pair.theirs.append(theirs())
    finally:
        (gc.enable if gc_was else gc.disable)()
    return pair


def _collected(side: Side) -> Side:
    def run() -> float:
        gc.collect()
        return side()
    return run


# A target line as Target.line() prints it: name, median, range, goal, interpreter, verdict.
LINE = re.compile(r"^target (\S+): (\S+) \[(\S+)-(\S+)\] \(goal (<=|>=) (\S+)\) (.+) (ok|miss)$")


@dataclass
class Target:
    name: str
    ratios: List[float]  # one per round
    op: str  # ">=" or "<="
    goal: float
    note: str = ""

    @property
    def ratio(self) -> float:
        return median(self.ratios)

    @property
    def ok(self) -> bool:
        return self.ratio >= self.goal if self.op == ">=" else self.ratio <= self.goal

    def line(self) -> str:
        return "target %s: %.2f [%.2f-%.2f] (goal %s %g) %s %s" % (
            self.name, self.ratio, min(self.ratios), max(self.ratios), self.op, self.goal,
            INTERPRETER, "ok" if self.ok else "miss")


def faster(name: str, pair: Pair, goal: float, note: str = "") -> Target:
    """Target of the form 'at least GOAL x faster': ratio = theirs / ours, per round."""
    return Target(name, [t / o for o, t in zip(pair.ours, pair.theirs)], ">=", goal, note)


def slower(name: str, pair: Pair, goal: float, note: str = "") -> Target:
    """Target of the form 'at most GOAL x the baseline': ratio = ours / theirs, per round."""
    return Target(name, [o / t for o, t in zip(pair.ours, pair.theirs)], "<=", goal, note)


def report(title: str, rows: List[Tuple[str, Union[float, List[float]]]]) -> None:
    """Prints one time per row: the median of its rounds where it has several."""
    print("== %s (%s)" % (title, INTERPRETER))
    for label, secs in rows:
        if isinstance(secs, list):
            secs = median(secs)
        print("  %-48s %10.1f ns" % (label, secs * 1e9))
