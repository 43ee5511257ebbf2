#!/usr/bin/env bash
# Configure, build and install the modules (with the stand-ins) into the venv; warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PY=$PWD/${VENV:-.venv}/bin/python
site=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
export PATH="$PWD/${VENV:-.venv}/bin:$PATH"
cmake -S . -B "$BUILD_DIR" -G Ninja -DPython_EXECUTABLE="$PY" \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DBUILD_STANDINS=ON -DQX_WERROR=ON ${CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"
cmake --install "$BUILD_DIR" --prefix "$site" >/dev/null
