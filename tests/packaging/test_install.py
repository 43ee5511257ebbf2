"""`cmake --install` puts the modules and their stubs into the platlib of the interpreter the
build was configured for (staged under DESTDIR here, so nothing real is touched); what a
configuration accepts and what it turns off."""
import os
import re
import subprocess
import sys
import sysconfig

import pytest
from module_exports import MODULE_INIT, module_exports

EXT = sysconfig.get_config_var("EXT_SUFFIX")


def cache_entry(build_dir, name):
    m = re.search(r"^%s:\w+=(.*)$" % name, (build_dir / "CMakeCache.txt").read_text(), re.M)
    return m.group(1) if m else None


def test_cmake_install_puts_modules_and_stubs_in_the_platlib(build_dir, tmp_path):
    python = cache_entry(build_dir, "Python_EXECUTABLE")
    platlib = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    cmake = cache_entry(build_dir, "CMAKE_COMMAND")
    subprocess.run([cmake, "--install", str(build_dir)], check=True,
                   capture_output=True, env=dict(os.environ, DESTDIR=str(tmp_path)))
    names = {p.name for p in (tmp_path / platlib.lstrip("/")).iterdir()}
    assert {"corebind" + EXT, "_corebind_impl" + EXT, "tickcodec" + EXT,
            "corebind-stubs", "tickcodec-stubs"} <= names
    # The stand-ins go beside the modules only in a build that asked for them.
    standins = cache_entry(build_dir, "BUILD_STANDINS") == "ON"
    assert ({"libdazer.so", "qx", "dazer_standin.py"} <= names) == standins


def test_a_plain_configure_is_a_user_build(build_dir, tmp_path):
    # What `pip install .` or a packager gets: warnings stay warnings, no stand-ins are built,
    # and corebind links against the link-only engine.
    cmake = cache_entry(build_dir, "CMAKE_COMMAND")
    python = cache_entry(build_dir, "Python_EXECUTABLE")
    repo = cache_entry(build_dir, "CMAKE_HOME_DIRECTORY")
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
    cmake = cache_entry(build_dir, "CMAKE_COMMAND")
    repo = cache_entry(build_dir, "CMAKE_HOME_DIRECTORY")
    package = cache_entry(build_dir, "pybind11_DIR")
    # The interpreter the venv was made from has no pybind11 of its own.
    base = os.path.join(sys.base_prefix, "bin", "python%d.%d" % sys.version_info[:2])
    args = [cmake, "-S", repo, "-B", str(tmp_path), "-G", "Ninja", "-DPython_EXECUTABLE=" + base]
    args.append("-Dpybind11_DIR=" + package if source == "cmake-package"
                else "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON")
    r = subprocess.run(args, capture_output=True, text=True)
    if source == "none":
        assert r.returncode != 0
        message = " ".join(r.stderr.split())  # CMake wraps it where the paths make it
        assert "pip install pybind11" in message and "pybind11-dev" in message, r.stderr
    else:
        assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("version", ["3.8", "3.16"])
def test_configure_refuses_an_interpreter_outside_the_range(build_dir, tmp_path, version):
    # The build's interpreter, made to report another version by a sitecustomize.
    python = cache_entry(build_dir, "Python_EXECUTABLE")
    (tmp_path / "sitecustomize.py").write_text(
        "import sys\nsys.version_info = (%s, 0, 'final', 0)\n" % version.replace(".", ", "))
    fake = tmp_path / "python3"
    fake.write_text('#!/bin/sh\nPYTHONPATH="%s" exec "%s" "$@"\n' % (tmp_path, python))
    fake.chmod(0o755)
    env = dict(os.environ, PATH=os.path.dirname(python) + os.pathsep + os.environ["PATH"])
    r = subprocess.run([cache_entry(build_dir, "CMAKE_COMMAND"),
                        "-S", cache_entry(build_dir, "CMAKE_HOME_DIRECTORY"), "-B", str(tmp_path / "b"),
                        "-G", "Ninja", "-DPython_EXECUTABLE=%s" % fake],
                       capture_output=True, text=True, env=env)
    assert r.returncode != 0
    assert "builds for CPython 3.9 to 3.15 only" in " ".join(r.stderr.split()), r.stderr


def test_a_public_api_only_build_imports_no_private_entry(build_dir):
    if cache_entry(build_dir, "QX_PUBLIC_API_ONLY") != "ON":
        pytest.skip("not a public-API-only build (QX_PUBLIC_API_ONLY)")
    def imported(pattern):
        (lib,) = (build_dir / "lib").glob(pattern)
        syms = subprocess.run(["readelf", "--dyn-syms", "-W", str(lib)], capture_output=True,
                              text=True, check=True).stdout
        return {line.split()[7].split("@")[0] for line in syms.splitlines()
                if " UND " in line and len(line.split()) > 7}

    corebind = imported("_corebind_impl*.so")
    assert "PyErr_PrintEx" in corebind
    assert not {name for name in corebind if name.startswith("_PyType_")}
    tickcodec = imported("tickcodec*.so")
    assert "PyCapsule_New" in tickcodec
    assert "_PyCapsule_SetTraverse" not in tickcodec
