#!/usr/bin/env bash
# The whole suite on each supported interpreter, each in its own venv and build dir
# (.venv-3.X, build-3.X; 3.9 uses .venv and build): pyenv's newest patch release of each
# minor version, else the Debian testing root's (tools/find-python.sh). Runs them all, then
# lists the results, one line per interpreter; fails if any failed.
#   PYTHONS  minor versions to run (default "3.9 3.10 3.11 3.12 3.13 3.14 3.15")
set -uo pipefail
cd "$(dirname "$0")/.."
summary=()
failed=0
for minor in ${PYTHONS:-3.9 3.10 3.11 3.12 3.13 3.14 3.15}; do
    if ! found=$(tools/find-python.sh "$minor"); then
        summary+=("$minor: no interpreter")
        failed=1
        continue
    fi
    read -r _ py root <<<"$found"
    where="$py${root:+ in the Debian $root root}"
    echo "=== Python $minor ($where)"
    if env -u VENV -u BUILD_DIR make --no-print-directory test PYTHON="$minor"; then
        summary+=("$minor: passed ($where)")
    else
        summary+=("$minor: FAILED ($where)")
        failed=1
    fi
done
printf '%s\n' "${summary[@]}"
exit $failed
