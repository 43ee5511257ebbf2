"""What the built libfeedshim.so exports, needs, and its forwarders' machine code."""
import ctypes
import platform
import re
import shutil
import subprocess

import pytest
from feedshim_ctypes import EXPORTS, METHOD_EXPORTS, SLOT, VENDOR_FACTORIES, VENDOR_VERSION


needs_binutils = pytest.mark.skipif(
    not (shutil.which("readelf") and shutil.which("objdump")), reason="binutils not installed")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def symbol_rows(path, table="--dyn-syms"):
    """(name, value, size, type, bind, section) per symbol of the table."""
    for line in run("readelf", table, "-W", str(path)).splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) >= 8 and f[0].endswith(":") and f[0][:-1].isdigit():
            yield f[7].split("@")[0], int(f[1], 16), int(f[2], 0), f[3], f[4], f[6]


def defined_dynamic_symbols(path):
    """{name: (address, size)} of the symbols the library defines for others."""
    return {name: (value, size) for name, value, size, _, bind, ndx in symbol_rows(path)
            if ndx != "UND" and bind in ("GLOBAL", "WEAK")}


@needs_binutils
def test_exports_are_exactly_the_forwarders(shim_path):
    assert sorted(defined_dynamic_symbols(shim_path)) == EXPORTS


@needs_binutils
def test_needs_only_the_vendor_library_and_libc(shim_path):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-d", str(shim_path)))
    assert "libthostmduserapi_se.so" in needed
    assert set(needed) <= {"libthostmduserapi_se.so", "libc.so.6"}, needed


@needs_binutils
def test_vendor_factories_are_weak_references_and_the_rest_strong(shim_path):
    # Weak: a vendor library without one of them still loads the shim. The
    # only other undefined symbols are the C runtime's optional hooks.
    undefined = {name: bind for name, _, _, _, bind, ndx in symbol_rows(shim_path)
                 if ndx == "UND" and name}
    factories = set(VENDOR_FACTORIES.values())
    assert {undefined.get(name) for name in factories} == {"WEAK"}, undefined
    assert undefined.pop(VENDOR_VERSION) == "GLOBAL"
    assert {bind for name, bind in undefined.items() if name not in factories} <= {"WEAK"}, undefined


def test_windows_module_definition_gives_alphabetical_ordinals(build_dir):
    made = build_dir / "feedshim" / "feedshim.def"  # from feedshim/feedshim.exports
    rows = re.findall(r"^\s+(\w+)\s+@(\d+)\s*$", made.read_text(), re.M)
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


# Expected shape: GetApiVersion is one jump through the GOT entry of the vendor
# function; a method loads the vtable from the handle and jumps to the slot of
# the vendor's virtual-method order. CreateFtdcMdApi is chosen when loaded:
# test_create_is_bound_to_the_form_of_the_vendor_factory.
EXPECTED = {"GetApiVersion": VENDOR_VERSION}
EXPECTED.update({name: SLOT[name] for name in METHOD_EXPORTS})


def assert_bare_tail_jump(insns):
    assert insns
    assert not [i for i in insns if re.match(r"(call|push|enter|leave|ret)", i)], insns
    assert not [i for i in insns if "%rsp" in i or "%rbp" in i], insns
    assert insns[-1].startswith("jmp"), insns


@needs_binutils
@pytest.mark.skipif(platform.machine() != "x86_64", reason="x86-64 machine code")
@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_forwarder_is_a_bare_tail_jump(shim_path, name):
    address, size = defined_dynamic_symbols(shim_path)[name]
    insns = disassembly(shim_path, address, size)
    assert_bare_tail_jump(insns)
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


# What the loader binds CreateFtdcMdApi to, per form of the vendor library: the
# two-flag factory itself (no code of the shim in between), a thunk that sets
# the production flag (fourth argument register) and jumps to the three-flag
# factory, or a function returning NULL.
CREATE_BINDING = {
    "three-flag": ("create_in_production_mode",
                   [r"mov \$0x1,%ecx",
                    r"jmp \*0x[0-9a-f]+\(%rip\) # [0-9a-f]+ <" + VENDOR_FACTORIES["three-flag"] + r"\b.*"]),
    "no-factory": ("create_unavailable", [r"xor %eax,%eax", r"ret"]),
}


@needs_binutils
@pytest.mark.skipif(platform.machine() != "x86_64", reason="x86-64 machine code")
def test_create_is_bound_to_the_form_of_the_vendor_factory(shim, shim_path, vendor_lib, vendor_form):
    bound = ctypes.cast(shim.CreateFtdcMdApi, ctypes.c_void_p).value
    if vendor_form == "two-flag":
        assert bound == ctypes.cast(vendor_lib.factory, ctypes.c_void_p).value
        return
    # The shim's load address, from an ordinary export, locates its local thunks.
    base = (ctypes.cast(shim.GetApiVersion, ctypes.c_void_p).value
            - defined_dynamic_symbols(shim_path)["GetApiVersion"][0])
    local = {name: (value, size) for name, value, size, kind, _, _ in
             symbol_rows(shim_path, "--syms") if kind == "FUNC"}
    thunk, expected = CREATE_BINDING[vendor_form]
    address, size = local[thunk]
    assert bound == base + address
    insns = disassembly(shim_path, address, size)
    assert len(insns) == len(expected), insns
    for insn, pattern in zip(insns, expected):
        assert re.fullmatch(pattern, insn), insns
    if vendor_form == "three-flag":
        assert_bare_tail_jump(insns)
