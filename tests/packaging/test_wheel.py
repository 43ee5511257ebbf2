"""`pip install .` builds a wheel of corebind and tickcodec for the running interpreter, without
writing into the source tree; the wheel says what it is, holds the modules and their stubs
only, and installs and imports in a fresh virtual environment with the engine library from
the platform."""
import email
import os
import pathlib
import platform
import subprocess
import sys
import sysconfig
import venv
import zipfile

import pytest
from module_exports import MODULE_INIT, module_exports
from packaging.specifiers import SpecifierSet

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "corebind"))
from wrapper_table import wrappers  # noqa: E402

TAG = "cp%d%d" % sys.version_info[:2]
EXT = sysconfig.get_config_var("EXT_SUFFIX")


def tree_state(skip):
    """Every path in the checkout, tracked or not, ignored or not, with git's view of it,
    except under the top-level folders in skip."""
    r = subprocess.run(["git", "status", "--porcelain", "--ignored", "--untracked-files=all"],
                       cwd=REPO, capture_output=True, text=True, check=True)
    return {line for line in r.stdout.splitlines() if line[3:].strip('"').split("/")[0] not in skip}


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    dist = tmp_path_factory.mktemp("dist")
    # Development builds and environments that already exist may be busy with other work;
    # anything new at the top, or any change elsewhere, comes from this build.
    busy = {p.name for p in REPO.iterdir() if p.name.startswith(("build", ".venv"))}
    before = tree_state(busy)
    subprocess.run([sys.executable, "-m", "pip", "wheel", str(REPO), "--no-deps",
                    "--no-build-isolation", "-q", "-w", str(dist)], check=True, cwd=REPO)
    assert tree_state(busy) == before, "the build wrote into the source tree"
    wheels = list(dist.glob("*.whl"))
    assert [w.name for w in wheels] == ["qx_native-0.1.0-%s-%s-linux_x86_64.whl" % (TAG, TAG)]
    return wheels[0]


def test_metadata_says_what_the_package_is(wheel):
    with zipfile.ZipFile(wheel) as z:
        meta = email.message_from_bytes(z.read("qx_native-0.1.0.dist-info/METADATA"))
        license_text = z.read("qx_native-0.1.0.dist-info/licenses/LICENSE").decode()
    assert license_text == (REPO / "LICENSE").read_text()
    assert "All rights reserved" in license_text
    classifiers = meta.get_all("Classifier")
    assert "License :: Other/Proprietary License" in classifiers
    assert meta["Description-Content-Type"] == "text/markdown"
    assert "# qx native layer" in meta.get_payload()
    # The versions named in the classifiers are exactly those requires-python admits.
    requires = SpecifierSet(meta["Requires-Python"])
    assert requires.contains(platform.python_version())
    admitted = {"3.%d" % m for m in range(6, 20) if requires.contains("3.%d.0" % m)}
    named = {c.rsplit(" ", 1)[1] for c in classifiers
             if c.startswith("Programming Language :: Python :: 3.")}
    assert named == admitted


def test_wheel_holds_modules_and_stubs_only(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as z:
        top = {n.split("/")[0] for n in z.namelist() if ".dist-info/" not in n}
        z.extractall(tmp_path)
    assert top == {"corebind" + EXT, "_corebind_impl" + EXT, "tickcodec" + EXT,
                   "corebind-stubs", "tickcodec-stubs"}
    assert module_exports(tmp_path) == {m: {f} for m, f in MODULE_INIT.items()}

    def needed(name):
        out = subprocess.run(["readelf", "-d", str(tmp_path / name)], capture_output=True,
                             text=True, check=True).stdout
        return {line.split("[")[1].split("]")[0] for line in out.splitlines() if "(NEEDED)" in line}

    # The extension proper keeps its load-time link to the engine; the loader Python opens has none.
    assert "libdazer.so" in needed("_corebind_impl" + EXT)
    assert "libdazer.so" not in needed("corebind" + EXT)


def test_wheel_installs_and_imports_in_a_fresh_venv(wheel, tmp_path, build_dir):
    env_dir = tmp_path / "env"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    py = env_dir / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--no-index", str(wheel)], check=True)
    site = subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    env = dict(os.environ, PYTHONPATH=str(REPO / "standins" / "qx"))
    env.pop("LD_LIBRARY_PATH", None)

    # Without the engine library the import says what is missing and where it goes.
    r = subprocess.run([str(py), "-c", "import corebind"], env=env, capture_output=True, text=True)
    assert r.returncode != 0
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: corebind needs the engine library libdazer.so"), last
    assert "beside the module, in %s," % site in last and "LD_LIBRARY_PATH" in last

    env["LD_LIBRARY_PATH"] = str(build_dir / "lib")
    probe = ("import corebind, tickcodec, sys; "
             "assert corebind.__file__.startswith(sys.prefix), corebind.__file__; "
             "assert tickcodec.__file__.startswith(sys.prefix); "
             "d = {}; assert tickcodec.to_tick(b'', 0, d) == 0; "
             "print(corebind.__name__, corebind.py_qxi_run.__module__, "
             "len([n for n in dir(corebind) if n.startswith('py_')]))")
    r = subprocess.run([str(py), "-c", probe], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["corebind", "corebind", str(len(wrappers()))]


def test_wheel_beside_another_protobuf_runtime(wheel, tmp_path, build_dir):
    # grpcio-tools carries its own protobuf runtime. A tickcodec with a private runtime (a
    # static, hidden protobuf: tools/private-protobuf.sh, as the portable wheels have) runs
    # beside it in every order and with either dlopen flags. One linked to the system's
    # shared libprotobuf shares that library's process-wide symbols: only tickcodec loaded
    # first with the default flags is safe (the README says so).
    env_dir = tmp_path / "env"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    py = str(env_dir / "bin" / "python")
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    subprocess.run(pip + ["--no-index", str(wheel)], check=True)
    r = subprocess.run(pip + ["--only-binary", ":all:", "grpcio-tools", "numpy"],
                       capture_output=True, text=True)
    if r.returncode:
        pytest.skip("no grpcio-tools or numpy wheel for this interpreter: "
                    + (r.stderr.strip().splitlines() or ["?"])[-1])
    for lib in build_dir.joinpath("lib").glob("lib*.so*"):
        if lib.name.startswith(("libfeedshim", "libthostmduserapi_se")):
            os.symlink(lib, env_dir / "lib" / lib.name)
    env = dict(os.environ, LD_LIBRARY_PATH=str(build_dir / "lib"),
               PYTHONPATH=os.pathsep.join(str(REPO / "standins" / p) for p in ("qx", "dazer")))
    r = subprocess.run([py, str(REPO / "tools" / "protobuf_coexist.py")], env=env,
                       capture_output=True, text=True, cwd=tmp_path)
    outcome = {line.split(": ")[1].replace(" dlopen flags", ""): line.split(": ")[2].split()[0]
               for line in r.stdout.splitlines() if line.startswith("coexist: ")}
    assert len(outcome) == 4, r.stdout + r.stderr
    with zipfile.ZipFile(wheel) as z:
        z.extract("tickcodec" + EXT, tmp_path)
    dynamic = subprocess.run(["readelf", "-d", str(tmp_path / ("tickcodec" + EXT))],
                             capture_output=True, text=True, check=True).stdout
    if "libprotobuf" in dynamic:
        required = {"ours-first, default"}
    else:
        required = set(outcome)
    assert {case: outcome[case] for case in required} == dict.fromkeys(required, "ok"), r.stdout
