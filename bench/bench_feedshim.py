"""shim_call: per-call time through feedshim's exports against direct virtual calls.

Runs the C++ driver feedshim_bench (built beside the libraries), which binds the
exports with dlsym like an outside caller and, in the same process and run,
makes the same virtual calls on the same vendor object directly. The stand-in's
call log is off while timing, so its methods are nearly empty and the ratio
shows the forwarding cost at its most visible.

Goal: at most 1.5x. The design's minimum is one extra indirect jump per call
(the export reads the vtable slot and jumps), about 0.5 ns, and the stand-in's
methods are almost empty (about 1.5 ns), so even a perfect forwarder shows as
roughly 1.3x here; against a method doing real work the jump is noise.
"""
import os
import pathlib
import re
import subprocess

from common import report, slower

REPO = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO / BUILD_DIR

CALLS = 10_000_000
LINE = re.compile(r"method=(\w+) calls=\d+ shim_ns=([\d.]+) direct_ns=([\d.]+)")


def run():
    exe = BUILD_DIR / "feedshim" / "feedshim_bench"
    shim = BUILD_DIR / "lib" / "libfeedshim.so"
    out = subprocess.run([str(exe), str(shim), str(CALLS)], check=True, capture_output=True,
                         text=True).stdout
    rows = [(m.group(1), float(m.group(2)) * 1e-9, float(m.group(3)) * 1e-9)
            for m in LINE.finditer(out)]
    if not rows:
        raise RuntimeError("feedshim_bench printed no results:\n" + out)
    lines = []
    for method, shim_s, direct_s in rows:
        lines.append(("%s via shim" % method, shim_s))
        lines.append(("%s direct (ratio %.2f)" % (method, shim_s / direct_s), direct_s))
    report("feedshim: call through the shim vs direct virtual call", lines)
    shim_total = sum(r[1] for r in rows)
    direct_total = sum(r[2] for r in rows)
    return [slower("shim_call", shim_total, direct_total, 1.5,
                   note="+%.2f ns per call" % ((shim_total - direct_total) / len(rows) * 1e9))]


if __name__ == "__main__":
    for t in run():
        print(t.line())
