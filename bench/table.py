"""One table of several bench runs' target lines, a column per interpreter (Markdown).

    python bench/table.py OUTPUT_OF_RUN...

Each cell is the median ratio, its range over the rounds and the verdict; the goal column
names each interpreter's goal where they differ.
"""
import sys
from typing import Dict, List, Tuple

from common import LINE

SIGN = {">=": "≥", "<=": "≤"}


def read(path: str) -> Tuple[str, Dict[str, tuple]]:
    """(interpreter, {target: (median, low, high, op, goal, verdict)}) of one run's output."""
    interpreter, targets = "", {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if m:
                name, med, low, high, op, goal, interpreter, verdict = m.groups()
                targets[name] = (med, low, high, op, goal, verdict)
    return interpreter, targets


def table(runs: List[Tuple[str, Dict[str, tuple]]]) -> List[str]:
    names: List[str] = []
    for _, targets in runs:
        names += [n for n in targets if n not in names]
    rows = ["| target | goal | %s |" % " | ".join(i for i, _ in runs),
            "|---|---|" + "---|" * len(runs)]
    misses = 0
    for name in names:
        goals, cells = [], []
        for interpreter, targets in runs:
            if name not in targets:
                cells.append("-")
                continue
            med, low, high, op, goal, verdict = targets[name]
            goals.append(("%s %s" % (SIGN[op], goal), interpreter.split()[-1]))
            cells.append("%s (%s–%s) %s" % (med, low, high, verdict))
            misses += verdict == "miss"
        if len({g for g, _ in goals}) == 1:
            goal_text = goals[0][0]
        else:
            goal_text = ", ".join("%s on %s" % g for g in goals)
        rows.append("| `%s` | %s | %s |" % (name, goal_text, " | ".join(cells)))
    rows.append("")
    rows.append("%d target lines, %d missed" % (sum(len(t) for _, t in runs), misses))
    return rows


def main(paths: List[str]) -> int:
    runs = [read(p) for p in paths]
    runs = [(i, t) for i, t in runs if t]
    if not runs:
        print("no target lines in %s" % " ".join(paths), file=sys.stderr)
        return 1
    print("\n".join(table(runs)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
