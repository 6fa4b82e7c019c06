#!/usr/bin/env bash
# Runs the program on recorded cases and compares exit status, standard
# error, standard output (must stay empty) and every file, byte for byte.
#
#   run_cases.sh [--threads N,N...] BPNET CASE_DIR...
#
# With --threads, every case runs once with each BPNET_THREADS count given
# (the results must not depend on it); without it, with the environment's.
# With --unwatched, every case runs with BPNET_WATCHED=0: every file must be
# the same bytes, and standard error the recorded text without its progress
# lines (each piece that a carriage return ends, with the line end that a
# signal's end puts after an open one).
# With --lanes, every case runs with --lanes before its arguments, and is
# held to the same as --unwatched (the runs trained together in vector lanes
# write what each alone writes unwatched); a case that presses keys is left
# out (the lanes read none), and says so.
#
# A case folder holds: about (what it shows), cmd (arguments, one per line), keys (optional: the
# bytes on standard input), files/ (the working folder before the run) and
# expected/ with status, stderr and files/ (the folder after the run).
#
# With BPNET_WINDOWS=1 (a Windows build, run under wine) the recorded text
# has LF line ends where the program writes CR LF, as every text-mode write
# on Windows does: the console text and every file the program wrote must
# then be the expected bytes with each LF turned into CR LF (files it did not
# write stay byte for byte), and the program's name in its messages, the
# path of bpnet.exe as Windows gives it, counts as "bpnet".
set -u
threadCounts=("")
unwatched=0
lanes=0
while :; do
  case "${1:-}" in
    --threads) IFS=, read -r -a threadCounts <<< "$2"; shift 2 ;;
    --unwatched) unwatched=1; export BPNET_WATCHED=0; shift ;;
    --lanes) lanes=1; unwatched=1; shift ;;
    *) break ;;
  esac
done
bpnet=$(realpath "$1"); shift
export BPNET_ARGV0=bpnet  # the name, also when a cross build's emulator starts the program
passed=0 failed=0

crlf() { perl -pe 's/\n/\r\n/g'; }

# The console text expected of the case: as recorded, or without its
# progress lines when no one watches.
expected_stderr() {
  if [ "$unwatched" = 1 ]; then perl -0777 -pe 's/[^\r\n]*\r\n?//g' "$1"; else cat "$1"; fi
}

# windows_files BEFORE EXPECTED AFTER: the same names in EXPECTED and AFTER;
# a file as it was before the run stays byte for byte (or, when the program
# wrote it again, is its CR LF form); any other is the CR LF form of the
# expected file.
windows_files() {
  local before=$1 expected=$2 after=$3 ok=0 rel
  diff <(cd "$expected" && find . -type f | sort) <(cd "$after" && find . -type f | sort) ||
    ok=1
  while IFS= read -r rel; do
    [ -f "$after/$rel" ] || continue
    if [ -f "$before/$rel" ] && cmp -s "$before/$rel" "$expected/$rel" &&
       cmp -s "$after/$rel" "$expected/$rel"; then
      continue
    fi
    cmp -s "$after/$rel" <(crlf < "$expected/$rel") || { echo "$rel differs"; ok=1; }
  done < <(cd "$expected" && find . -type f)
  return $ok
}

# run_case CASE_DIR THREADS: one run of one case, counted in passed or failed.
run_case() {
  local case name label work args keys status problems expectedFiles
  case=$(realpath "$1")
  name=$(basename "$case")
  label=$name
  [ -n "$2" ] && label="$name (BPNET_THREADS=$2)"
  work=$(mktemp -d)
  cp -r "$case/files/." "$work/" 2>/dev/null
  args=()
  [ -f "$case/cmd" ] && mapfile -t args < "$case/cmd"
  keys=/dev/null
  [ -f "$case/keys" ] && keys="$case/keys"
  if [ "$lanes" = 1 ]; then
    if [ -f "$case/keys" ]; then
      echo "skip $label: it presses keys"
      rm -rf "$work"
      return
    fi
    args=(--lanes "${args[@]}")
  fi
  (cd "$work" && { [ -z "$2" ] || export BPNET_THREADS="$2"; } &&
    exec -a bpnet "$bpnet" "${args[@]}" < "$keys" > "$work.stdout" 2> "$work.stderr")
  status=$?
  problems=()
  [ "$status" = "$(cat "$case/expected/status")" ] || problems+=("status $status, expected $(cat "$case/expected/status")")
  [ -s "$work.stdout" ] && problems+=("stdout not empty")
  expectedFiles="$case/expected/files"
  [ -d "$expectedFiles" ] || expectedFiles=$(mktemp -d)
  if [ "${BPNET_WINDOWS:-0}" = 1 ]; then
    sed -E 's/[A-Za-z]:\\([^:\\]*\\)*bpnet\.exe/bpnet/g' "$work.stderr" |
      cmp -s - <(expected_stderr "$case/expected/stderr" | crlf) || problems+=("stderr differs")
    windows_files "$case/files" "$expectedFiles" "$work" > "$work.diff" || problems+=("files: $(tr '\n' ';' < "$work.diff")")
  else
    cmp -s "$work.stderr" <(expected_stderr "$case/expected/stderr") || problems+=("stderr differs")
    diff -r -q "$work" "$expectedFiles" > "$work.diff" 2>&1 || problems+=("files: $(tr '\n' ';' < "$work.diff")")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $label: ${problems[*]}"
  fi
  rm -rf "$work" "$work.stdout" "$work.stderr" "$work.diff"
}
for case in "$@"; do
  for threads in "${threadCounts[@]}"; do run_case "$case" "$threads"; done
done
echo "cases: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
