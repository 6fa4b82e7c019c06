#!/usr/bin/env bash
# Makes the initial weights of the examples with bpnet-init (the arguments
# are in each example's w0.args), trains and tests each example with reports
# every 10 iterations, and draws its training error log with bpnet-plot as
# examples/NAME/curve.svg.
#
#   scripts/make-examples.sh [--check] [BUILD_DIR [EXAMPLE...]]
#
# BUILD_DIR defaults to build. With --check nothing in examples/ changes:
# the weights and curves are made in a scratch folder and compared with the
# committed ones, and each training must end below an error of 0.1.
# The pattern files come from scripts/make_patterns.py.
set -eu
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
[ $# -gt 0 ] && shift
examples=("$@")
if [ ${#examples[@]} = 0 ]; then
  for args in "$root"/examples/*/w0.args; do examples+=("$(basename "$(dirname "$args")")"); done
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
problems=0
for name in "${examples[@]}"; do
  source=$root/examples/$name
  work=$scratch/$name
  mkdir -p "$work"
  cp -r "$source/." "$work/"
  read -r -a args < "$source/w0.args"
  "$build/bpnet-init" "${args[@]}" -o "$work/w0.txt"
  (cd "$work" && "$build/bpnet" -e10 "$name.run" < /dev/null 2> console.txt) || {
    echo "$name: bpnet failed: $(tr '\r' '\n' < "$work/console.txt" | tail -1)"; problems=$((problems + 1)); continue; }
  (cd "$work" && "$build/bpnet-plot" --title "$name: training error" -o curve.svg train.err)
  read -r trainIteration trainError < <(tail -1 "$work/train.err")
  read -r _ testError < <(tail -1 "$work/test.err")
  echo "$name: training ended at iteration $trainIteration with error $trainError; test error $testError"
  if [ $check = 1 ]; then
    for file in w0.txt curve.svg; do
      cmp -s "$work/$file" "$source/$file" || { echo "$name: $file differs from the committed one"; problems=$((problems + 1)); }
    done
    awk -v e="$trainError" 'BEGIN { exit !(e < 0.1) }' || { echo "$name: training error $trainError"; problems=$((problems + 1)); }
  else
    cp "$work/w0.txt" "$work/curve.svg" "$source/"
  fi
done
exit $((problems > 0))
