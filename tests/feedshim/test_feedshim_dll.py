"""feedshim.dll (MinGW-w64 cross build): exports and ordinals as the module definition made
for it gives them, imports of only the vendor DLL, the C runtime and KERNEL32.dll, and no
debug sections in the Release build."""
import re
import shutil
import subprocess

import pytest
from feedshim_ctypes import EXPORTS

OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump")
# The vendor's GetApiVersion under its MSVC (x64) decoration.
VENDOR_IMPORTS = {"?GetApiVersion@CThostFtdcMdApi@@SAPEBDXZ"}
# What a MinGW-w64 DLL's runtime start-up imports besides the vendor DLL.
RUNTIME_DLLS = {"kernel32.dll", "msvcrt.dll"}


@pytest.fixture(scope="module")
def dll_header(build_dir):
    if not shutil.which("x86_64-w64-mingw32-g++") or not OBJDUMP:
        pytest.skip("MinGW-w64 cross compiler not installed (feedshim/ensure-mingw.sh)")
    dll = build_dir / "feedshim-mingw" / "feedshim.dll"
    assert dll.is_file(), "the cross compiler is installed but %s was not built" % dll
    return subprocess.run([OBJDUMP, "-p", "-h", str(dll)], check=True, capture_output=True,
                          text=True).stdout


def exports(header):
    """{name: ordinal} from the export directory."""
    base = int(re.search(r"Ordinal Base (\d+)", header).group(1))
    table = header[header.index("[Ordinal/Name Pointer] Table"):]
    rows = re.findall(r"^\s+\[\s*(\d+)\] (\S+)$", table, re.M)
    return {name: base + int(index) for index, name in rows}


def imports(header):
    """{dll name (lower case): [imported names]} from the import directory."""
    found = {}
    for block in header.split("DLL Name: ")[1:]:
        lines = block.splitlines()
        names = [m.group(1) for m in (re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", l) for l in lines[1:]) if m]
        found[lines[0].strip().lower()] = names
    return found


def test_dll_exports_exactly_the_module_definition(dll_header, build_dir):
    made = build_dir / "feedshim-mingw" / "feedshim.def"  # from feedshim/feedshim.exports
    defined = {name: int(n) for name, n in
               re.findall(r"^\s+(\w+)\s+@(\d+)\s*$", made.read_text(), re.M)}
    assert sorted(defined) == EXPORTS
    assert exports(dll_header) == defined
    # Nothing exported by ordinal alone either.
    assert re.search(r"Export Address Table\s+0*([0-9a-f]+)", dll_header).group(1) == "%x" % len(EXPORTS)


def test_release_dll_has_no_debug_sections(dll_header):
    sections = re.findall(r"^\s*\d+\s+(\.\S+)\s+[0-9a-f]{8}", dll_header, re.M)
    assert sections and not [s for s in sections if s.startswith(".debug")], sections


def test_dll_imports_only_the_vendor_dll_and_the_c_runtime(dll_header):
    found = imports(dll_header)
    assert set(found.pop("thostmduserapi_se.dll")) == VENDOR_IMPORTS
    assert set(found) <= RUNTIME_DLLS | {d for d in found if d.startswith("api-ms-win-crt-")}, found
