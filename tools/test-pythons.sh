#!/usr/bin/env bash
# The whole suite on each supported interpreter from pyenv (newest installed patch release
# of each minor version), each in its own venv and build dir (.venv-3.X, build-3.X; 3.9
# uses .venv and build). Runs them all, then lists the results; fails if any failed.
#   PYTHONS  minor versions to run (default "3.9 3.10 3.11 3.12 3.13")
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
summary=()
failed=0
for minor in ${PYTHONS:-3.9 3.10 3.11 3.12 3.13}; do
    py=$(ls -d "$root"/versions/"$minor".*/bin/python"$minor" 2>/dev/null | sort -V | tail -1)
    if [ -z "$py" ]; then
        summary+=("$minor: no interpreter under $root/versions")
        failed=1
        continue
    fi
    echo "=== Python $minor ($py)"
    if env -u VENV -u BUILD_DIR make --no-print-directory test PYTHON="$py"; then
        summary+=("$minor: passed")
    else
        summary+=("$minor: FAILED")
        failed=1
    fi
done
printf '%s\n' "${summary[@]}"
exit $failed
