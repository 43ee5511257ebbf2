#!/usr/bin/env bash
# CI as a new machine runs it (make ci-cold): .ci/run in a fresh clone of this checkout's
# HEAD, with the Debian roots made anew in an empty folder, no compiler cache and no pip
# cache. Prints the time it took. The clone and the roots are removed afterwards unless
# KEEP=1.
#   CI_COLD_DIR  where the clone and the roots go (default a new folder under /var/tmp)
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
work=${CI_COLD_DIR:-$(mktemp -d /var/tmp/qx-ci-cold.XXXXXX)}
mkdir -p "$work"
[ -z "$(ls -A "$work")" ] || { echo "ci-cold: $work is not empty" >&2; exit 1; }
cleanup() {
    [ "${KEEP:-0}" = 1 ] && { echo "ci-cold: kept $work"; return; }
    # The roots hold files owned by their own users; nothing is mounted once the runs end.
    rm -rf "$work"
}
trap cleanup EXIT

git clone -q --no-hardlinks "$project" "$work/clone"
git -C "$work/clone" checkout -q "$(git -C "$project" rev-parse HEAD)"
mkdir "$work/roots" "$work/bin"

# A PATH without ccache: every other program of the PATH, linked into one folder.
IFS=: read -r -a dirs <<<"$PATH"
for d in "${dirs[@]}"; do
    case "$d" in */ccache | */ccache/*) continue ;; esac
    for f in "$d"/*; do
        name=${f##*/}
        [ -x "$f" ] && [ ! -d "$f" ] && [ "$name" != ccache ] && [ ! -e "$work/bin/$name" ] &&
            ln -s "$f" "$work/bin/$name"
    done
done

echo "ci-cold: .ci/run in $work/clone at $(git -C "$work/clone" rev-parse --short HEAD), roots in $work/roots"
start=$(date +%s)
status=0
(cd "$work/clone" && env -u CMAKE_ARGS -u CCACHE_DIR PATH="$work/bin" QX_ROOTS="$work/roots" \
    PIP_NO_CACHE_DIR=1 bash .ci/run) || status=$?
elapsed=$(($(date +%s) - start))
echo "ci-cold: .ci/run $([ $status = 0 ] && echo passed || echo "FAILED ($status)") in ${elapsed} s" \
    "($((elapsed / 60)) min $((elapsed % 60)) s)"
exit $status
