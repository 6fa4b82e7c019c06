#!/usr/bin/env bash
# The README's "First training of your own", step by step: each command
# must stand in the README as written here, and must give what the README
# shows.
#   first_training_test.sh SOURCE_DIR BUILD_DIR
set -u
source=$(realpath "$1") build=$(realpath "$2")
readme=$source/README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
in_readme() { grep -q -F -- "$1" "$readme" || fail "the README lacks: $1"; }

# The walk-through runs in build/first; here the same relative layout.
mkdir -p "$work/examples/iris" "$work/build/first" "$work/scripts"
cp "$source"/examples/iris/iris-*.pat "$source"/examples/iris/iris.run "$work/examples/iris/"
cp "$source"/scripts/accuracy.py "$work/scripts/"
for program in bpnet bpnet-init bpnet-plot; do ln -s "$build/$program" "$work/build/$program"; done
cd "$work/build/first"

steps=(
  "cp ../../examples/iris/iris-train.pat ../../examples/iris/iris-test.pat ../../examples/iris/iris.run ."
  "../bpnet-init --inputs 4 --hidden 5 --outputs 3 -o w0.txt"
)
for step in "${steps[@]}"; do in_readme "$step"; eval "$step" || fail "$step"; done

# The run file the README shows is the one copied.
while IFS= read -r line; do in_readme "       $line"; done < iris.run

in_readme "../bpnet -e10 iris.run"
../bpnet -e10 iris.run < /dev/null 2> console.txt || fail "bpnet: $(cat console.txt)"
for line in "Training..." "Iteration    60/2000   Error 0.034898" "Testing" \
            "Iteration     1/1      Error 0.063662"; do
  in_readme "       $line"
  tr '\r' '\n' < console.txt | grep -q -x -F -- "$line" || fail "console lacks: $line"
done
first=$(head -1 test.res | sed "s/ *$//")
in_readme "\`$first\`"

if command -v python3 > /dev/null; then
  in_readme "../../scripts/accuracy.py test.res iris-test.pat 4 3"
  score=$(python3 ../../scripts/accuracy.py test.res iris-test.pat 4 3)
  [ "${score%% patterns*}" = "47 of 50" ] || fail "accuracy: $score"
  # A file that isn't there: one line, no traceback.
  python3 ../../scripts/accuracy.py missing.res iris-test.pat 4 3 2> missing.txt
  [ $? = 1 ] && [ "$(cat missing.txt)" = "accuracy.py: can't read missing.res: No such file or directory" ] ||
    fail "accuracy.py on a missing file: $(cat missing.txt)"
fi

in_readme '../bpnet-plot --title "iris, 4-5-3" -o curve.svg train.err'
../bpnet-plot --title "iris, 4-5-3" -o curve.svg train.err || fail "bpnet-plot"
grep -q '<polyline class="curve"' curve.svg || fail "curve.svg has no curve"

[ $failures = 0 ] && echo "the walk-through gives what the README shows"
exit $((failures > 0))
