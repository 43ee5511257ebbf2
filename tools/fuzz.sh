#!/usr/bin/env bash
# Coverage-guided fuzzing of the tickcodec functions (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer). tickcodec is built with clang and coverage instrumentation
# in its own build dir; the driver embeds the interpreter and runs fuzz/tickcodec_harness.py.
#
#   FUZZ_SECONDS  length of the run (default 1800; make test-asan runs a short one)
#   FUZZ_DIR      build dir (default build-fuzz); the corpus grows in FUZZ_DIR/corpus
#
# Prints executions and coverage; exits non-zero when the fuzzer found a crash, whose
# input is left in FUZZ_DIR/artifacts: copy it into tests/regress/fuzz_inputs/, where
# the suite replays it, and fix the fault.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-1800}
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
PY=$PWD/${VENV:-.venv}/bin/python

# clang and its libFuzzer runtime (Debian packages), installed once.
tools/apt-ensure.sh clang-14 libclang-rt-14-dev

export PATH="$PWD/${VENV:-.venv}/bin:$PATH"
mkdir -p "$FUZZ_DIR"
cmake -S . -B "$FUZZ_DIR" -G Ninja -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DENABLE_SANITIZERS=ON -DQX_WERROR=ON \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >"$FUZZ_DIR/configure.log" 2>&1 ||
    { cat "$FUZZ_DIR/configure.log"; exit 1; }
cmake --build "$FUZZ_DIR" -j2 --target tickcodec

# The driver links the interpreter and the protobuf runtime the module uses, and exports
# the sanitizer and coverage entry points to the module it loads.
inc=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
libdir=$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')
clang++-14 -std=c++17 -g -O1 -Wall -Wextra -Werror -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$inc" \
    fuzz/fuzz_tickcodec.cpp -o "$FUZZ_DIR/fuzz_tickcodec" -rdynamic \
    -L"$libdir" -Wl,-rpath,"$libdir" -lpython"$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" -lprotobuf

corpus=$FUZZ_DIR/corpus
mkdir -p "$corpus" "$FUZZ_DIR/artifacts"
"$PY" fuzz/make_corpus.py "$corpus"

# Python objects come from malloc so that the sanitizer sees each one. Leaks are checked
# by the suite and the soak: the interpreter's caches would make every input look leaky.
export PYTHONPATH=$PWD/$FUZZ_DIR/lib:$PWD/fuzz PYTHONMALLOC=malloc
export PYTHONHOME=$("$PY" -c 'import sys; print(sys.base_prefix)')
export ASAN_OPTIONS=detect_leaks=0:check_initialization_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1
log=$FUZZ_DIR/fuzz.log
echo "fuzz: ${FUZZ_SECONDS}s, corpus $corpus ($(ls "$corpus" | wc -l) inputs)"
rc=0
"$FUZZ_DIR/fuzz_tickcodec" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=3072 -max_len=4096 -artifact_prefix="$FUZZ_DIR/artifacts/" \
    "$corpus" >"$log" 2>&1 || rc=$?
grep -E "^INFO: Loaded [0-9]+ modules" "$log" | head -1 || true
grep -E "^#[0-9]+[[:space:]]+(DONE|pulse)" "$log" | tail -3 || true
grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" \
    "$log" | sort -u || true
if [ "$rc" -ne 0 ]; then
    tail -60 "$log"
    echo "fuzz: FAILED (exit $rc); crash inputs: $(ls "$FUZZ_DIR/artifacts")"
    exit "$rc"
fi

# Coverage of tickcodec's own sources: replay the corpus once and add up the edges.
"$FUZZ_DIR/fuzz_tickcodec" -runs=0 -print_coverage=1 "$corpus" >"$FUZZ_DIR/coverage.log" 2>&1
awk '/COVERED_FUNC/ && /\/tickcodec\/[a-z_]+\.cpp:/ {
        split($5, e, "/"); hit += e[1]; all += e[2]; f++; if ($1 == "COVERED_FUNC:") fc++ }
     END { printf "fuzz: coverage of tickcodec/*.cpp: %d of %d edges (%.0f%%), %d of %d functions\n",
                  hit, all, all ? 100 * hit / all : 0, fc, f }' "$FUZZ_DIR/coverage.log"
echo "fuzz: ok"
