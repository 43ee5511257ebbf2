#!/usr/bin/env bash
# The modules, the stand-ins and the shim built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan), the whole suite run against them, then a
# short fuzz run of tickcodec and corebind, half the time each (tools/fuzz.sh).
#
#   ASAN_DIR      build dir (default build-asan)
#   FUZZ_SECONDS  length of the fuzz run (default 180; 0 skips it)
#   ASAN_SOAK_CALLS, ASAN_STRESS_EVENTS  lengths of the soak and event stress runs under
#                 the sanitizers (memory errors, reference counts)
#   LEAK_SOAK_CALLS, LEAK_STRESS_EVENTS  lengths of the leak-bounded runs on the ordinary
#                 build
#
# The instrumented modules are found through PYTHONPATH only, ahead of the venv's
# site-packages, and never installed: the ordinary build in .venv stays as it is.
# feedshim's own forwarders are left uninstrumented by its CMakeLists (each must stay a
# bare tail jump); the vendor stand-in behind them is instrumented.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ASAN_DIR=${ASAN_DIR:-build-asan}
FUZZ_SECONDS=${FUZZ_SECONDS:-180}
PY=$ROOT/${VENV:-.venv}/bin/python

export PATH="$ROOT/${VENV:-.venv}/bin:$PATH"
mkdir -p "$ASAN_DIR"
cmake -S . -B "$ASAN_DIR" -G Ninja -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENABLE_SANITIZERS=ON -DBUILD_STANDINS=ON -DQX_WERROR=ON >"$ASAN_DIR/configure.log" 2>&1 ||
    { cat "$ASAN_DIR/configure.log"; exit 1; }
cmake --build "$ASAN_DIR" -j2

# The suite, in a subshell: its environment must not reach the fuzz run.
(
    # The runtimes go first into every interpreter of the run (tools/asan/python, which the
    # start-up hook makes sys.executable, so child interpreters get them too).
    export ASAN_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    export ASAN_REAL_PYTHON=$PY ASAN_PYTHON_WRAPPER=$ROOT/tools/asan/python
    # Leaks are checked when each interpreter exits; tools/lsan.supp says which are the
    # interpreter's own. Python objects come from malloc so that the sanitizer sees every one
    # (pymalloc's arenas would hide them, and the pointers they hold).
    # intercept_tls_get_addr=0: the runtime records each dynamic TLS block (the thread_local
    # data of tickcodec and libprotobuf, which glibc allocates with malloc on first use), and
    # for a block that starts 16 bytes into a page it takes the extent from an older glibc's
    # header in front of it; here that is the allocator's chunk header, so the leak checker's
    # tracer scanned a garbage range and died ("Tracer caught signal 11") whenever the heap
    # put a block there. Unrecorded, each block is still a heap block reachable through the
    # thread's DTV, so what it points to stays reachable (tests/regress holds both).
    export ASAN_PYTHON_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0
    export LSAN_OPTIONS=suppressions=$ROOT/tools/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export PYTHONMALLOC=malloc
    export PYTHONPATH=$ROOT/tools/asan:$ROOT/$ASAN_DIR/lib:$ROOT/standins/qx:$ROOT/standins/dazer
    export BUILD_DIR=$ROOT/$ASAN_DIR

    # Make sure the run sees the instrumented modules and the runtime, nothing from .venv.
    tools/asan/python -c '
import sys
import corebind, dazer_standin, tickcodec
lib = sys.argv[1]
for m in (corebind, tickcodec):
    assert m.__file__.startswith(lib + "/"), "%s comes from %s" % (m.__name__, m.__file__)
assert dazer_standin._load()._name.startswith(lib + "/"), "engine stand-in not from " + lib
maps = open("/proc/self/maps").read()
assert "libasan" in maps and "libubsan" in maps, "sanitizer runtimes not loaded"
print("asan: modules from", lib)
' "$ROOT/$ASAN_DIR/lib"

    tools/asan/python -m pytest -q -p no:cacheprovider tests

    # The soak and the event stress, shorter, for what the sanitizers see on their paths:
    # memory errors, undefined behaviour and reference counts. Freed memory waits in the
    # sanitizer's quarantine and objects come from malloc, so they bound no memory here
    # (and say so); LeakSanitizer counts every object the garbage collector tracks as
    # reachable. Leaks are bounded on the ordinary build below.
    echo "test-asan: soak and event stress under the sanitizers (memory errors, reference counts)"
    SOAK_CALLS=${ASAN_SOAK_CALLS:-20000} tools/asan/python tests/stress/soak.py | grep -v "^  "
    STRESS_EVENTS=${ASAN_STRESS_EVENTS:-200000} tools/asan/python tests/stress/events.py
)

# Leak bounds on the ordinary build (.venv, as make build leaves it): resident memory,
# allocated blocks and reference counts, over shorter runs than make soak.
echo "test-asan: soak and event stress on the ordinary build (leaks: memory, blocks, reference counts)"
tools/build.sh >"$ASAN_DIR/ordinary-build.log" || { cat "$ASAN_DIR/ordinary-build.log"; exit 1; }
SOAK_CALLS=${LEAK_SOAK_CALLS:-100000} "$PY" tests/stress/soak.py | grep -v "^  "
STRESS_EVENTS=${LEAK_STRESS_EVENTS:-200000} "$PY" tests/stress/events.py

if [ "$FUZZ_SECONDS" -gt 0 ]; then
    FUZZ_SECONDS=$FUZZ_SECONDS tools/fuzz.sh
fi
echo "test-asan: ok"
