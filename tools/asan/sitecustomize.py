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


class _NumpyImportUnchecked:
    """numpy's import loses references to a few hundred objects it makes (never freed, no
    longer reachable); they would fail the leak check of every interpreter that imports it.
    Its import runs with the leak checker looking away; what numpy allocates later, and all
    of our own allocations, stay checked."""

    def find_spec(self, name, path=None, target=None):
        if name != "numpy":
            return None
        import ctypes
        import gc

        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                break
        else:
            return None
        runtime = ctypes.CDLL(None)
        # getattr: the names would be mangled inside a class body.
        disable, enable = getattr(runtime, "__lsan_disable"), getattr(runtime, "__lsan_enable")
        run = spec.loader.exec_module

        def exec_module(module):
            disable()
            # Empty the interpreter's float free list: a float numpy keeps must be a block
            # allocated here, not one reused from an earlier (checked) allocation.
            gc.collect()
            try:
                run(module)
            finally:
                enable()

        spec.loader.exec_module = exec_module
        return spec


class _DataFrameLibrariesLeftOut:
    """The data-frame libraries (pyarrow, polars, duckdb, pandas, dask) keep objects past
    exit, at import and in use, from threads of their own and with stacks the checker cannot
    unwind: every interpreter that loads one fails the leak check without a leak of ours. The
    sanitizer run leaves them out; their tests skip, and the Arrow export stays checked
    through the suite's own reader of the C data interface."""

    NAMES = ("pyarrow", "polars", "duckdb", "pandas", "dask")

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in self.NAMES:
            raise ImportError("%s is left out of the sanitizer run" % name, name=name)
        return None


if _wrapper:
    sys.meta_path.insert(0, _NumpyImportUnchecked())
    sys.meta_path.insert(0, _DataFrameLibrariesLeftOut())
