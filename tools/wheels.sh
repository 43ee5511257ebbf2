#!/usr/bin/env bash
# One portable wheel per interpreter into dist/ (make wheels). Everything is compiled in a
# Debian 11 root (glibc 2.31, GCC 10, protobuf 3.12), so the wheels load on systems as old as
# that: each interpreter's extension is cross-compiled there against its headers (the root's
# own Debian headers, else pyenv's newest patch release, else the QX_HEADER_ROOTS roots', by
# default the Debian testing root of tools/testing-root.sh, made here when it is needed),
# packed with the project's metadata and repaired by auditwheel, which leaves the engine
# libdazer.so to the platform. protobuf's runtime is linked into tickcodec privately (built
# from the root's release by tools/private-protobuf.sh): no protobuf symbol is exported or
# bound process-wide, so the wheel loads beside any other protobuf user. The stand-ins the proof
# (tools/wheels-check.sh) runs against are built there too.
#   WHEEL_PYTHONS  minor versions (default 3.9 to 3.15); versions outside the project's
#                  requires-python are skipped with a message
#   WHEEL_PLAT     the newest platform tag a wheel may need (default manylinux_2_28_x86_64:
#                  RHEL 8, Ubuntu 20.04, Debian 11); auditwheel fails a wheel that needs more
#                  and adds the older tags the wheel meets
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONS=${WHEEL_PYTHONS:-3.9 3.10 3.11 3.12 3.13 3.14 3.15}
ROOT=wheelbuild
VENV=/opt/qx-wheel
OUT=${WHEEL_BUILD_DIR:-build-wheels}
# The root's tools venv (cmake, ninja, auditwheel) comes first on the PATH inside the root.
root_run() { tools/debroot.sh run "$ROOT" env PATH="$VENV/bin:/usr/sbin:/usr/bin:/sbin:/bin" "$@"; }

tools/debroot.sh make bullseye "$ROOT" g++ make ccache patch xz-utils protobuf-compiler libprotobuf-dev \
    golang-github-gogo-protobuf-dev python3-dev python3-venv
want=$(sha256sum tools/wheel-requirements.txt | cut -d' ' -f1)
root_run sh -ec '
    [ "$(cat '$VENV'/.requirements.sha 2>/dev/null)" = "$1" ] && exit 0
    rm -rf '$VENV' && /usr/bin/python3 -m venv '$VENV'
    '$VENV'/bin/pip install -q --disable-pip-version-check -r tools/wheel-requirements.txt
    echo "$1" >'$VENV'/.requirements.sha' sh "$want"
# Every tool the build calls, named when missing, before CMake could report it second-hand.
root_run sh -c 'missing=; for t in "$@"; do command -v "$t" >/dev/null || missing="$missing $t"; done
    [ -z "$missing" ] || { echo "wheels: not in the $0 root:$missing" >&2; exit 1; }' \
    "$ROOT" gcc g++ make ccache patch xz protoc cmake ninja auditwheel patchelf
pybind11_dir=$(root_run python -m pybind11 --cmakedir)
# protobuf's runtime linked into tickcodec privately (tools/private-protobuf.sh).
protobuf_args=$(root_run tools/private-protobuf.sh /opt/qx-protobuf | tail -1)
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_WERROR=ON -Dpybind11_DIR="$pybind11_dir" $launcher
    $protobuf_args)

# Where minor version $1's headers are: the wheel root's own, else pyenv's newest patch
# release, else the QX_HEADER_ROOTS roots' (default the Debian testing root); nothing if none.
header_source() {
    local minor=$1 c pyenv_dir
    pyenv_dir=$(ls -d "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/"$minor".*/include/python"$minor" \
        2>/dev/null | sort -V | tail -1 || true)
    local candidates=("$(tools/debroot.sh path "$ROOT")/usr/include/python$minor" "$pyenv_dir")
    for c in ${QX_HEADER_ROOTS-$(tools/debroot.sh path testing)}; do
        candidates+=("$c/usr/include/python$minor")
    done
    for c in "${candidates[@]}"; do
        if [ -n "$c" ] && [ -r "$c/Python.h" ]; then echo "$c" && return; fi
    done
}

# The headers of minor version $1, copied into $OUT/include/$1 with the multiarch pyconfig.h
# in place of Debian's wrapper.
stage_headers() {
    local minor=$1 dest=$OUT/include/$1 src
    src=$(header_source "$minor")
    [ -n "$src" ] || { echo "wheels: no headers for Python $minor" >&2; return 1; }
    rm -rf "$dest" && mkdir -p "$dest"
    cp -rL "$src/." "$dest/"
    local multiarch=${src%/python$minor}/x86_64-linux-gnu/python$minor/pyconfig.h
    if [ -r "$multiarch" ]; then cp "$multiarch" "$dest/pyconfig.h"; fi
    echo "$src"
}

# The interpreters pyproject's requires-python admits; the others are skipped.
minors=()
for minor in $PYTHONS; do
    if root_run python -c 'import sys, tomli
from packaging.specifiers import SpecifierSet
supported = SpecifierSet(tomli.load(open("pyproject.toml", "rb"))["project"]["requires-python"])
sys.exit(0 if supported.contains(sys.argv[1] + ".0") else 1)' "$minor"; then
        minors+=("$minor")
    else
        echo "=== Python $minor: outside requires-python; skipped"
    fi
done
# Headers that only the Debian testing root holds (3.14, 3.15 where pyenv lacks them): the
# root is made or brought up to date first, as make test PYTHON=3.15 does, so that a new
# machine needs no earlier run. Roots the caller names in QX_HEADER_ROOTS are taken as they are.
if [ -z "${QX_HEADER_ROOTS+set}" ]; then
    for minor in "${minors[@]}"; do
        if [ -z "$(header_source "$minor")" ] && tools/testing-root.sh has "$minor"; then
            tools/testing-root.sh make
            break
        fi
    done
fi

# Stand-ins for the proof: engine, vendor library and feedshim, from the same root.
root_run cmake -S . -B "$OUT/standins" "${common[@]}" -DBUILD_STANDINS=ON \
    -DPython_EXECUTABLE=/usr/bin/python3.9 -DQX_PYTHON_INSTALL_DIR=. >/dev/null
root_run cmake --build "$OUT/standins" --target dazer thostmduserapi_se feedshim
rm -rf "$OUT/standins-stage"
root_run cmake --install "$OUT/standins" --component standins --prefix "$OUT/standins-stage" >/dev/null
mkdir -p "$OUT/standins-stage/lib"
cp -P "$OUT"/standins/lib/lib{feedshim,thostmduserapi_se}.so* "$OUT/standins-stage/lib/"

rm -rf dist && mkdir -p dist
for minor in "${minors[@]}"; do
    src=$(stage_headers "$minor")
    nodot=${minor/./}
    echo "=== Python $minor (headers from $src)"
    build=$OUT/$minor stage=$OUT/stage-$minor
    root_run cmake -S . -B "$build" "${common[@]}" -DCMAKE_SYSTEM_NAME=Linux \
        -DPYBIND11_USE_CROSSCOMPILING=ON -DPython_INCLUDE_DIR="$PWD/$OUT/include/$minor" \
        -DPython_SOABI="cpython-$nodot-x86_64-linux-gnu" -DQX_PYTHON_INSTALL_DIR=. >/dev/null
    root_run cmake --build "$build"
    rm -rf "$stage" "$OUT/raw-$minor"
    root_run cmake --install "$build" --component python --prefix "$stage" >/dev/null
    raw=$(root_run python tools/pack_wheel.py "$stage" "cp$nodot-cp$nodot-linux_x86_64" "$OUT/raw-$minor" | tail -1)
    root_run auditwheel repair --exclude libdazer.so \
        --plat "${WHEEL_PLAT:-manylinux_2_28_x86_64}" -w dist "$raw"
done
ls dist
