"""Fuzz inputs replayed through the harness (fuzz/tickcodec_harness.py) in the ordinary suite.

Every input the fuzzer reports (FUZZ_DIR/artifacts/crash-*) is copied into fuzz_inputs/
beside this file, so it stays a test. The seed corpus runs too, which keeps the harness
itself working between fuzz runs.
"""
import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "fuzz"), str(REPO / "tests" / "tickcodec")]
import tc_schemas  # noqa: E402
import make_corpus  # noqa: E402
import tickcodec_harness  # noqa: E402

INPUTS = sorted((pathlib.Path(__file__).parent / "fuzz_inputs").glob("*"))


@pytest.mark.parametrize("path", INPUTS, ids=[p.name for p in INPUTS])
def test_found_input(path):
    tickcodec_harness.one_input(path.read_bytes())


def test_seed_corpus(tmp_path):
    pb = tc_schemas.load(tmp_path)
    seeds = list(make_corpus.seeds(pb))
    ops = {tickcodec_harness.OPERATIONS[s[0]] for s in seeds}
    assert ops == set(tickcodec_harness.OPERATIONS)
    for seed in seeds:
        tickcodec_harness.one_input(seed)
        # Each prefix is a shorter input (lengths past the payload, missing parameters).
        for cut in range(0, len(seed), 7):
            tickcodec_harness.one_input(seed[:cut])
