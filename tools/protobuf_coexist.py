"""The installed modules beside another protobuf user in one process: grpcio-tools, whose
extension carries its own protobuf runtime. Each case runs in a fresh interpreter and must exit
0: the smoke script (tools/wheel_smoke.py) after `from grpc_tools import protoc`, and before it
followed by a protoc compile through grpc_tools, each with the default dlopen flags and with
RTLD_GLOBAL (which some applications set).

    python tools/protobuf_coexist.py [SMOKE_SCRIPT]
"""
import itertools
import os
import pathlib
import subprocess
import sys
import tempfile

SMOKE = pathlib.Path(__file__).resolve().with_name("wheel_smoke.py")

CHILD = r"""
import os, pathlib, runpy, sys
order, flags, smoke, work = sys.argv[1:5]
if flags == "global":
    sys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)

def ours():
    runpy.run_path(smoke, run_name="__main__")

def theirs():
    from grpc_tools import protoc
    proto = pathlib.Path(work, "probe.proto")
    proto.write_text('syntax = "proto3";\npackage probe;\nmessage Probe { string name = 1; }\n')
    status = protoc.main(["protoc", "-I" + work, "--python_out=" + work, str(proto)])
    assert status == 0, "protoc through grpc_tools: status %r" % status
    assert pathlib.Path(work, "probe_pb2.py").exists()

if order == "grpc-first":
    from grpc_tools import protoc  # noqa: F401  (loads grpc_tools' protobuf first)
    ours()
    theirs()
else:
    ours()
    theirs()
    ours()
"""


def main() -> int:
    smoke = sys.argv[1] if len(sys.argv) > 1 else str(SMOKE)
    failed = 0
    for order, flags in itertools.product(("grpc-first", "ours-first"), ("default", "global")):
        with tempfile.TemporaryDirectory() as work:
            r = subprocess.run([sys.executable, "-c", CHILD, order, flags, smoke, work],
                               capture_output=True, text=True)
        tail = (r.stdout + r.stderr).strip().splitlines()[-3:]
        ok = r.returncode == 0
        failed |= not ok
        print("coexist: %s, %s dlopen flags: %s" % (order, flags, "ok" if ok else
              "FAILED (exit %d)\n  %s" % (r.returncode, "\n  ".join(tail))))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
