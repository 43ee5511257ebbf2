#!/usr/bin/env bash
# Resolves the interpreter PYTHON names and prints "X.Y PATH [ROOT]": its version, its path,
# and the Debian root it lives in when it is not on this machine.
#   tools/find-python.sh PYTHON
# PYTHON is a path or a command, or a bare version X.Y: the newest X.Y from pyenv (`pyenv
# root`, else ~/.pyenv), else the Debian testing root (tools/testing-root.sh), which holds
# the interpreters this machine may not have. Exits 1 with a message when it names none.
set -euo pipefail
tools=$(dirname "$0")
wanted=${1:?usage: tools/find-python.sh PYTHON}
version='import sys; print("%d.%d" % sys.version_info[:2])'

if [[ "$wanted" =~ ^[0-9]+\.[0-9]+$ ]]; then
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    py=$(ls -d "$root"/versions/"$wanted".*/bin/python"$wanted" 2>/dev/null | sort -V | tail -1 || true)
    if [ -n "$py" ] && [ -x "$py" ]; then
        echo "$wanted $py"
        exit 0
    fi
    if "$tools/testing-root.sh" has "$wanted"; then
        echo "$wanted /usr/bin/python$wanted testing"
        exit 0
    fi
    echo "PYTHON=$wanted names no interpreter: no Python $wanted under $root/versions, and the" \
        "Debian testing root holds $("$tools/testing-root.sh" versions) only." >&2
    exit 1
fi

if ! py=$(command -v "$wanted") || ! ver=$("$py" -c "$version" 2>/dev/null); then
    echo "PYTHON=$wanted names no interpreter (not a Python executable nor a command on PATH);" \
        "give a path, a command, or a version such as 3.13." >&2
    exit 1
fi
echo "$ver $py"
