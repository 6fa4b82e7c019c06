#!/usr/bin/env bash
# `cmake --install` into a scratch prefix installs exactly the files listed
# (paths under the prefix), the programs executable.
#   install_test.sh CMAKE BUILD_DIR FILES_LIST [MORE_FILE...]
# (MORE_FILE: files of this build's optional parts, such as the Python module.)
set -u
cmake=$1 build=$2 list=$3
shift 3
scratch=$(mktemp -d)
. "$(dirname "$0")/keep_manifest.sh"
trap 'restore_manifest; rm -rf "$scratch"' EXIT
keep_manifest "$build" "$scratch"
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; echo "FAIL: cmake --install"; exit 1; }
# The CMake package's per-configuration file is named after the build type.
config='s/bpnetTargets-[a-z]*\.cmake$/bpnetTargets-BUILDTYPE.cmake/'
(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sed "$config" | LC_ALL=C sort) > "$scratch/found"
{ grep -v '^#' "$list" | grep .; printf '%s\n' "$@" | grep .; } | LC_ALL=C sort > "$scratch/listed"
diff "$scratch/listed" "$scratch/found" > "$scratch/diff" || {
  sed -n 's/^< /missing: /p; s/^> /not listed: /p' "$scratch/diff"
  echo "FAIL: the installed files differ from $list"
  exit 1
}
for program in bpnet bpnet-check bpnet-init bpnet-plot bpnet-predict bpnet-sweep bpnet-score; do
  [ -x "$prefix/bin/$program" ] || { echo "FAIL: bin/$program is not executable"; exit 1; }
done
# The installed bpnet-sweep finds its package where it was installed.
"$prefix/bin/bpnet-sweep" --version > /dev/null ||
  { echo "FAIL: the installed bpnet-sweep does not run"; exit 1; }
echo "installed: $(wc -l < "$scratch/found") files, as listed"
