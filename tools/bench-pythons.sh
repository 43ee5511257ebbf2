#!/usr/bin/env bash
# The benchmarks on each interpreter given (`make bench-pythons` passes BENCH_PYTHONS), each
# in its own venv and build dir as `make bench PYTHON=...` makes them, then one table of the
# targets with a column per interpreter. A minor version (3.9) means pyenv's newest patch
# release of it; anything else is passed on as PYTHON as it is.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
runs=()
failed=0
for want in "$@"; do
    py=$(ls -d "$root"/versions/"$want".*/bin/python"$want" 2>/dev/null | sort -V | tail -1)
    py=${py:-$want}
    echo "=== Python $want ($py)"
    run=$out/$((${#runs[@]} + failed)).txt
    if env -u VENV -u BUILD_DIR make --no-print-directory bench PYTHON="$py" | tee "$run"; then
        runs+=("$run")
    else
        echo "=== Python $want: the bench FAILED"
        failed=$((failed + 1))
    fi
done
echo
[ ${#runs[@]} -gt 0 ] && python3 bench/table.py "${runs[@]}"
[ $failed -eq 0 ]
