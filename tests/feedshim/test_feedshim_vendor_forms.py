"""The shim's forwarding and binary tests against the other forms of the vendor
library: the three-flag factory of current releases, and no factory at all.

The shim binds its factory once per process, when loaded, so each form runs
in its own interpreter (FEEDSHIM_VENDOR_FORM, see conftest.py).
"""
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SUITES = ["test_feedshim_forwarding.py", "test_feedshim_binary.py"]


@pytest.mark.parametrize("form", ["three-flag", "no-factory"])
def test_shim_suites_pass_against_vendor_form(form, build_dir):
    env = dict(os.environ, FEEDSHIM_VENDOR_FORM=form, BUILD_DIR=str(build_dir))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs"]
        + [str(HERE / name) for name in SUITES],
        cwd=HERE.parents[1], env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]
    assert " passed" in proc.stdout
