"""shim_call: per-call time through feedshim's exports against direct virtual calls.

Runs the C++ driver feedshim_bench (built beside the libraries), which binds the
exports with dlsym like an outside caller and, in the same process and round,
makes the same virtual calls on the same vendor object directly. The stand-in's
call log is off while timing, so its methods are nearly empty and the ratio
shows the forwarding cost at its most visible.

Goal: at most 1.5x. The design's minimum is one extra indirect jump per call
(the export reads the vtable slot and jumps), about 0.5 ns, and the stand-in's
methods are almost empty (about 1.5 ns), so even a perfect forwarder shows as
roughly 1.3x here; against a method doing real work the jump is noise.
"""
import re
import subprocess
from collections import defaultdict

from common import BUILD_DIR, ROUNDS, Pair, median, report, slower

CALLS = 5_000_000
LINE = re.compile(r"round=(\d+) method=(\w+) calls=\d+ shim_ns=([\d.]+) direct_ns=([\d.]+)")


def run():
    exe = BUILD_DIR / "feedshim" / "feedshim_bench"
    shim = BUILD_DIR / "lib" / "libfeedshim.so"
    out = subprocess.run([str(exe), str(shim), str(CALLS), str(ROUNDS)], check=True,
                         capture_output=True, text=True).stdout
    # method -> ([shim ns per round], [direct ns per round]); round 0 is the driver's warm-up
    methods = defaultdict(lambda: ([], []))
    for m in LINE.finditer(out):
        if int(m.group(1)) > 0:
            methods[m.group(2)][0].append(float(m.group(3)) * 1e-9)
            methods[m.group(2)][1].append(float(m.group(4)) * 1e-9)
    if not methods:
        raise RuntimeError("feedshim_bench printed no results:\n" + out)
    lines = []
    for method, (shim_s, direct_s) in methods.items():
        lines.append(("%s via shim" % method, shim_s))
        lines.append(("%s direct (ratio %.2f)" % (method, median(shim_s) / median(direct_s)),
                      direct_s))
    report("feedshim: call through the shim vs direct virtual call", lines)
    # Per round, the three methods' calls together.
    total = Pair([sum(r) for r in zip(*(s for s, _ in methods.values()))],
                 [sum(r) for r in zip(*(d for _, d in methods.values()))])
    return [slower("shim_call", total, 1.5)]


if __name__ == "__main__":
    for t in run():
        print(t.line())
