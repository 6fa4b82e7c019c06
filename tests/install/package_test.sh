#!/usr/bin/env bash
# The Debian package as `cpack -G DEB` makes it from this build: lintian
# (Debian's checks of a package) finds no error and no warning in it, and it
# holds the module where Debian's Python finds it, the manual pages
# compressed and the script that removes what importing left behind.
#   package_test.sh BUILD_DIR
# Skipped (status 77) where cpack's DEB generator or lintian is missing.
set -u
build=$1
command -v lintian > /dev/null || { echo "skipped: no lintian (Debian: apt-get install lintian)"; exit 77; }
command -v cpack > /dev/null || { echo "skipped: no cpack"; exit 77; }
scratch=$(mktemp -d)
. "$(dirname "$0")/keep_manifest.sh"
trap 'restore_manifest; rm -rf "$scratch"' EXIT
keep_manifest "$build" "$scratch"
# Under a umask that leaves files writable by the group, as many systems'
# users have it: the package's modes are Debian's all the same.
umask 002
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" > "$scratch/log" 2>&1 ||
  { cat "$scratch/log"; echo "FAIL: cpack -G DEB"; exit 1; }
deb=$(ls "$scratch"/bpnet_*.deb)
status=0
# lintian says it runs as root, which CI does; its findings are the lines
# with a tag.
lintian --fail-on error,warning "$deb" > "$scratch/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$scratch/lintian"
[ $status = 0 ] || { echo "FAIL: lintian finds errors or warnings in $(basename "$deb")"; exit 1; }
dpkg-deb -c "$deb" | awk '{ print $6 }' > "$scratch/files"
for f in ./usr/share/man/man1/bpnet.1.gz ./usr/share/doc/bpnet/changelog.gz ./usr/share/doc/bpnet/copyright; do
  grep -qx "$f" "$scratch/files" || { echo "FAIL: $f is not in the package"; exit 1; }
done
if grep -q '/bpnet/__init__\.py$' "$scratch/files"; then
  grep -qx './usr/lib/python3/dist-packages/bpnet/__init__.py' "$scratch/files" ||
    { echo "FAIL: the Python module is not in /usr/lib/python3/dist-packages"; exit 1; }
  dpkg-deb -e "$deb" "$scratch/control"
  grep -q '__pycache__' "$scratch/control/prerm" ||
    { echo "FAIL: the package leaves the module's __pycache__ behind"; exit 1; }
fi
echo "$(basename "$deb"): lintian-clean, $(wc -l < "$scratch/files") entries"
