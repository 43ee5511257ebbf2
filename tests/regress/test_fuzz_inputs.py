"""Fuzz inputs replayed through their target's harness (fuzz/TARGET_harness.py) in the
ordinary suite.

Every input the fuzzer reports (FUZZ_DIR/artifacts/TARGET/) is copied into
fuzz_inputs/TARGET/ beside this file, so it stays a test. The seed corpora run too, which
keeps the harnesses themselves working between fuzz runs.
"""
import importlib
import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "fuzz"), str(REPO / "tests" / "tickcodec"), str(REPO / "tests" / "corebind")]
import tc_schemas  # noqa: E402
import make_corpus  # noqa: E402
import tickcodec_harness  # noqa: E402

TARGETS = ("tickcodec", "corebind")
INPUTS = sorted(p for t in TARGETS for p in (pathlib.Path(__file__).parent / "fuzz_inputs" / t).glob("*"))


@pytest.fixture(autouse=True)
def _hooks_kept():
    """The corebind harness silences the exception hooks for the fuzzer: not for the suite."""
    saved = sys.excepthook, sys.unraisablehook
    yield
    sys.excepthook, sys.unraisablehook = saved


@pytest.mark.parametrize("path", INPUTS, ids=["%s/%s" % (p.parent.name, p.name) for p in INPUTS])
def test_found_input(path):
    harness = importlib.import_module(path.parent.name + "_harness")
    harness.one_input(path.read_bytes())


def test_tickcodec_seed_corpus(tmp_path):
    pb = tc_schemas.load(tmp_path)
    seeds = list(make_corpus.seeds(pb))
    ops = {tickcodec_harness.OPERATIONS[s[0]] for s in seeds}
    assert ops == set(tickcodec_harness.OPERATIONS)
    for seed in seeds:
        tickcodec_harness.one_input(seed)
        # Each prefix is a shorter input (lengths past the payload, missing parameters).
        for cut in range(0, len(seed), 7):
            tickcodec_harness.one_input(seed[:cut])


def test_corebind_seed_corpus():
    corebind_harness = importlib.import_module("corebind_harness")
    seeds = list(make_corpus.corebind_seeds())
    assert {s[0] for s in seeds} == set(range(corebind_harness.OPERATIONS))
    for seed in seeds:
        corebind_harness.one_input(seed)
