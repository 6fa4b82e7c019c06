#!/usr/bin/env bash
# The library from an installed prefix: `cmake --install` into a scratch
# prefix, examples/library configured against it with find_package(bpnet)
# and built, and its XOR training gives the results bpnet writes for
# examples/xor/xor.run, byte for byte. So does a program with global names
# of its own that the library has inside its namespace (user_names/), and
# the installed archive defines no global symbol outside it.
#   library_example_test.sh CMAKE CXX BUILD_DIR SOURCE_DIR NM PYTHON
set -u
cmake=$1 cxx=$2 build=$3 source=$4 nm=$5 python=$6
scratch=$(mktemp -d)
. "$(dirname "$0")/keep_manifest.sh"
trap 'restore_manifest; rm -rf "$scratch"' EXIT
keep_manifest "$build" "$scratch"
fail() { echo "FAIL: $*"; exit 1; }
"$cmake" --install "$build" --prefix "$scratch/prefix" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "cmake --install"; }
"$cmake" -S "$source/examples/library" -B "$scratch/example" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the example does not configure against the installed package"; }
"$cmake" --build "$scratch/example" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the example does not build against the installed library"; }

archive=$(find "$scratch/prefix" -name libbpnet.a)
[ -n "$archive" ] || fail "no libbpnet.a installed"
"$python" "$source/tests/symbols_check.py" "$nm" "$archive" || fail "the installed archive's symbols"
"$cmake" -S "$source/tests/install/user_names" -B "$scratch/user" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the program of common names does not configure"; }
"$cmake" --build "$scratch/user" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "the program of common names does not link against the installed library"; }

cp -r "$source/examples/xor" "$scratch/xor"
(cd "$scratch/xor" && "$build/bpnet" xor.run 2> /dev/null) || fail "bpnet xor.run"
(cd "$scratch/xor" && "$scratch/example/xor-library" w0.txt xor.pat > "$scratch/out" 2> /dev/null) ||
  fail "the example's run"
grep -E '^[0-9]+    ' "$scratch/out" > "$scratch/results"
cmp -s "$scratch/results" "$scratch/xor/res.txt" ||
  { diff "$scratch/results" "$scratch/xor/res.txt"; fail "the example's results differ from bpnet's"; }
(cd "$scratch/xor" && "$scratch/user/user-names" w0.txt xor.pat "$scratch/w1.txt" > "$scratch/out") ||
  fail "the program of common names' run"
grep -E '^[0-9]+    ' "$scratch/out" > "$scratch/results"
cmp -s "$scratch/results" "$scratch/xor/res.txt" ||
  { diff "$scratch/results" "$scratch/xor/res.txt"; fail "the program of common names' results differ from bpnet's"; }
cmp -s "$scratch/w1.txt" "$scratch/xor/w1.txt" || fail "the program of common names' weights differ from bpnet's"
echo "the installed library builds the example and a program of the library's internal names, which give bpnet's results"
