"""The README's Python examples run as written, from the repository root, against the
stand-ins: each block in a fresh interpreter, without an error or a stray message."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"^```python\n(.*?)^```$", (REPO / "README.md").read_text(), re.S | re.M)


# In the sanitizer run, the leak checker's tracer thread itself crashes at exit on the first
# README block after a fresh sanitizer build ("Tracer caught signal 11"; never when the block
# runs alone or after a second build): the tool failing, not a finding. Such a block runs
# once more with the memory-error checks and without the leak check. A leak report fails at
# once.
TRACER_CRASH = "LeakSanitizer has encountered a fatal error"


def run_block(code, root, leaks=True):
    env = dict(os.environ)
    if not leaks:
        env["ASAN_PYTHON_OPTIONS"] = env.get("ASAN_PYTHON_OPTIONS", "") + ":detect_leaks=0"
    return subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True,
                          text=True, timeout=120, env=env)


@pytest.fixture(scope="module")
def root(tmp_path_factory, build_dir):
    """The repository root as the README means it, with `build` being this run's build tree."""
    root = tmp_path_factory.mktemp("root")
    for entry in REPO.iterdir():
        if entry.name != "build":
            (root / entry.name).symlink_to(entry)
    (root / "build").symlink_to(build_dir)
    return root


def test_readme_has_python_examples():
    assert len(BLOCKS) >= 2  # the tour and the stand-in example


@pytest.mark.parametrize("code", BLOCKS, ids=["block%d" % i for i in range(len(BLOCKS))])
def test_readme_block_runs(code, root):
    # The data-frame examples need their consumer, which some interpreters have no wheel for.
    for name in re.findall(r"^import (pandas|polars|duckdb|pyarrow)\b", code, re.M):
        pytest.importorskip(name, reason="%s cannot be imported here (no wheel for this interpreter, or the sanitizer run)" % name)
    r = run_block(code, root)
    if r.returncode and TRACER_CRASH in r.stderr and "detected memory leaks" not in r.stderr:
        r = run_block(code, root, leaks=False)  # the leak checker itself failed: without it
    # An error inside the event callable is only printed, so stderr must stay empty too.
    assert r.returncode == 0 and r.stderr == "", r.stderr
