"""`cmake --install` puts the modules and their stubs into the platlib of the interpreter the
build was configured for (staged under DESTDIR here, so nothing real is touched)."""
import os
import re
import subprocess
import sys
import sysconfig

import pytest
from module_exports import MODULE_INIT, module_exports

EXT = sysconfig.get_config_var("EXT_SUFFIX")


def test_cmake_install_puts_modules_and_stubs_in_the_platlib(build_dir, tmp_path):
    cache = (build_dir / "CMakeCache.txt").read_text()
    python = re.search(r"^Python_EXECUTABLE:\w+=(.*)$", cache, re.M).group(1)
    platlib = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    cmake = re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", cache, re.M).group(1)
    subprocess.run([cmake, "--install", str(build_dir)], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=str(tmp_path)))
    names = {p.name for p in (tmp_path / platlib.lstrip("/")).iterdir()}
    assert {"corebind" + EXT, "_corebind_impl" + EXT, "tickcodec" + EXT,
            "corebind-stubs", "tickcodec-stubs"} <= names
    # The stand-ins go beside the modules only in a build that asked for them.
    standins = re.search(r"^BUILD_STANDINS:BOOL=ON$", cache, re.M) is not None
    assert ({"libdazer.so", "qx", "dazer_standin.py"} <= names) == standins


def test_a_plain_configure_is_a_user_build(build_dir, tmp_path):
    # What `pip install .` or a packager gets: warnings stay warnings, no stand-ins are built,
    # and corebind links against the link-only engine.
    cache = (build_dir / "CMakeCache.txt").read_text()
    cmake = re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", cache, re.M).group(1)
    python = re.search(r"^Python_EXECUTABLE:\w+=(.*)$", cache, re.M).group(1)
    repo = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M).group(1)
    env = dict(os.environ, PATH=os.path.dirname(python) + os.pathsep + os.environ["PATH"])
    subprocess.run([cmake, "-S", repo, "-B", str(tmp_path), "-G", "Ninja",
                    "-DPython_EXECUTABLE=" + python], check=True, capture_output=True, env=env)
    ninja = (tmp_path / "build.ninja").read_text()
    assert "-Wall" in ninja and "-Werror" not in ninja
    assert "dazer_standin.cpp" not in ninja and "thostmduserapi_se.cpp" not in ninja
    assert "dazer_linkonly.c" in ninja
    assert "parse_check" not in ninja  # the suite's helper comes with the stand-ins only


def test_every_module_exports_its_init_function_only(build_dir):
    assert module_exports(build_dir / "lib") == {m: {f} for m, f in MODULE_INIT.items()}


@pytest.mark.parametrize("source", ["none", "cmake-package"])
def test_pybind11_from_a_cmake_package(build_dir, tmp_path, source):
    # Without pip, pybind11 may come from the configured Python or from a CMake package;
    # with neither, the error names both.
    cache = (build_dir / "CMakeCache.txt").read_text()
    cmake = re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", cache, re.M).group(1)
    repo = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M).group(1)
    package = re.search(r"^pybind11_DIR:PATH=(.*)$", cache, re.M).group(1)
    # The interpreter the venv was made from has no pybind11 of its own.
    base = os.path.join(sys.base_prefix, "bin", "python%d.%d" % sys.version_info[:2])
    args = [cmake, "-S", repo, "-B", str(tmp_path), "-G", "Ninja", "-DPython_EXECUTABLE=" + base]
    args.append("-Dpybind11_DIR=" + package if source == "cmake-package"
                else "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON")
    r = subprocess.run(args, capture_output=True, text=True)
    if source == "none":
        assert r.returncode != 0
        assert "pip install pybind11" in r.stderr and "pybind11-dev" in r.stderr, r.stderr
    else:
        assert r.returncode == 0, r.stderr
