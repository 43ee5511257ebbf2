"""The README's Python examples run as written, from the repository root, against the
stand-ins: each block in a fresh interpreter, without an error or a stray message."""
import pathlib
import re
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"^```python\n(.*?)^```$", (REPO / "README.md").read_text(), re.S | re.M)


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
    r = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True,
                       timeout=120)
    # An error inside the event callable is only printed, so stderr must stay empty too.
    assert r.returncode == 0 and r.stderr == "", r.stderr
