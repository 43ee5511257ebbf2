"""The shim as C, C++ and Python callers find it: `cmake --install`, the
pkg-config file, and the README's loading snippet."""
import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from feedshim_ctypes import Vendor

REPO = pathlib.Path(__file__).resolve().parents[2]
DATA = pathlib.Path(__file__).resolve().parent / "data"


def run(*cmd, **kw):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert proc.returncode == 0, (cmd, proc.stdout, proc.stderr)
    return proc.stdout


@pytest.fixture(scope="module")
def prefix(build_dir, tmp_path_factory):
    """The shim installed alone; the vendor library stays in a folder of its own, as a
    user's real one does."""
    root = tmp_path_factory.mktemp("prefix")
    run("cmake", "--install", str(build_dir), "--prefix", str(root), "--component", "feedshim")
    return root


@pytest.fixture(scope="module")
def vendor_version(build_dir):
    return ctypes.string_at(Vendor(build_dir / "lib" / "libthostmduserapi_se.so").version()).decode()


@pytest.mark.skipif(not shutil.which("pkg-config"), reason="pkg-config not installed")
def test_install_lays_out_library_header_and_pkg_config(prefix):
    lib = prefix / "lib"
    real = [p.name for p in lib.iterdir() if p.name.startswith("libfeedshim") and not p.is_symlink()]
    assert real and re.fullmatch(r"libfeedshim\.so\.1\.\d+\.\d+", real[0]), real
    assert os.readlink(lib / "libfeedshim.so.1") == real[0]
    assert os.readlink(lib / "libfeedshim.so") == "libfeedshim.so.1"
    soname = re.search(r"\(SONAME\)\s+Library soname: \[(.+?)\]", run("readelf", "-d", str(lib / real[0])))
    assert soname and soname.group(1) == "libfeedshim.so.1"
    assert (prefix / "include" / "feedshim.h").is_file()
    env = dict(os.environ, PKG_CONFIG_PATH=str(lib / "pkgconfig"))
    flags = run("pkg-config", "--cflags", "--libs", "feedshim", env=env).split()
    dirs = {f[:2]: pathlib.Path(f[2:]).resolve() for f in flags if f[:2] in ("-I", "-L")}
    assert dirs == {"-I": (prefix / "include").resolve(), "-L": lib.resolve()}
    assert "-lfeedshim" in flags


STANDIN_INCLUDE_DIR = REPO / "standins" / "thostmduserapi_se" / "include"


def build_with_pkg_config(prefix, out, vendor_dir, rpath_link=True):
    """A C caller: cc with the flags pkg-config gives, and the vendor's folder for the linker."""
    if not shutil.which("pkg-config"):
        pytest.skip("pkg-config not installed")
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    flags = run("pkg-config", "--cflags", "--libs", "feedshim", env=env).split()
    if rpath_link:
        flags.append("-Wl,-rpath-link,%s" % vendor_dir)
    exe = out / "caller"
    cmd = ["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", str(DATA / "caller.c"), "-o", str(exe),
           *flags, "-I%s" % STANDIN_INCLUDE_DIR, "-ldl"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0 or not rpath_link, proc.stderr
    return exe if proc.returncode == 0 else proc.stderr


def build_with_cmake(prefix, out, vendor_dir):
    """A C++ caller: find_package(feedshim) and the target feedshim::feedshim."""
    run("cmake", "-S", str(DATA), "-B", str(out), "-DCMAKE_PREFIX_PATH=%s" % prefix,
        "-DSTANDIN_INCLUDE_DIR=%s" % STANDIN_INCLUDE_DIR, "-DVENDOR_DIR=%s" % vendor_dir)
    run("cmake", "--build", str(out))
    return out / "caller"


@pytest.mark.parametrize("build", [build_with_pkg_config, build_with_cmake],
                         ids=["pkg-config-c", "cmake-cxx"])
def test_callers_find_and_drive_the_installed_shim(prefix, tmp_path, vendor_version, build,
                                                   build_dir):
    vendor_dir = build_dir / "lib"
    exe = build(prefix, tmp_path, vendor_dir)
    env = dict(os.environ, LD_LIBRARY_PATH="%s:%s" % (prefix / "lib", vendor_dir))
    out = run(str(exe), env=env)
    assert out.splitlines() == [
        "version " + vendor_version,
        "subscribe 0",
        "GetApiVersion(0 args) this=none",
        "CreateFtdcMdApi(3 args) this=none",
        "RegisterFront(1 args) this=api",
        "Init(0 args) this=api",
        "SubscribeMarketData(2 args) this=api",
        "Release(0 args) this=api",
    ]


def test_link_needs_the_vendor_folder(prefix, tmp_path, build_dir):
    # What the README warns of: without the vendor library's folder, the link fails on it.
    error = build_with_pkg_config(prefix, tmp_path, build_dir / "lib", rpath_link=False)
    assert isinstance(error, str) and "libthostmduserapi_se.so" in error, error


def test_readme_snippet_runs_as_written(build_dir, tmp_path, vendor_version):
    text = (REPO / "README.md").read_text()
    section = text[text.index("**feedshim**"):]
    snippet = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert 'ctypes.CDLL("build/lib/libfeedshim.so")' in snippet
    # Run from a folder where build/ is this build tree, as from the repository root.
    (tmp_path / "build").symlink_to(build_dir)
    (tmp_path / "snippet.py").write_text(snippet)
    out = run(sys.executable, "snippet.py", cwd=tmp_path)
    assert out == vendor_version + "\n"
