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
for tool in cmake ninja g++ protoc apt-get tar xz patch; do
    command -v "$tool" >/dev/null || die "$tool not found on PATH ($PATH)"
done
version=$(dpkg-query -W -f='${Version}' libprotobuf-dev 2>/dev/null) ||
    die "libprotobuf-dev is not installed; its release is the one built here"
upstream=${version%-*}
upstream=${upstream#*:}
flags="-fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique"
stamp="$version, Debian patches, $flags"

if [ "$(cat "$prefix/.stamp" 2>/dev/null)" != "$stamp" ]; then
    work=$(mktemp -d /tmp/private-protobuf.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    # Source lines beside the root's binary ones, for apt-get source.
    # (one-line lists, else deb822 ones).
    list=/etc/apt/sources.list.d/qx-protobuf-src
    if [ ! -e "$list.list" ] && [ ! -e "$list.sources" ]; then
        sed -n 's/^deb\([[:space:]]\)/deb-src\1/p' /etc/apt/sources.list 2>/dev/null >"$list.list" || true
        if [ ! -s "$list.list" ]; then
            rm -f "$list.list"
            for f in /etc/apt/sources.list.d/*.sources; do [ -r "$f" ] && cat "$f" && echo; done |
                sed 's/^Types:.*/Types: deb-src/' >"$list.sources"
            grep -q '^URIs:' "$list.sources" || { rm -f "$list.sources"; die "no apt source to take source packages from"; }
        fi
        apt-get update -qq || die "apt-get update failed after adding source lines ($list.*)"
    fi
    echo "private-protobuf: building protobuf $upstream (Debian $version) into $prefix"
    # The upstream tarball and Debian's patches (security fixes among them), each checked
    # against the hash in the suite's signed source index; the .dsc itself is not needed.
    uris=$(apt-get source --print-uris -qq "protobuf=$version" | grep -E "\.(orig|debian)\.tar\.") ||
        die "no source package protobuf=$version in the apt source index"
    while read -r uri file _ hash; do
        /usr/lib/apt/apt-helper -qq -o APT::Sandbox::User=root download-file "${uri//\'/}" "$work/$file" "$hash" \
            >/dev/null || die "could not fetch $file ($hash)"
        tar -xf "$work/$file" -C "$work"
    done <<<"$uris"
    top=$(ls -d "$work"/protobuf-*/)
    if [ -r "$work/debian/patches/series" ]; then
        while read -r p _; do
            case "$p" in '' | '#'*) continue ;; esac
            patch -d "$top" -p1 -s <"$work/debian/patches/$p" || die "Debian patch $p does not apply"
        done <"$work/debian/patches/series"
    fi
    src=$top/cmake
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
    (cd "$top/src" && find google \( -name '*.h' -o -name '*.inc' \) -exec cp --parents -t "$prefix/include" {} +)
    echo "$stamp" >"$prefix/.stamp"
fi
# The root's protoc is the same release as the runtime built here.
echo "-DProtobuf_INCLUDE_DIR=$prefix/include -DProtobuf_LIBRARY=$prefix/lib/libprotobuf.a" \
    "-DProtobuf_PROTOC_EXECUTABLE=$(command -v protoc)"
