#!/usr/bin/env bash
# Runs the program on recorded cases and compares exit status, standard
# error, standard output (must stay empty) and every file, byte for byte.
#
#   run_cases.sh BPNET CASE_DIR...
#
# A case folder holds: about (what it shows), cmd (arguments, one per line), keys (optional: the
# bytes on standard input), files/ (the working folder before the run) and
# expected/ with status, stderr and files/ (the folder after the run).
set -u
bpnet=$(realpath "$1"); shift
export BPNET_ARGV0=bpnet  # the name, also when a cross build's emulator starts the program
passed=0 failed=0
for case in "$@"; do
  case=$(realpath "$case")
  name=$(basename "$case")
  work=$(mktemp -d)
  cp -r "$case/files/." "$work/" 2>/dev/null
  args=()
  [ -f "$case/cmd" ] && mapfile -t args < "$case/cmd"
  keys=/dev/null
  [ -f "$case/keys" ] && keys="$case/keys"
  (cd "$work" && exec -a bpnet "$bpnet" "${args[@]}" < "$keys" > "$work.stdout" 2> "$work.stderr")
  status=$?
  problems=()
  [ "$status" = "$(cat "$case/expected/status")" ] || problems+=("status $status, expected $(cat "$case/expected/status")")
  cmp -s "$work.stderr" "$case/expected/stderr" || problems+=("stderr differs")
  [ -s "$work.stdout" ] && problems+=("stdout not empty")
  expectedFiles="$case/expected/files"
  [ -d "$expectedFiles" ] || expectedFiles=$(mktemp -d)
  diff -r -q "$work" "$expectedFiles" > "$work.diff" 2>&1 || problems+=("files: $(tr '\n' ';' < "$work.diff")")
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $name: ${problems[*]}"
  fi
  rm -rf "$work" "$work.stdout" "$work.stderr" "$work.diff"
done
echo "cases: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
