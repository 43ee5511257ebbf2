#!/usr/bin/env bash
# A protobuf runtime private to the module that links it (tools/wheels.sh, inside the wheel
# root): the root's own protobuf release, built from Debian's source package as a static,
# position-independent archive with hidden visibility and without STB_GNU_UNIQUE symbols. A
# module linking it exports no protobuf symbol, so it neither binds to nor is bound by another
# protobuf in the same process (grpcio-tools, another extension), whatever the dlopen flags.
#   tools/private-protobuf.sh PREFIX   build into PREFIX unless it already holds this build;
#                                      prints the CMake arguments that select it
set -euo pipefail
prefix=${1:?usage: tools/private-protobuf.sh PREFIX}
die() { echo "private-protobuf: $*" >&2; exit 1; }
for tool in cmake ninja g++ protoc apt-get tar; do
    command -v "$tool" >/dev/null || die "$tool not found on PATH ($PATH)"
done
version=$(dpkg-query -W -f='${Version}' libprotobuf-dev 2>/dev/null) ||
    die "libprotobuf-dev is not installed; its release is the one built here"
upstream=${version%-*}
upstream=${upstream#*:}
flags="-fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique"
stamp="$version $flags"

if [ "$(cat "$prefix/.stamp" 2>/dev/null)" != "$stamp" ]; then
    work=$(mktemp -d /tmp/private-protobuf.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    # Source lines beside the root's binary ones, for apt-get source.
    list=/etc/apt/sources.list.d/qx-protobuf-src.list
    if [ ! -e "$list" ]; then
        sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list >"$list"
        [ -s "$list" ] || die "no deb line in /etc/apt/sources.list to take source packages from"
        apt-get update -qq || die "apt-get update failed after adding $list"
    fi
    echo "private-protobuf: building protobuf $upstream (Debian $version) into $prefix"
    # The upstream tarball alone (Debian's patches touch packaging, not the runtime), checked
    # against the hash in the suite's signed source index.
    line=$(apt-get source --print-uris -qq "protobuf=$version" | grep "protobuf_$upstream.orig.tar") ||
        die "no source package protobuf=$version in the root's source index"
    read -r uri file _ hash <<<"$line"
    /usr/lib/apt/apt-helper -qq -o APT::Sandbox::User=root download-file "${uri//\'/}" "$work/$file" "$hash" >/dev/null ||
        die "could not fetch $file ($hash)"
    tar -xf "$work/$file" -C "$work"
    src=$(ls -d "$work"/protobuf-*/cmake)
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_CXX_FLAGS="$flags" \
        -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
        -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >"$work/configure.log" 2>&1 ||
        { tail -20 "$work/configure.log" >&2; die "configuring protobuf failed"; }
    cmake --build "$work/build" --target libprotobuf >/dev/null ||
        die "building protobuf failed"
    rm -rf "$prefix" && mkdir -p "$prefix/lib"
    cp "$work/build/libprotobuf.a" "$prefix/lib/"
    # The headers of the same release; .inc files are part of them.
    mkdir -p "$prefix/include"
    (cd "$src/../src" && find google \( -name '*.h' -o -name '*.inc' \) -exec cp --parents -t "$prefix/include" {} +)
    echo "$stamp" >"$prefix/.stamp"
fi
# The root's protoc is the same release as the runtime built here.
echo "-DProtobuf_INCLUDE_DIR=$prefix/include -DProtobuf_LIBRARY=$prefix/lib/libprotobuf.a" \
    "-DProtobuf_PROTOC_EXECUTABLE=$(command -v protoc)"
