"""Start-up hook for the sanitizer test run (on PYTHONPATH only there).

Interpreters started through the wrapper (sys.executable) check for leaks at
exit. Anything else a test starts (compilers, pip's build tools, an interpreter
of a fresh virtual environment) inherits the preloaded runtimes, which the
instrumented libraries need, but not the leak check: those leaks are not ours.
"""
import os
import sys

_wrapper = os.environ.get("ASAN_PYTHON_WRAPPER")
if _wrapper:
    sys.executable = _wrapper
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_PYTHON_OPTIONS", "") + ":detect_leaks=0"
