#!/usr/bin/env bash
# The library from an installed prefix: `cmake --install` into a scratch
# prefix, examples/library configured against it with find_package(bpnet)
# and built, and its XOR training gives the results bpnet writes for
# examples/xor/xor.run, byte for byte.
#   library_example_test.sh CMAKE CXX BUILD_DIR SOURCE_DIR
set -u
cmake=$1 cxx=$2 build=$3 source=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
"$cmake" --install "$build" --prefix "$scratch/prefix" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "cmake --install"; }
"$cmake" -S "$source/examples/library" -B "$scratch/example" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the example does not configure against the installed package"; }
"$cmake" --build "$scratch/example" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the example does not build against the installed library"; }

cp -r "$source/examples/xor" "$scratch/xor"
(cd "$scratch/xor" && "$build/bpnet" xor.run 2> /dev/null) || fail "bpnet xor.run"
(cd "$scratch/xor" && "$scratch/example/xor-library" w0.txt xor.pat > "$scratch/out" 2> /dev/null) ||
  fail "the example's run"
grep -E '^[0-9]+    ' "$scratch/out" > "$scratch/results"
cmp -s "$scratch/results" "$scratch/xor/res.txt" ||
  { diff "$scratch/results" "$scratch/xor/res.txt"; fail "the example's results differ from bpnet's"; }
echo "the installed library builds the example, which gives bpnet's results"
