#!/usr/bin/env bash
# Idempotent set-up: Debian packages the build needs and the venv (VENV, default .venv)
# for PYTHON, or for pyenv's 3.9 when PYTHON is not given.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/apt-ensure.sh g++ make binutils protobuf-compiler libprotobuf-dev \
    golang-github-gogo-protobuf-dev
# Cross compiler for feedshim.dll; optional, and left to the host inside a Debian root.
[ -n "${DEBROOT:-}" ] || feedshim/ensure-mingw.sh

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

VENV=${VENV:-.venv}
py=$(find_python)
want_ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
case "$want_ver" in 3.9|3.1[0-5]) ;; *) echo "setup: Python $want_ver is not supported (3.9 to 3.15)" >&2; exit 1;; esac
if [ "$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" != "$want_ver" ]; then
    echo "setup: creating $VENV from $py"
    rm -rf "$VENV"
    "$py" -m venv "$VENV"
fi
stamp=$VENV/.requirements.sha
want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q -r requirements-dev.txt
    echo "$want" >"$stamp"
fi
