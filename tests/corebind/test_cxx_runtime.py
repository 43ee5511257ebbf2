"""corebind needs nothing of the C++ runtime: no allocation that throws on failure, no exception
machinery, so no C++ exception can reach the interpreter or the engine from it."""
import pathlib
import subprocess
import sysconfig

import pytest

import corebind

# What a use of the C++ runtime leaves among a module's undefined symbols.
CXX_RUNTIME = (
    "_Z",               # mangled names: operator new and delete, std:: functions (__throw_*)
    "__cxa_",           # exception objects, throw, catch, guarded statics
    "__gxx_personality",
    "_Unwind_",
)
# The C library's, whatever the language: registers destructors, runs them at unload.
LIBC = {"__cxa_finalize", "__cxa_atexit"}


def undefined_symbols(path):
    out = subprocess.run(["nm", "-D", "--undefined-only", str(path)], capture_output=True,
                         text=True, check=True).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


def test_corebind_uses_nothing_of_the_cxx_runtime():
    ext = sysconfig.get_config_var("EXT_SUFFIX")
    impl = pathlib.Path(corebind.__file__).with_name("_corebind_impl" + ext)
    if not impl.exists():
        pytest.skip("no separate corebind extension beside %s" % corebind.__file__)
    symbols = undefined_symbols(impl)
    assert {"PyBytes_FromStringAndSize", "qxi_place_order_pb"} <= symbols  # the listing is the module's
    assert sorted(s for s in symbols - LIBC if s.startswith(CXX_RUNTIME)) == []
