#!/usr/bin/env bash
# Proof that the wheels in dist/ (make wheels) run beyond the build machine: the 3.9 wheel in
# a Debian 11 root with its own Python 3.9, the 3.13 wheel in a Debian 13 root with its
# Python 3.13. The roots hold Python and nothing else (no protobuf, no compiler); each run
# installs the wheel with its arrays extra (numpy from the package index) into a new virtual
# environment there and runs tools/wheel_smoke.py against the stand-ins make wheels built,
# then again beside grpcio-tools' own protobuf (tools/protobuf_coexist.py). First, every
# shared object in every wheel is held to exporting no protobuf symbol.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${WHEEL_BUILD_DIR:-build-wheels}
[ -d "$OUT/standins-stage" ] || { echo "wheels-check: no stand-ins in $OUT; run make wheels first" >&2; exit 1; }
failed=0
# Nothing of protobuf leaves a shared object of a wheel, and nothing is bound process-wide:
# no protobuf symbol and no STB_GNU_UNIQUE one (nm's type u) in any dynamic symbol table.
tools/apt-ensure.sh binutils unzip
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
for wheel in dist/*.whl; do
    unzip -q -o "$wheel" -d "$unpacked/$(basename "$wheel")"
    # The oldest platform the wheels promise (README): a newer symbol version raises the tag.
    case "$wheel" in
    *manylinux_2_24_x86_64*) ;;
    *) echo "wheels-check: $(basename "$wheel") is not tagged manylinux_2_24_x86_64" >&2; failed=1 ;;
    esac
done
while IFS= read -r so; do
    leaked=$(nm -D -C "$so" | grep -E '^[[:xdigit:] ]+ u |google::protobuf' || true)
    if [ -n "$leaked" ]; then
        echo "wheels-check: ${so#"$unpacked"/} exports or binds protobuf symbols:" >&2
        echo "$leaked" | head -5 >&2
        failed=1
    fi
done < <(find "$unpacked" -name '*.so*' -type f)
echo "=== dynamic symbols of $(find "$unpacked" -name '*.so*' -type f | wc -l) shared objects: \
$([ $failed = 0 ] && echo "no protobuf, no unique symbol" || echo FAILED)"
for target in bullseye:3.9 trixie:3.13; do
    suite=${target%:*} minor=${target#*:}
    root=proof-$suite
    wheel=$(ls dist/qx_native-*-cp${minor/./}-cp${minor/./}-manylinux_*.whl 2>/dev/null | tail -1)
    [ -n "$wheel" ] || { echo "wheels-check: no manylinux wheel for Python $minor in dist/" >&2; failed=1; continue; }
    tools/debroot.sh make "$suite" "$root" python3 python3-venv
    # Nothing but Python: the wheel must bring or find everything else.
    # The root's own dpkg-query, by path: the caller's PATH means nothing inside the root.
    installed=$(chroot "$(tools/debroot.sh path "$root")" /usr/bin/dpkg-query -W -f='${Package}\n') ||
        { echo "wheels-check: cannot list the packages of $root" >&2; failed=1; continue; }
    extra=$(grep -E '^(libprotobuf|protobuf|(gcc|cpp)(-[0-9]+)?$|g\+\+|clang|binutils|.*-dev$)' <<<"$installed" || true)
    [ -z "$extra" ] || { echo "wheels-check: $root is not clean: $extra" >&2; failed=1; continue; }
    echo "=== $(basename "$wheel") in Debian $suite"
    if ! tools/debroot.sh run "$root" sh -ec '
        minor=$1 wheel=$2 stage=$PWD/$3 env=/tmp/qx-wheel-proof
        python3 -c "import sys; assert \"%d.%d\" % sys.version_info[:2] == \"$minor\", sys.version"
        rm -rf "$env" && python3 -m venv "$env"
        "$env/bin/pip" install -q --disable-pip-version-check "$wheel[arrays]"
        cp -P "$stage"/lib/* "$env/lib/"
        tools=$PWD/tools
        cd /tmp && LD_LIBRARY_PATH=$stage PYTHONPATH=$stage "$env/bin/python" "$tools/wheel_smoke.py"
        # Beside another protobuf runtime: the newest grpcio-tools for this interpreter.
        "$env/bin/pip" install -q --disable-pip-version-check protobuf grpcio grpcio-tools
        "$env/bin/python" -m pip list 2>/dev/null | grep -E "^(protobuf|grpcio|grpcio-tools) " | tr -s " " | paste -sd, -
        LD_LIBRARY_PATH=$stage PYTHONPATH=$stage "$env/bin/python" "$tools/protobuf_coexist.py"
    ' sh "$minor" "$wheel" "$OUT/standins-stage"; then
        failed=1
    fi
done
exit $failed
