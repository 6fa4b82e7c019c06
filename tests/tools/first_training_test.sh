#!/usr/bin/env bash
# The README's "First training of your own", step by step: each command
# must stand in the README as written here, and must give what the README
# shows.
#   first_training_test.sh README                      the installed programs and examples
#   first_training_test.sh README BUILD_DIR EXAMPLES   the build's programs, the source's examples
# Installed, every command runs as the README writes it; from a build, the
# programs come first on PATH and the examples are copied from EXAMPLES.
set -u
readme=$(realpath "$1")
installed_examples=/usr/share/doc/bpnet/examples
examples=$installed_examples
if [ $# -ge 3 ]; then
  PATH=$(realpath "$2"):$PATH
  examples=$(realpath "$3")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
in_readme() { grep -q -F -- "$1" "$readme" || fail "the README lacks: $1"; }
# Runs a README command (with the examples where they are).
step() {
  in_readme "$1"
  eval "${1//$installed_examples/$examples}" > "$work/out.txt" 2>&1 < /dev/null ||
    fail "$1: $(tail -3 "$work/out.txt")"
}
says() { grep -q -x -F -- "$1" "$work/out.txt" || fail "the output lacks: $1 (it is: $(head -3 "$work/out.txt"))"; }

cd "$work"
step "mkdir first && cd first"
step "cp /usr/share/doc/bpnet/examples/iris/iris* ."
step "bpnet-init --inputs 4 --hidden 5 --outputs 3 -o w0.txt"

# The run file the README shows is the one copied.
while IFS= read -r line; do in_readme "       $line"; done < iris.run

step "bpnet-check iris.run"
in_readme "says \`iris.run: 2 runs, nothing found\`"
says "iris.run: 2 runs, nothing found"
# The trap the README shows, on a copy with a 4-6-3 first record.
sed '2s/ 4 5 3 / 4 6 3 /' iris.run > wider.run
bpnet-check wider.run > "$work/out.txt"
shown=$(sed -n 's/^wider.run:2: run 1: \(.*\)/\1/p' "$work/out.txt")
flat=$(tr '\n' ' ' < "$readme" | sed 's/  */ /g')
[ -n "$shown" ] && [[ "$flat" == *"iris.run:2: run 1: $shown"* ]] || fail "the README's trap is not what bpnet-check says: $shown"

step "bpnet -e10 iris.run"
for line in "Training..." "Iteration    60/2000   Error 0.034898" "Testing" \
            "Iteration     1/1      Error 0.063662"; do
  in_readme "       $line"
  tr '\r' '\n' < "$work/out.txt" | grep -q -x -F -- "$line" || fail "bpnet's console lacks: $line"
done
first=$(head -1 test.res | sed "s/ *$//")
in_readme "\`$first\`"

step "bpnet-score iris.run"
for line in "run 1, train.res: 97 of 100 patterns right (97.0%)" "run 2, test.res: 47 of 50 patterns right (94.0%)"; do
  says "$line"
  [[ "$flat" == *"\`$line\`"* ]] || fail "the README lacks: $line"
done

step 'bpnet-plot --title "iris, 4-5-3" -o curve.svg train.err'
grep -q '<polyline class="curve"' curve.svg || fail "curve.svg has no curve"

[ $failures = 0 ] && echo "the walk-through gives what the README shows"
exit $((failures > 0))
