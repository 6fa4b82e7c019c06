#!/usr/bin/env bash
# Runs a bundled example in a scratch copy, so the example folder stays clean:
#   examples/run-example.sh [EXAMPLE [RUNFILE [OPTIONS...]]]
# e.g. examples/run-example.sh xor train-test.run -d0.001
# At a terminal the keys work while it trains (E, Escape); then each results
# file is shown, a long one by its first and last lines and its count.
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
if [ -t 0 ]; then
  "$bpnet" "$@" "$runfile" || status=$?
else
  "$bpnet" "$@" "$runfile" < /dev/null || status=$?
fi
echo "--- in $work:"
for f in *.res res.txt; do
  [ -f "$f" ] || continue
  echo "$f:"
  lines=$(wc -l < "$f")
  if [ "$lines" -le 12 ]; then
    cat "$f"
  else
    head -n 5 "$f"
    echo "   ... ($((lines - 10)) lines more)"
    tail -n 5 "$f"
    echo "   ($lines lines: pattern number, outputs, identifier)"
  fi
done
exit $status
