#!/usr/bin/env bash
# The benchmarks on each interpreter given (`make bench-pythons` passes BENCH_PYTHONS), each
# in its own venv and build dir as `make bench PYTHON=...` makes them, then one table of the
# targets with a column per interpreter. Each word is passed on as PYTHON: a minor version
# (3.9) means pyenv's newest patch release of it, else the Debian testing root's.
set -uo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
runs=()
failed=0
for want in "$@"; do
    echo "=== Python $want"
    run=$out/$((${#runs[@]} + failed)).txt
    if env -u VENV -u BUILD_DIR make --no-print-directory bench PYTHON="$want" | tee "$run"; then
        runs+=("$run")
    else
        echo "=== Python $want: the bench FAILED"
        failed=$((failed + 1))
    fi
done
echo
[ ${#runs[@]} -gt 0 ] && python3 bench/table.py "${runs[@]}"
[ $failed -eq 0 ]
