#!/usr/bin/env bash
# The configure-time arithmetic decision (cmake/arithmetic.cmake), proved on
# compilers and flags that must switch the form, add SSE2 math, or stop:
# each case configures the small project in guard/, and where configuring
# must succeed, builds its probe and runs it (through the target's emulator
# for a cross compiler), which checks a multiply-add whose bits tell the
# forms apart. Skipped (77) without the host's GCC for x86-64.
#   arithmetic_guard_test.sh SOURCE_DIR [CMAKE]
set -u
source=$(realpath "$1")
cmake=${2:-cmake}
guard=$source/tests/platform/guard
command -v g++ > /dev/null && [ "$(g++ -dumpmachine | cut -d- -f1)" = x86_64 ] ||
  { echo "no GCC for x86-64: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 n=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect NAME OUTCOME PROBE_LINE MESSAGE -- CMAKE_ARGS...
#   OUTCOME: "builds" (configure, build and run the probe, whose first line
#   must be PROBE_LINE) or "stops" (configure must fail); MESSAGE: text the
#   configure output must hold ("" for none).
expect() {
  local name=$1 outcome=$2 probe=$3 message=$4
  shift 5
  n=$((n + 1))
  local dir=$work/$n
  "$cmake" -S "$guard" -B "$dir" "$@" > "$dir.log" 2>&1
  local status=$?
  if [ "$outcome" = stops ]; then
    [ $status -ne 0 ] || fail "$name: configure succeeded, must stop"
  elif [ $status -ne 0 ]; then
    fail "$name: configure failed: $(tail -5 "$dir.log")"
    return
  fi
  [ -z "$message" ] || grep -q -F -- "$message" "$dir.log" ||
    fail "$name: configure did not say: $message"
  [ "$outcome" = builds ] || return
  "$cmake" --build "$dir" > "$dir.build.log" 2>&1 || { fail "$name: build failed: $(tail -5 "$dir.build.log")"; return; }
  local emulator
  emulator=$(cat "$dir/emulator.txt")
  local got
  got=$($emulator "$dir/form_probe" 2>&1 | tr -d '\r')
  [ "$got" = "$probe" ] || fail "$name: probe says '$got', expected '$probe'"
}

# A compiler that evaluates double on the x87 stack whatever it is asked:
# its last option puts the math back there.
cat > "$work/x87-only-g++" <<'SCRIPT'
#!/bin/sh
exec g++ "$@" -mfpmath=387
SCRIPT
chmod +x "$work/x87-only-g++"

extended="form extended, FLT_EVAL_METHOD 0, LDBL_MANT_DIG 64, multiply-add right"
expect "x86-64 as it comes" builds "$extended" "" --
expect "long double of 64 bits" builds "form portable, FLT_EVAL_METHOD 0, LDBL_MANT_DIG 53, multiply-add right" \
  "long double is not the x87 type here: the portable form" -- -DCMAKE_CXX_FLAGS=-mlong-double-64
expect "long double of 128 bits" builds "form portable, FLT_EVAL_METHOD 0, LDBL_MANT_DIG 113, multiply-add right" \
  "long double is not the x87 type here: the portable form" -- -DCMAKE_CXX_FLAGS=-mlong-double-128
expect "extended form asked for without the x87 type" stops "" \
  "the extended form was asked for (BPNET_PORTABLE=OFF)" -- \
  -DCMAKE_CXX_FLAGS=-mlong-double-64 -DBPNET_PORTABLE=OFF
expect "portable form asked for" builds "form portable, FLT_EVAL_METHOD 0, LDBL_MANT_DIG 64, multiply-add right" \
  "" -- -DBPNET_PORTABLE=ON
expect "double on the x87 stack" builds "$extended" "SSE2 math added (-msse2 -mfpmath=sse)" -- \
  -DCMAKE_CXX_FLAGS=-mfpmath=387
expect "double on the x87 stack, no way out" stops "" \
  "evaluates double arithmetic in a wider format" -- -DCMAKE_CXX_COMPILER="$work/x87-only-g++"
# The cross compilers, where installed: 32-bit x86 gets SSE2 math, ARM64
# the portable form.
toolchains=$source/cmake/toolchains
if command -v i686-linux-gnu-g++ > /dev/null && command -v qemu-i386 > /dev/null; then
  expect "32-bit x86" builds "$extended" "SSE2 math added" -- \
    -DCMAKE_TOOLCHAIN_FILE="$toolchains/i686-linux-gnu.cmake"
else
  echo "i686-linux-gnu-g++ or qemu-i386 missing: the 32-bit x86 case is left out"
fi
if command -v aarch64-linux-gnu-g++ > /dev/null && command -v qemu-aarch64 > /dev/null; then
  expect "ARM64" builds "form portable, FLT_EVAL_METHOD 0, LDBL_MANT_DIG 113, multiply-add right" \
    "the portable form" -- -DCMAKE_TOOLCHAIN_FILE="$toolchains/aarch64-linux-gnu.cmake"
else
  echo "aarch64-linux-gnu-g++ or qemu-aarch64 missing: the ARM64 case is left out"
fi
echo "arithmetic guard: $((n - failures)) passed, $failures failed"
[ $failures -eq 0 ]
