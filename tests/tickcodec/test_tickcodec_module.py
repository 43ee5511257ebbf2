"""Module entry: version check, function table, positional-only argument conversion."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import tickcodec

NAMES = ["to_tick", "to_bar", "to_ticks", "to_bars", "ticks_to_column", "bars_to_column",
         "select_column"]
GOOD_ARGS = {
    "to_tick": (b"", 0, {}), "to_bar": (b"", 0, {}), "to_ticks": (b"", 0, None, []),
    "to_bars": (b"", 0, None, []), "ticks_to_column": ("X", None, [], {}),
    "bars_to_column": ("X", "1d", None, [], {}), "select_column": (None, [], []),
}


def test_function_table():
    assert tickcodec.__doc__ == "tickcodec"
    assert [n for n in vars(tickcodec) if not n.startswith("__")] == NAMES + [
        "ticks_to_arrays", "bars_to_arrays", "ArrowBatch", "ArrowStream", "ticks_to_arrow",
        "bars_to_arrow", "ticks_stream", "bars_stream", "arrow_buffer_cache",
        "empty_arrow_buffer_cache"]
    for name in NAMES:
        fn = getattr(tickcodec, name)
        assert (fn.__name__, fn.__module__) == (name, "tickcodec")
        assert fn.__doc__.startswith(name + "(") and "/) -> int" in fn.__doc__
        assert fn(*GOOD_ARGS[name]) == 0


@pytest.mark.parametrize("name", NAMES)
def test_keywords_are_refused(name):
    args = GOOD_ARGS[name]
    with pytest.raises(TypeError):
        getattr(tickcodec, name)(*args[:-1], out=args[-1])


@pytest.mark.parametrize("call", [
    lambda: tickcodec.to_tick(b"", 0, []),             # list where the dict goes
    lambda: tickcodec.to_tick(b"", 0.0, {}),           # float length
    lambda: tickcodec.to_tick(b"", 2**31, {}),         # length beyond 32 bits
    lambda: tickcodec.to_tick(bytearray(), 0, {}),     # payload: bytes, str or None only
    lambda: tickcodec.to_tick(7, 0, {}),
    lambda: tickcodec.to_tick("\ud800", 0, {}),         # str without a UTF-8 form
    lambda: tickcodec.to_ticks(b"", 0, 5, []),
    lambda: tickcodec.to_ticks(b"", 0, None, ()),
    lambda: tickcodec.select_column(None, (), []),
    lambda: tickcodec.bars_to_column("X", None, [], {}),  # too few arguments
])
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_wrong_container_is_left_untouched():
    target = [1]
    with pytest.raises(TypeError):
        tickcodec.to_tick(b"\x0a\x01A", 3, target)
    assert target == [1]


def test_subclass_containers_are_filled_in_place():
    class D(dict):
        pass

    class L(list):
        pass

    d, lst = D(), L()
    assert tickcodec.to_tick(None, 0, d) == 0 and d["symbol"] == ""
    assert tickcodec.select_column(None, [d], lst) == 0 and lst[0] is d


@pytest.fixture(scope="module")
def fake_version_lib(tmp_path_factory):
    """A preloadable library whose Py_GetVersion returns $FAKE_PY_VERSION."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    d = tmp_path_factory.mktemp("fakever")
    src = d / "fakever.c"
    src.write_text('#include <stdlib.h>\n'
                   'const char *Py_GetVersion(void) { return getenv("FAKE_PY_VERSION"); }\n')
    lib = d / "libfakever.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    # An interpreter linked statically and exporting its own Py_GetVersion (Debian's) comes
    # before any preloaded library in symbol lookup: there the version cannot be faked.
    probe = ("import ctypes; f = ctypes.pythonapi.Py_GetVersion; f.restype = ctypes.c_char_p; "
             "print(f().decode())")
    r = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True,
                       env=dict(os.environ, LD_PRELOAD=str(lib), FAKE_PY_VERSION="fake"))
    if r.stdout.strip() != "fake":
        pytest.skip("the interpreter's own Py_GetVersion comes before a preloaded one")
    return lib


# The module accepts only the interpreter version it was built for (this one); for a 3.9
# build the refusals are 3.10.2, 3.90.0 and 3.8.18.
BUILT = "%d.%d" % sys.version_info[:2]
MINOR = sys.version_info[1]


@pytest.mark.parametrize("version, ok", [
    ("3.%d.2 (main, Jan 1 2024) [GCC]" % (MINOR + 1), False), (BUILT + "0.0", False),
    ("3.%d.18 (main)" % (MINOR - 1), False),
    (BUILT + ".13 (main, Jan 1 2024) [GCC]", True), (BUILT, True),
])
def test_interpreter_version_check(fake_version_lib, version, ok):
    env = dict(os.environ, LD_PRELOAD=str(fake_version_lib), FAKE_PY_VERSION=version,
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run(
        [sys.executable, "-c", "import tickcodec; print(tickcodec.__doc__)"],
        env=env, capture_output=True, text=True, timeout=60)
    if ok:
        assert proc.returncode == 0 and proc.stdout.strip() == "tickcodec", proc.stderr
    else:
        assert proc.returncode != 0
        assert ("ImportError: Python version mismatch: module was compiled for Python %s, "
                "but the interpreter version is incompatible: %s." % (BUILT, version)
                ) in proc.stderr


def test_first_use_from_many_threads_makes_one_zone():
    code = textwrap.dedent("""
        import threading, tickcodec
        zones, start = [], threading.Barrier(8)
        def work():
            start.wait()
            d = {}
            tickcodec.to_tick(None, 0, d)
            zones.append(d["created_at"].tzinfo)
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(zones), len({id(z) for z in zones}))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["8", "1"]
