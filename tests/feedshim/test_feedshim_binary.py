"""What the built libfeedshim.so exports, needs, and its forwarders' machine code."""
import pathlib
import platform
import re
import shutil
import subprocess

import pytest
from feedshim_ctypes import EXPORTS, METHOD_EXPORTS, SLOT, VENDOR_CREATE, VENDOR_VERSION

REPO_DEF = pathlib.Path(__file__).resolve().parents[2] / "feedshim" / "feedshim.def"

needs_binutils = pytest.mark.skipif(
    not (shutil.which("readelf") and shutil.which("objdump")), reason="binutils not installed")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def defined_dynamic_symbols(path):
    """{name: (address, size)} of the symbols the library defines for others."""
    syms = {}
    for line in run("readelf", "--dyn-syms", "-W", str(path)).splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) >= 8 and f[0].endswith(":") and f[6] != "UND" and f[4] in ("GLOBAL", "WEAK"):
            syms[f[7].split("@")[0]] = (int(f[1], 16), int(f[2], 0))
    return syms


@needs_binutils
def test_exports_are_exactly_the_eleven_forwarders(shim_path):
    assert sorted(defined_dynamic_symbols(shim_path)) == EXPORTS


@needs_binutils
def test_needs_only_the_vendor_library_and_libc(shim_path):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", str(shim_path)))
    assert "libthostmduserapi_se.so" in needed
    assert set(needed) <= {"libthostmduserapi_se.so", "libc.so.6"}, needed


def test_windows_module_definition_gives_alphabetical_ordinals():
    rows = re.findall(r"^\s+(\w+)\s+@(\d+)\s*$", REPO_DEF.read_text(), re.M)
    assert [name for name, _ in rows] == EXPORTS
    assert [int(n) for _, n in rows] == list(range(1, len(EXPORTS) + 1))


def disassembly(path, address, size):
    out = run("objdump", "-d", "-w", "--no-show-raw-insn", "--start-address=%#x" % address,
              "--stop-address=%#x" % (address + size), str(path))
    insns = []
    for line in out.splitlines():
        m = re.match(r"\s*[0-9a-f]+:\s+(.*)$", line)
        if m:
            insns.append(" ".join(m.group(1).split()))
    return [i for i in insns if not i.startswith("endbr64")]


# Expected shape: the static functions are one jump through the GOT entry of
# the vendor function; a method loads the vtable from the handle and jumps to
# the slot of the vendor's virtual-method order.
EXPECTED = {"CreateFtdcMdApi": VENDOR_CREATE, "GetApiVersion": VENDOR_VERSION}
EXPECTED.update({name: SLOT[name] for name in METHOD_EXPORTS})


@needs_binutils
@pytest.mark.skipif(platform.machine() != "x86_64", reason="x86-64 machine code")
@pytest.mark.parametrize("name", EXPORTS)
def test_forwarder_is_a_bare_tail_jump(shim_path, name):
    address, size = defined_dynamic_symbols(shim_path)[name]
    insns = disassembly(shim_path, address, size)
    assert insns, name
    assert not [i for i in insns if re.match(r"(call|push|enter|leave|ret)", i)], insns
    assert not [i for i in insns if "%rsp" in i or "%rbp" in i], insns
    assert insns[-1].startswith("jmp"), insns
    target = EXPECTED[name]
    if isinstance(target, str):
        assert len(insns) == 1 and re.match(r"jmp \*0x[0-9a-f]+\(%rip\)", insns[0]), insns
        assert "<%s" % target in insns[0], insns
    else:
        # mov (%rdi),%R then jmp *OFF(%R), or the slot loaded first and jumped through.
        text = "; ".join(insns)
        offset = "%#x" % (8 * target) if target else ""
        fused = r"mov \(%rdi\),(%r\w+); jmp \*{0}\(\1\)".format(offset)
        split = r"mov \(%rdi\),(%r\w+); mov {0}\(\1\),(%r\w+); jmp \*\2".format(offset)
        assert re.fullmatch(fused, text) or re.fullmatch(split, text), insns
