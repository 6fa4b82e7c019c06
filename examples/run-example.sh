#!/usr/bin/env bash
# Runs a bundled example in a scratch copy, so the example folder stays clean:
#   examples/run-example.sh [EXAMPLE [RUNFILE [OPTIONS...]]]
# e.g. examples/run-example.sh xor train-test.run -d0.001
set -eu
here=$(cd "$(dirname "$0")" && pwd)
example=${1:-xor}
runfile=${2:-$example.run}
shift $(( $# > 2 ? 2 : $# ))
bpnet=${BPNET:-$here/../build/bpnet}
work=$(cd "$here/.." && pwd)/build/examples/$example
rm -rf "$work" && mkdir -p "$work"
cp -r "$here/$example/." "$work/"
cd "$work"
status=0
"$bpnet" "$@" "$runfile" < /dev/null || status=$?
echo "--- in $work:"
for f in *.res res.txt; do
  [ -f "$f" ] && { echo "$f:"; cat "$f"; }
done
exit $status
