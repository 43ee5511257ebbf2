#!/usr/bin/env bash
# Coverage-guided fuzzing (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) of
# tickcodec's functions and corebind's bindings and record classes. The modules and the
# engine stand-in are built with clang and coverage instrumentation in their own build dir;
# one driver (fuzz/fuzz_python.cpp) per target embeds the interpreter and runs the target's
# harness (fuzz/tickcodec_harness.py, fuzz/corebind_harness.py).
#
#   FUZZ_SECONDS  length of the whole run, shared by the targets (default 1800; make
#                 test-asan runs a short one)
#   FUZZ_TARGETS  targets to run (default "tickcodec corebind")
#   FUZZ_DIR      build dir (default build-fuzz); each target's corpus grows in
#                 FUZZ_DIR/corpus/TARGET
#
# Prints executions and the coverage of each target's own sources; fails when the fuzzer
# found a crash or a broken contract (the input is left in FUZZ_DIR/artifacts/TARGET: copy
# it into tests/regress/fuzz_inputs/ and fix the fault), or when coverage falls below the
# target's floor in fuzz/coverage_floors.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-1800}
FUZZ_TARGETS=${FUZZ_TARGETS:-tickcodec corebind}
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
PY=$PWD/${VENV:-.venv}/bin/python

# clang and its libFuzzer runtime (Debian packages), installed once.
tools/apt-ensure.sh clang-14 libclang-rt-14-dev

export PATH="$PWD/${VENV:-.venv}/bin:$PATH"
mkdir -p "$FUZZ_DIR"
cmake -S . -B "$FUZZ_DIR" -G Ninja -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DENABLE_SANITIZERS=ON \
    -DBUILD_STANDINS=ON -DQX_WERROR=ON \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link ${CMAKE_ARGS:-} >"$FUZZ_DIR/configure.log" 2>&1 ||
    { cat "$FUZZ_DIR/configure.log"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$FUZZ_DIR" -j2 --target $FUZZ_TARGETS

# Each driver links the interpreter (and tickcodec's the protobuf runtime the module uses),
# and exports the sanitizer and coverage entry points to the modules it loads.
inc=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
libdir=$("$PY" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')
pyver=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
driver() {
    local target=$1
    shift
    clang++-14 -std=c++17 -g -O1 -Wall -Wextra -Werror -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$inc" \
        -DFUZZ_HARNESS="${target}_harness" "$@" fuzz/fuzz_python.cpp \
        -o "$FUZZ_DIR/fuzz_$target" -rdynamic \
        -L"$libdir" -Wl,-rpath,"$libdir" -lpython"$pyver" ${LINK_EXTRA:-}
}

# Python objects come from malloc so that the sanitizer sees each one. Leaks are checked
# by the suite and the soak: the interpreter's caches would make every input look leaky.
export PYTHONPATH=$PWD/$FUZZ_DIR/lib:$PWD/fuzz:$PWD/standins/dazer:$PWD/standins/qx
export PYTHONMALLOC=malloc
export PYTHONHOME=$("$PY" -c 'import sys; print(sys.base_prefix)')
# Fresh interpreters a harness starts (tickcodec's first uses) load the same instrumented
# modules: the venv's interpreter with the sanitizer runtime preloaded.
export FUZZ_CHILD_PYTHON=$PY
FUZZ_CHILD_PRELOAD=$(clang-14 -print-file-name=libclang_rt.asan-x86_64.so)
export FUZZ_CHILD_PRELOAD
export ASAN_OPTIONS=detect_leaks=0:check_initialization_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1

# Per target: the sources whose edges count, the largest input, and the flags.
declare -A SOURCES=([tickcodec]='/tickcodec/[a-z_]+\.cpp:' [corebind]='/corebind/[a-z_]+\.cpp:')
declare -A MAX_LEN=([tickcodec]=65536 [corebind]=4096)
targets=($FUZZ_TARGETS)
share=$((FUZZ_SECONDS / ${#targets[@]}))
failed=0
for target in "${targets[@]}"; do
    if [ "$target" = tickcodec ]; then
        LINK_EXTRA=-lprotobuf driver "$target" -DFUZZ_PROTOBUF
    else
        driver "$target"
    fi
    corpus=$FUZZ_DIR/corpus/$target
    artifacts=$FUZZ_DIR/artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    "$PY" fuzz/make_corpus.py "$corpus" "$target"
    log=$FUZZ_DIR/fuzz-$target.log
    echo "fuzz $target: ${share}s, corpus $corpus ($(ls "$corpus" | wc -l) inputs)"
    rc=0
    "$FUZZ_DIR/fuzz_$target" -max_total_time="$share" -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=3072 -max_len="${MAX_LEN[$target]}" -artifact_prefix="$artifacts/" \
        "$corpus" >"$log" 2>&1 || rc=$?
    grep -E "^#[0-9]+[[:space:]]+(DONE|pulse)" "$log" | tail -2 || true
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" \
        "$log" | sort -u | tr '\n' ' ' || true
    echo
    if [ "$rc" -ne 0 ]; then
        tail -60 "$log"
        echo "fuzz $target: FAILED (exit $rc); crash inputs: $(ls "$artifacts")"
        failed=1
        continue
    fi

    # Coverage of the target's own sources: replay the corpus once and add up the edges.
    "$FUZZ_DIR/fuzz_$target" -runs=0 -print_coverage=1 "$corpus" >"$FUZZ_DIR/coverage-$target.log" 2>&1
    floor=$(awk -v t="$target" '$1 == t { print $2 }' fuzz/coverage_floors)
    if ! awk -v src="${SOURCES[$target]}" -v t="$target" -v floor="${floor:-0}" '
        /COVERED_FUNC/ && $0 ~ src {
            split($5, e, "/"); hit += e[1]; all += e[2]; f++; if ($1 == "COVERED_FUNC:") fc++ }
        END {
            pct = all ? 100 * hit / all : 0
            printf "fuzz %s: coverage of its sources: %d of %d edges (%.1f%%; floor %s%%), %d of %d functions\n",
                   t, hit, all, pct, floor, fc, f
            exit pct < floor }' "$FUZZ_DIR/coverage-$target.log"; then
        echo "fuzz $target: FAILED: coverage below the floor in fuzz/coverage_floors"
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz: FAILED"
    exit 1
fi
echo "fuzz: ok"
