#!/usr/bin/env bash
# BPNET_SIMD and BPNET_BLOCK as bpnet takes them: a level of the build (or
# nothing) trains, and so does a shape of the grid step's block (or
# nothing); anything else is refused at the start with a one-line message,
# status 1 and no file written.
#
#   simd_setting.sh BPNET SIMD_LEVEL_HERE CASE_DIR     (a case that trains and ends with status 0)
set -u
bpnet=$(realpath "$1") here=$2 case=$(realpath "$3")
export BPNET_ARGV0=bpnet
levels=$("$here" --list | tr -d '\r')
failed=0
# run VALUE STATUS STDERR: bpnet on the case with BPNET_SIMD=VALUE (or, with
# variable=BPNET_BLOCK, that one).
variable=BPNET_SIMD
run() {
  local work status
  work=$(mktemp -d)
  cp -r "$case/files/." "$work/"
  mapfile -t args < "$case/cmd"
  (cd "$work" && export "$variable=$1" && exec -a bpnet "$bpnet" "${args[@]}" < /dev/null > /dev/null 2> "$work.stderr")
  status=$?
  if [ "$status" != "$2" ]; then
    echo "FAIL $variable='$1': status $status, expected $2"; failed=1
  elif [ -n "$3" ] && ! tr -d '\r' < "$work.stderr" | sed -E 's/[A-Za-z]:\\([^:\\]*\\)*bpnet\.exe/bpnet/g' |
         cmp -s - <(printf '%s\n' "$3"); then
    echo "FAIL $variable='$1': the message is $(cat "$work.stderr")"; failed=1
  elif [ "$2" != 0 ] && [ "$(cd "$work" && find . -type f | wc -l)" != "$(cd "$case/files" && find . -type f | wc -l)" ]; then
    echo "FAIL $variable='$1': files were written"; failed=1
  fi
  rm -rf "$work" "$work.stderr"
}
run "" 0 ""
run baseline 0 ""
run "${levels##*, }" 0 ""  # the widest: where the CPU lacks it, the CPU's own level
for bad in wide AVX2 " sse2" "sse2 " 1 x86; do
  run "$bad" 1 "bpnet: BPNET_SIMD must be one of $levels, not \"$bad\""
done
# A level of another processor family names none of this build's.
case $levels in *neon*) other=avx2 ;; *) other=neon ;; esac
run "$other" 1 "bpnet: BPNET_SIMD must be one of $levels, not \"$other\""
variable=BPNET_BLOCK
for shape in "" 4x2 6x2; do
  run "$shape" 0 ""
done
for bad in 4x1 6X2 " 4x2" 8x2 6; do
  run "$bad" 1 "bpnet: BPNET_BLOCK must be 4x2 or 6x2, not \"$bad\""
done
[ "$failed" = 0 ] && echo "BPNET_SIMD, BPNET_BLOCK: as documented"
exit $failed
