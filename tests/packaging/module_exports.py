"""The dynamic exports of built extension modules."""
import subprocess
import sysconfig

EXT = sysconfig.get_config_var("EXT_SUFFIX")

# Each Python module and the init function it exports, its only export.
MODULE_INIT = {"corebind": "PyInit_corebind", "_corebind_impl": "PyInit_corebind",
               "tickcodec": "PyInit_tickcodec"}


def module_exports(folder):
    """{module name: set of defined dynamic symbols} of the extension modules in folder."""
    found = {}
    for path in folder.glob("*" + EXT):
        out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                             text=True, check=True).stdout
        found[path.name[: -len(EXT)]] = {line.split()[-1] for line in out.splitlines() if line.strip()}
    return found
