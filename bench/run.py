"""Run every bench/bench_*.py in one process; print the target lines last."""
import importlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main() -> int:
    targets = []
    for path in sorted(HERE.glob("bench_*.py")):
        mod = importlib.import_module(path.stem)
        targets.extend(mod.run())
    print()
    for t in targets:
        print(t.line())
    return 0


if __name__ == "__main__":
    sys.exit(main())
