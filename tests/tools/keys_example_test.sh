#!/usr/bin/env bash
# The long digits training that the README and the keys page give for trying
# the keys, run as they write it, in a copy of the examples with the two
# programs of a build: it must train all its iterations and test, and give
# what the examples page says of it (the training error and the counts).
#   keys_example_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$(realpath "$1")
build=$(realpath "$2")
command="examples/run-example.sh digits digits-long.run -d0 -e10000"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
flat() { tr '\n' ' ' < "$1" | sed 's/  */ /g'; }
for page in README.md docs/keys-and-signals.md examples/README.md; do
  [[ "$(flat "$source/$page")" == *"$command"* ]] || fail "$page lacks: $command"
done

# run-example.sh works under its own folder's ../build/examples: a tree of
# its own here, so the source's build folder is left alone.
mkdir -p "$work/examples" "$work/build"
cp "$source/examples/run-example.sh" "$work/examples/"
cp -r "$source/examples/digits" "$work/examples/"
cd "$work"
BPNET="$build/bpnet" bash -c "$command" > out.txt 2>&1 < /dev/null || fail "$command: $(tail -3 out.txt)"
tr '\r' '\n' < out.txt | grep -q -x -F "Iteration 32767/32767  Error 0.000989" ||
  fail "the training did not run its 32767 iterations to 0.000989: $(tr '\r' '\n' < out.txt | grep Iteration | tail -2)"
grep -q -x -F "long-test.res:" out.txt || fail "no test results shown"

examples_page=$(flat "$source/examples/README.md")
[[ "$examples_page" == *"the training error falls to 0.000989"* ]] || fail "examples/README.md lacks the error 0.000989"
cd build/examples/digits
"$build/bpnet-score" digits-long.run > score.txt 2>&1 || fail "bpnet-score: $(cat score.txt)"
grep -q -F "1197 of 1198 patterns right" score.txt && grep -q -F "577 of 599 patterns right" score.txt ||
  fail "the counts are not 1197 of 1198 and 577 of 599: $(cat score.txt)"
[[ "$examples_page" == *"counts 1197 of 1198 training and 577 of 599 test digits right"* ]] ||
  fail "examples/README.md lacks the counts"

[ $failures = 0 ] && echo "the keys example gives what the pages say"
exit $((failures > 0))
