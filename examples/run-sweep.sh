#!/usr/bin/env bash
# Runs a bundled example sweep in a scratch folder under build/examples/NAME
# and prints its summary:
#   examples/run-sweep.sh [sweep-xor|sweep-iris] [-j N]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
name=${1:-sweep-xor}
shift $(( $# > 0 ? 1 : 0 ))
build=${BPNET_BUILD:-$here/../build}
work=${BPNET_SWEEP_WORK:-$(cd "$here/.." && pwd)/build/examples/$name}
rm -rf "$work"
"$build/bpnet-sweep" plan "$here/$name/"*.sweep -o "$work" >&2
"$build/bpnet-sweep" run "$work" "$@"
"$build/bpnet-sweep" summary "$work"
echo "--- in $work: summary.csv, summary.md, curves.svg" >&2
