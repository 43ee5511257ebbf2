#!/usr/bin/env bash
# The Debian testing root (tools/debroot.sh): the interpreters pyenv here may lack, with their
# headers and venv support, and what the build and the suite need.
#   tools/testing-root.sh versions      the interpreters it holds
#   tools/testing-root.sh has X.Y       whether it holds X.Y
#   tools/testing-root.sh make          make or update the root
#   tools/testing-root.sh run CMD...    make or update the root, then run CMD inside it
set -euo pipefail
tools=$(dirname "$0")
versions=(3.14 3.15)
packages=(g++ make binutils ccache git pkg-config cmake ninja-build protobuf-compiler
    libprotobuf-dev golang-github-gogo-protobuf-dev)
for v in "${versions[@]}"; do packages+=("python$v-dev" "python$v-venv"); done

case "${1:-}" in
versions) echo "${versions[*]}" ;;
has) [[ " ${versions[*]} " == *" ${2:?usage: has X.Y} "* ]] ;;
make) "$tools/debroot.sh" make testing testing "${packages[@]}" ;;
run)
    shift
    "$tools/debroot.sh" make testing testing "${packages[@]}"
    "$tools/debroot.sh" run testing "$@"
    ;;
*) echo "usage: tools/testing-root.sh versions | has X.Y | make | run COMMAND..." >&2; exit 1 ;;
esac
