#!/usr/bin/env bash
# bpnet-predict prints the results of a bpnet test run on the same files,
# byte for byte, and changes no file; bad arguments and files get their
# message and status.
#   predict_test.sh BPNET BPNET_PREDICT SOURCE_DIR
set -u
bpnet=$(realpath "$1") predict=$(realpath "$2") source=$(realpath "$3")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The trained iris network on the test flowers, and XOR's first weights.
check() {  # check NAME WEIGHTS PATTERNS COUNT IN HID OUT
  local dir=$scratch/$1
  mkdir -p "$dir" && cp "$2" "$dir/w.txt" && cp "$3" "$dir/p.txt"
  printf '1\nres.txt err.txt p.txt w.txt w-after.txt %s 1 %s %s %s 0.5 0.9\n' "$4" "$5" "$6" "$7" \
    > "$dir/runs"
  (cd "$dir" && "$bpnet" runs 2> /dev/null) || { fail "$1: bpnet"; return; }
  local before
  before=$(cd "$dir" && ls -l --time-style=+%s.%N)
  "$predict" --inputs "$5" --hidden "$6" --outputs="$7" "$dir/w.txt" "$dir/p.txt" \
    > "$scratch/$1.out" 2> "$scratch/$1.err" || fail "$1: status $?"
  cmp -s "$scratch/$1.out" "$dir/res.txt" || fail "$1: the outputs differ from bpnet's results"
  [ -s "$scratch/$1.err" ] && fail "$1: a message: $(cat "$scratch/$1.err")"
  [ "$before" = "$(cd "$dir" && ls -l --time-style=+%s.%N)" ] || fail "$1: a file changed"
}
(cd "$scratch" && cp -r "$source/examples/iris" iris && cd iris && "$bpnet" iris.run 2> /dev/null)
check iris "$scratch/iris/w1.txt" "$source/examples/iris/iris-test.pat" 50 4 5 3
check xor "$source/examples/xor/w0.txt" "$source/examples/xor/xor.pat" 4 2 2 1

# status MESSAGE ARGS...: the exit status and the message's start.
expect() {
  local status=$1 message=$2
  shift 2
  "$predict" "$@" > /dev/null 2> "$scratch/err"
  local got=$?
  [ "$got" = "$status" ] || fail "$*: status $got, expected $status"
  grep -qF "bpnet-predict: $message" "$scratch/err" || fail "$*: message $(cat "$scratch/err")"
}
xor=$source/examples/xor
expect 2 "the number of outputs is missing" --inputs 2 --hidden 2 "$xor/w0.txt" "$xor/xor.pat"
expect 2 "--hidden must be a whole number from 1 to 2147483646, not '0'" --inputs 2 --hidden 0 \
  --outputs 1 "$xor/w0.txt" "$xor/xor.pat"
expect 2 "unknown option '--seed'" --seed 3
expect 2 "the weights file and the pattern file are wanted" --inputs 2 --hidden 2 --outputs 1 x
expect 1 "can't open file $scratch/none" --inputs 2 --hidden 2 --outputs 1 "$scratch/none" \
  "$xor/xor.pat"
: > "$scratch/empty"
expect 1 "no patterns in file $scratch/empty" --inputs 2 --hidden 2 --outputs 1 "$xor/w0.txt" \
  "$scratch/empty"
echo "+INF 1 2 3 4 5 6 7 8" > "$scratch/infinite"
expect 1 "weight 0 in $scratch/infinite is not a finite number" --inputs 2 --hidden 2 --outputs 1 \
  "$scratch/infinite" "$xor/xor.pat"
[ "$failed" = 0 ] && echo "bpnet-predict: as bpnet's test runs, messages as documented"
exit $failed
