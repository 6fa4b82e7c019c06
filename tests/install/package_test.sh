#!/usr/bin/env bash
# The Debian package as `cpack -G DEB` makes it from this build: lintian
# (Debian's checks of a package) finds no error and no warning in it, and it
# holds the module where Debian's Python finds it and the manual pages
# compressed; installed, run as root runs it first and removed as dpkg
# removes it, it leaves nothing behind.
#   package_test.sh BUILD_DIR PYTHON
# Skipped (status 77) where cpack's DEB generator, dpkg or lintian is missing.
set -u
build=$1 python=$2
command -v lintian > /dev/null || { echo "skipped: no lintian (Debian: apt-get install lintian)"; exit 77; }
command -v cpack > /dev/null || { echo "skipped: no cpack"; exit 77; }
command -v dpkg > /dev/null || { echo "skipped: no dpkg"; exit 77; }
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
module=
if grep -q '/bpnet/__init__\.py$' "$scratch/files"; then
  grep -qx './usr/lib/python3/dist-packages/bpnet/__init__.py' "$scratch/files" ||
    { echo "FAIL: the Python module is not in /usr/lib/python3/dist-packages"; exit 1; }
  module=yes
fi

# The package installed by dpkg in a root of its own (its maintainer
# scripts run outside it, DPKG_ROOT naming it), its Python run there as its
# first user would run it (as root here where the test runs as root, as in
# CI): bpnet-sweep's example sweep, the module imported, bpnet_sweep
# imported from its folder; then purged. dpkg leaves a folder that is not
# empty with a warning, and the files in it: nothing but dpkg's own records
# may be left.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" &&
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
in_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root "$@" \
    > "$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; echo "FAIL: dpkg $*"; exit 1; }
  if grep -i 'not empty' "$scratch/dpkg.log"; then echo "FAIL: dpkg $* leaves a folder"; exit 1; fi
}
in_root --install "$deb"
sweep=$root/usr/share/doc/bpnet/examples/sweep-xor/xor.sweep
(
  unset PYTHONDONTWRITEBYTECODE PYTHONPYCACHEPREFIX
  export PATH="$root/usr/bin:$PATH"
  cd "$scratch" && bpnet-sweep plan "$sweep" -o sweep > /dev/null && bpnet-sweep run sweep > /dev/null &&
    bpnet-sweep summary sweep > /dev/null &&
    "$python" -c "import sys; sys.path.insert(0, '$root/usr/share/bpnet'); import bpnet_sweep.cli" &&
    if [ -n "$module" ]; then
      "$python" -c "import sys; sys.path.insert(0, '$root/usr/lib/python3/dist-packages'); import bpnet"
    fi
) || { echo "FAIL: the installed package's bpnet-sweep or Python module does not run"; exit 1; }
in_root --purge bpnet
left=$(cd "$root" && find . -mindepth 1 -path ./var/lib/dpkg -prune -o -print | grep -vx './var\|./var/lib')
[ -z "$left" ] || { echo "FAIL: removal leaves behind:"; echo "$left"; exit 1; }
echo "$(basename "$deb"): lintian-clean, $(wc -l < "$scratch/files") entries"
