#!/usr/bin/env bash
# Debian roots made from Debian's packages with mmdebstrap, for building and testing on
# interpreters and C libraries this machine does not have. Roots are cached under
# QX_ROOTS (default ~/.cache/qx-roots) and shared by every clone.
#
#   tools/debroot.sh make SUITE NAME [PACKAGE...]   make root NAME from SUITE, or add the
#                                                   packages it lacks; idempotent
#   tools/debroot.sh run NAME COMMAND [ARG...]      run COMMAND inside root NAME, in this
#                                                   project's folder (bound at the same path)
#   tools/debroot.sh path NAME                      print the root's folder
#
# The mirror is the host's own Debian mirror from its apt configuration, else mmdebstrap's
# default. A suite's Release file may be past its Valid-Until date on the mirror, so that
# check is off inside these roots. pip inside a root uses the host's certificates and pip
# settings (copied in on every run, and PIP_* passed through the environment).
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
roots=${QX_ROOTS:-$HOME/.cache/qx-roots}

die() { echo "debroot: $*" >&2; exit 1; }

host_mirror() {
    # deb822 "URIs:" lines first, then one-line "deb URI suite" entries.
    local f uri
    for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        for uri in $(sed -n -e 's/^URIs:[[:space:]]*//p' -e 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' "$f"); do
            case "$uri" in */debian | */debian/) echo "${uri%/}"; return ;; esac
        done
    done
}

# The host tools every root needs; each one missing is named, with the package that has it.
need_host_tools() {
    local tool pkg missing=()
    for tool in unshare:util-linux flock:util-linux chroot:coreutils mount:mount "$@"; do
        pkg=${tool#*:} tool=${tool%%:*}
        command -v "$tool" >/dev/null || missing+=("$tool (Debian package $pkg)")
    done
    ((${#missing[@]} == 0)) || die "missing on this machine: ${missing[*]}"
}

ensure_tools() {
    command -v mmdebstrap >/dev/null || "$project/tools/apt-ensure.sh" mmdebstrap ||
        die "could not install mmdebstrap (apt-get install mmdebstrap)"
    [ -e /usr/share/keyrings/debian-archive-keyring.gpg ] || "$project/tools/apt-ensure.sh" debian-archive-keyring ||
        die "could not install debian-archive-keyring"
    need_host_tools mmdebstrap:mmdebstrap
}

# What a failed mmdebstrap or apt-get log says is missing, as one line.
missing_packages() {
    sed -n -e "s/.*Unable to locate package \([^ ]*\).*/\1/p" \
        -e "s/.*Package '\([^']*\)' has no installation candidate.*/\1/p" "$1" | sort -u | paste -sd' ' -
}

make_root() {
    local suite=$1 name=$2
    shift 2
    local dir=$roots/$name
    mkdir -p "$roots"
    exec 9>"$roots/$name.lock"
    flock 9
    if [ ! -e "$dir/.debroot-done" ]; then
        ensure_tools
        rm -rf "$dir"
        local mirror
        mirror=$(host_mirror)
        echo "debroot: making $name from Debian $suite${mirror:+ (host mirror)}"
        local pkgs
        pkgs=$(IFS=,; echo "$*")
        mmdebstrap --variant=apt --mode=root --format=directory \
            --aptopt='Acquire::Check-Valid-Until "false"' \
            --aptopt='APT::Install-Recommends "false"' \
            ${pkgs:+--include="$pkgs"} "$suite" "$dir" ${mirror:+"$mirror"} >"$roots/$name.log" 2>&1 || {
            tail -20 "$roots/$name.log" >&2
            local absent
            absent=$(missing_packages "$roots/$name.log")
            die "mmdebstrap failed for $name${absent:+: Debian $suite has no package $absent} (log: $roots/$name.log)"
        }
        echo "$suite" >"$dir/.debroot-done"
        return
    fi
    [ "$(cat "$dir/.debroot-done")" = "$suite" ] || die "root $name holds $(cat "$dir/.debroot-done"), not $suite"
    local missing=() p
    for p in "$@"; do
        chroot "$dir" /usr/bin/dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "debroot: adding ${missing[*]} to $name"
        run_in "$name" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null' \
            apt "${missing[@]}" 2>"$roots/$name.log" || {
            cat "$roots/$name.log" >&2
            local absent
            absent=$(missing_packages "$roots/$name.log")
            die "could not add ${absent:-${missing[*]}} to $name"
        }
    fi
}

run_in() {
    local name=$1
    shift
    local dir=$roots/$name
    [ -e "$dir/.debroot-done" ] || die "no root $name; make it first (tools/debroot.sh make SUITE $name ...)"
    need_host_tools
    # A bare command name, named when the root lacks it (paths may lie in folders bound below).
    case "$1" in
    */*) ;;
    *) chroot "$dir" /bin/sh -c 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin command -v "$0" >/dev/null' "$1" ||
        die "root $name has no $1 on its PATH" ;;
    esac
    # What pip and apt need from the host: name resolution, certificates, pip settings.
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    local f
    for f in /etc/ssl/certs/ca-certificates.crt /etc/pip.conf; do
        [ -r "$f" ] && { mkdir -p "$dir$(dirname "$f")"; cp -L "$f" "$dir$f"; }
    done
    # A git worktree keeps its repository outside the project folder: bind that too.
    local git_dir
    git_dir=$(git -C "$project" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)
    case "$git_dir" in "$project"/*) git_dir= ;; esac
    # A private mount namespace: the binds vanish with the command, even when it is killed.
    # DEBROOT tells the command which root it runs in.
    unshare --mount --propagation private -- /bin/sh -c '
        dir=$1 name=$2 project=$3 git_dir=$4 cwd=$5; shift 5
        for m in /proc /sys /dev /dev/pts "$project" ${git_dir:+"$git_dir"}; do
            mkdir -p "$dir$m" && mount --rbind "$m" "$dir$m"
        done
        [ -d /opt/wheels ] && mkdir -p "$dir/opt/wheels" && mount --bind -o ro /opt/wheels "$dir/opt/wheels"
        exec chroot "$dir" /usr/bin/env -C "$cwd" HOME=/root DEBROOT="$name" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
    ' sh "$dir" "$name" "$project" "$git_dir" "$PWD" "$@"
}

case "${1:-}" in
make) [ $# -ge 3 ] || die "usage: make SUITE NAME [PACKAGE...]"; shift; make_root "$@" ;;
run) [ $# -ge 3 ] || die "usage: run NAME COMMAND [ARG...]"; shift; run_in "$@" ;;
path) [ $# -eq 2 ] || die "usage: path NAME"; echo "$roots/$2" ;;
*) die "usage: tools/debroot.sh make SUITE NAME [PACKAGE...] | run NAME COMMAND... | path NAME" ;;
esac
