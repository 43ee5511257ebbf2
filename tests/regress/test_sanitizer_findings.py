"""What the sanitizer run found, kept as tests.

The leak checks only mean something in an interpreter with the sanitizer
runtime loaded (make test-asan); elsewhere they are skipped.
"""
import pathlib
import subprocess
import sys
import textwrap

import pytest

SANITIZED = "libasan" in pathlib.Path("/proc/self/maps").read_text()
needs_asan = pytest.mark.skipif(not SANITIZED, reason="needs the sanitizer run (make test-asan)")


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


@needs_asan
def test_import_and_exit_leave_no_leak():
    # corebind lost its method definitions at exit, one per function (found by LeakSanitizer).
    r = run_python("""
        import corebind, tickcodec
        corebind.py_qxi_set_data_callback(lambda t, d: None)
        corebind.qxi_poll()
        print("ok")
    """)
    assert r.returncode == 0 and "LeakSanitizer" not in r.stderr, r.stderr[-3000:]
    assert r.stdout.strip() == "ok"
