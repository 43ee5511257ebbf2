"""`pip install .` builds a wheel of corebind and tickcodec that installs and imports in a
fresh Python 3.9 virtual environment, with the engine library from the platform."""
import os
import pathlib
import subprocess
import sys
import venv

REPO = pathlib.Path(__file__).resolve().parents[2]


def test_wheel_installs_and_imports_in_a_fresh_venv(tmp_path, build_dir):
    dist = tmp_path / "dist"
    subprocess.run([sys.executable, "-m", "pip", "wheel", str(REPO), "--no-deps",
                    "--no-build-isolation", "-q", "-w", str(dist)], check=True, cwd=REPO)
    wheels = list(dist.glob("qx_native-*-cp39-*.whl"))
    assert len(wheels) == 1
    env_dir = tmp_path / "env"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    py = env_dir / "bin" / "python"
    subprocess.run([str(py), "-m", "pip", "install", "-q", "--no-index", str(wheels[0])],
                   check=True)
    site = subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    installed = {p.name for p in pathlib.Path(site).iterdir()}
    assert "libdazer.so" not in installed and "qx" not in installed  # the platform provides them
    assert {"corebind-stubs", "tickcodec-stubs"} <= installed
    env = dict(os.environ, LD_LIBRARY_PATH=str(build_dir / "lib"),
               PYTHONPATH=str(REPO / "standins" / "qx"))
    probe = ("import corebind, tickcodec, sys; "
             "assert corebind.__file__.startswith(sys.prefix), corebind.__file__; "
             "assert tickcodec.__file__.startswith(sys.prefix); "
             "d = {}; assert tickcodec.to_tick(b'', 0, d) == 0; "
             "print(len([n for n in dir(corebind) if n.startswith('py_')]))")
    r = subprocess.run([str(py), "-c", probe], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "179"
