#!/usr/bin/env bash
# Installs the MinGW-w64 cross compiler from Debian's packages, for the
# feedshim.dll cross build. Failure only means the DLL is not built.
set -uo pipefail
cd "$(dirname "$0")/.."
command -v x86_64-w64-mingw32-g++ >/dev/null && exit 0
tools/apt-ensure.sh g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 ||
    echo "feedshim: MinGW-w64 not installed; feedshim.dll will not be built" >&2
exit 0
