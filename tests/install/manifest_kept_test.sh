#!/usr/bin/env bash
# A test that installs from the build leaves the user's install_manifest.txt
# as it was (the record that `xargs rm < build/install_manifest.txt` needs),
# and none where there was none: the installing test given runs once with a
# manifest of the user's in place and once with none.
#   manifest_kept_test.sh BUILD_DIR TEST_COMMAND...
set -u
build=$1
shift
scratch=$(mktemp -d)
. "$(dirname "$0")/keep_manifest.sh"
trap 'restore_manifest; rm -rf "$scratch"' EXIT
keep_manifest "$build" "$scratch"
users=$build/install_manifest.txt
printf '/usr/local/bin/bpnet\n' > "$users"
"$@" > "$scratch/log" 2>&1 || { cat "$scratch/log"; echo "FAIL: $1"; exit 1; }
[ "$(cat "$users")" = /usr/local/bin/bpnet ] ||
  { echo "FAIL: $(basename "$1") replaced the user's install_manifest.txt"; exit 1; }
rm -f "$users"
"$@" > "$scratch/log" 2>&1 || { cat "$scratch/log"; echo "FAIL: $1"; exit 1; }
[ ! -e "$users" ] ||
  { echo "FAIL: $(basename "$1") left an install_manifest.txt where there was none"; exit 1; }
echo "$(basename "$1") leaves the build's install_manifest.txt as it was"
