#!/usr/bin/env bash
# Runs a bundled example sweep in a scratch folder under build/examples/NAME
# and prints its summary; --save also copies summary.md and curves.svg into
# the example's folder (the test suite checks that they are made again):
#   examples/run-sweep.sh [--save] [sweep-xor|sweep-iris] [-j N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
save=
if [ "${1:-}" = --save ]; then save=1; shift; fi
name=${1:-sweep-xor}
shift $(( $# > 0 ? 1 : 0 ))
build=${BPNET_BUILD:-$here/../build}
work=${BPNET_SWEEP_WORK:-$(cd "$here/.." && pwd)/build/examples/$name}
rm -rf "$work"
"$build/bpnet-sweep" plan "$here/$name/"*.sweep -o "$work" >&2
"$build/bpnet-sweep" run "$work" "$@"
"$build/bpnet-sweep" summary "$work"
if [ -n "$save" ]; then cp "$work/summary.md" "$work/curves.svg" "$here/$name/"; fi
echo "--- in $work: summary.csv, summary.md, curves.svg" >&2
