#!/usr/bin/env bash
# Idempotent set-up: Debian packages the build needs and the Python 3.9 venv.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/apt-ensure.sh g++ make binutils protobuf-compiler libprotobuf-dev \
    golang-github-gogo-protobuf-dev

find_python() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    local root
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for c in "$root"/versions/3.9.*/bin/python3.9; do
        [ -x "$c" ] && { echo "$c"; return; }
    done
    for c in /usr/bin/python3.9 /usr/local/bin/python3.9; do
        [ -x "$c" ] && { echo "$c"; return; }
    done
    echo "setup: no Python 3.9 found; pass PYTHON=/path/to/python3.9" >&2
    exit 1
}

if ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 9)' 2>/dev/null; then
    py=$(find_python)
    echo "setup: creating .venv from $py"
    rm -rf .venv
    "$py" -m venv .venv
fi
stamp=.venv/.requirements.sha
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q -r requirements-dev.txt
    echo "$want" >"$stamp"
fi
