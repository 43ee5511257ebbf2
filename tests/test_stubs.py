"""The type stubs match the modules: generated from the tables, nothing missing or extra."""
import ast
import os
import pathlib
import subprocess
import sys
import sysconfig
import venv

import pytest

import corebind
import tickcodec

REPO = pathlib.Path(__file__).resolve().parents[1]


def stub_names(path):
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Import):
            names.update(a.asname for a in node.names if a.asname == a.name)
    return {n for n in names if not n.startswith("_")}


def test_stubs_are_up_to_date():
    r = subprocess.run([sys.executable, str(REPO / "tools" / "gen_stubs.py"), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("module", [corebind, tickcodec], ids=["corebind", "tickcodec"])
def test_every_attribute_has_a_stub_and_back(module):
    if module is corebind and not hasattr(corebind, "f"):
        corebind.py_qxi_set_data_callback(lambda t, d: None)
    public = {n for n in vars(module) if not n.startswith("_")}
    stubbed = stub_names(REPO / "stubs" / ("%s-stubs" % module.__name__) / "__init__.pyi")
    assert public - stubbed == set(), "attributes without a stub"
    assert stubbed - public == set(), "stubs naming missing attributes"


def test_record_stubs_list_the_properties():
    tree = ast.parse((REPO / "stubs" / "corebind-stubs" / "__init__.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(corebind, node.name)
            props = [n for n, v in vars(cls).items() if isinstance(v, property)]
            stubbed = list(dict.fromkeys(f.name for f in node.body
                                         if isinstance(f, ast.FunctionDef) and f.decorator_list))
            assert stubbed == props, node.name


@pytest.mark.parametrize("numpy", [True, False], ids=["with-numpy", "without-numpy"])
def test_stubtest_agrees_with_the_runtime_modules(tmp_path, numpy):
    """The stubs in the tree, not the installed copies: MYPYPATH comes before the installed
    stub packages."""
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for module in ("corebind", "tickcodec"):
        (stubs / (module + ".pyi")).write_text(
            (REPO / "stubs" / ("%s-stubs" % module) / "__init__.pyi").read_text())
    # Run in a fresh interpreter (no `f` registered) and away from the tree (mypy's cache).
    # Under the sanitizer run, mypy's own leaks at exit are not this test's business.
    env = dict(os.environ, MYPYPATH=str(stubs))
    if "ASAN_PYTHON_OPTIONS" in env:
        env["ASAN_PYTHON_OPTIONS"] += ":detect_leaks=0"
    python = sys.executable
    if not numpy:
        # numpy is an optional extra: the stubs must hold in an environment without it. That
        # environment sees this one's packages, numpy's left out.
        site = tmp_path / "site"
        site.mkdir()
        for entry in pathlib.Path(sysconfig.get_paths()["platlib"]).iterdir():
            if not entry.name.startswith("numpy"):
                (site / entry.name).symlink_to(entry)
        venv.EnvBuilder().create(tmp_path / "env")
        python = str(tmp_path / "env" / "bin" / "python")
        env_site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                                  capture_output=True, text=True, check=True).stdout.strip()
        pathlib.Path(env_site, "outer.pth").write_text(str(site) + "\n")
    r = subprocess.run([python, "-m", "mypy.stubtest", "corebind", "tickcodec",
                        "--allowlist", str(REPO / "tests" / "stubtest_allowlist.txt")],
                       capture_output=True, text=True, cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr
