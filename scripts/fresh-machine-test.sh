#!/usr/bin/env bash
# The README's two set-up commands on a fresh Debian 12 machine, and the .deb
# they make installed there.
#
#   scripts/fresh-machine-test.sh        (as root)
#
# 1. A Debian 12 (bookworm) minbase root, made with debootstrap from the
#    mirror this machine's apt sources name, is kept as a tarball in
#    /var/cache/bpnet/ (BPNET_FRESH_CACHE sets another folder), so a rerun
#    unpacks it instead of downloading it again.
# 2. A clone of this repository's committed HEAD goes into the root's /root/bpnet.
# 3. The two commands printed under the README's set-up heading are taken
#    out of README.md itself and run there in a chroot, one after the other,
#    as root, with no standard input and a clean environment.
# 4. `cpack -G DEB` makes the package in the build folder; it is installed
#    with `apt-get install ./bpnet_*.deb`, and the xor example, the
#    sweep-xor example sweep and the Python module's example run from the
#    installed files, with the programs on PATH and no build folder; lintian
#    checks the package before, and removing it at the end leaves nothing.
#    The installed examples' README commands run as written there, and the
#    SVG files they draw (learning curves, pictures of a network) are
#    rendered by rsvg-convert (librsvg2-bin, installed in the root for it).
#
# Each step's status and the ctest summary are printed; the logs are kept in
# build-fresh/ (BPNET_FRESH_LOGS sets another folder). BPNET_FRESH_MIRROR
# names another Debian mirror than the apt sources' one. Status 0 only if
# every step passed. A root that can't be made (no archive reachable) is a
# failure, never a pass.
set -euo pipefail

say() { printf '%s\n' "$*"; }
fail() { printf '\n*** FRESH-MACHINE TEST FAILED: %s\n\n' "$*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "must run as root (debootstrap and chroot need it)"
for tool in debootstrap chroot git tar unshare; do
  command -v "$tool" > /dev/null || fail "$tool not found (Debian: apt-get install debootstrap git)"
done

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)

# Mounts made in a mount namespace of its own vanish with the script, however
# it ends; the trap below unmounts them on every ordinary way out as well.
if [ -z "${BPNET_FRESH_NAMESPACE:-}" ] && unshare --mount --propagation private true 2> /dev/null; then
  BPNET_FRESH_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$@"
fi

suite=bookworm
arch=$(dpkg --print-architecture)
cache=${BPNET_FRESH_CACHE:-/var/cache/bpnet}
logs=${BPNET_FRESH_LOGS:-$repo/build-fresh}
base="$cache/debian-$suite-minbase-$arch.tar.gz"
mkdir -p "$cache" "$logs"
logs=$(cd "$logs" && pwd)

# The Debian mirror: the first source for the suite in this machine's apt
# sources, one-line (.list) or deb822 (.sources) form.
FindMirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '$1 == "deb" {
        n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
        if ($(n + 1) == suite) { print $n; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" } {
        types = uris = suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris); sub(/[ \t].*/, "", uris) }
          if ($i ~ /^Suites:/) suites = $i " "
        }
        if (types ~ /[ \t]deb([ \t]|$)/ && suites ~ ("[ \t]" suite "[ \t]")) { print uris; exit } }' "$f"
  done
}
mirror=${BPNET_FRESH_MIRROR:-$(FindMirror | head -n 1)}
[ -n "$mirror" ] || fail "no apt source for Debian $suite in /etc/apt/sources.list{,.d/}"

work=$(mktemp -d /var/tmp/bpnet-fresh.XXXXXX)
root="$work/root"
mounted=()
CleanUp() {
  local m
  for m in "${mounted[@]}"; do umount -R "$m" 2> /dev/null || umount -l "$m" 2> /dev/null || true; done
  if grep -q " $work/" /proc/mounts; then
    say "warning: still mounted under $work; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap CleanUp EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

SECONDS=0
if [ -f "$base" ]; then
  say "base root: $base (cached)"
else
  say "base root: debootstrap --variant=minbase $suite from $mirror"
  if ! debootstrap --variant=minbase "$suite" "$work/base" "$mirror" > "$logs/debootstrap.log" 2>&1; then
    tail -n 20 "$logs/debootstrap.log" >&2
    fail "debootstrap could not make a $suite root from $mirror: is the package archive reachable? (log: $logs/debootstrap.log)"
  fi
  # The cached root is as debootstrap left it; the tarball appears whole or not at all.
  tar -C "$work/base" -czf "$base.tmp" . && mv "$base.tmp" "$base"
  rm -rf "$work/base"
  say "  made in ${SECONDS}s, cached as $base"
fi
mkdir "$root"
tar -C "$root" -xzf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
say "root ready after ${SECONDS}s"

git clone --quiet --no-hardlinks "$repo" "$root/root/bpnet"
say "clone of $(git -C "$repo" rev-parse --short HEAD) in /root/bpnet"
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  say "note: $repo has uncommitted changes; only committed work is tested"

mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" && mounted+=("$root/dev")

# The commands under the README's set-up heading: its first two indented
# blocks (a third block there shows what the first prints). A block's lines
# are one command, each line but the last ending in "&&", as a shell pasted
# them takes it; they are joined with a blank.
mapfile -t commands < <(awk '/^## / { inside = /^## Set-up/; next }
    !inside { next }
    /^    / { line = $0; sub(/^ +/, "", line)
              if (!code) { code = 1; blocks++; command[blocks] = line }
              else command[blocks] = command[blocks] " " line
              next }
    /[^ ]/ { code = 0 }
    END { for (b = 1; b <= 2 && b <= blocks; b++) print command[b] }' "$root/root/bpnet/README.md")
[ ${#commands[@]} = 2 ] ||
  fail "expected two commands under the README's set-up heading, found ${#commands[@]}"
for command in "${commands[@]}"; do
  case "$command" in
    *'&& &&'* | *'&&') fail "a set-up command with an empty step: $command" ;;
  esac
done

InRoot() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1" < /dev/null
}

statuses=()
step=0
RunStep() {  # RunStep NAME COMMAND
  step=$((step + 1))
  local log="$logs/step-$step.log" start=$SECONDS status=0
  say ""
  say "== step $step: $1"
  say "   $2"
  InRoot "$2" > "$log" 2>&1 || status=$?
  tail -n 12 "$log" | sed 's/^/   | /'
  say "   status $status after $((SECONDS - start))s (log: $log)"
  statuses+=("step $step ($1): status $status")
  return $status
}

overall=0
RunStep "README command 1" "cd /root/bpnet && ${commands[0]}" || overall=1
RunStep "README command 2" "cd /root/bpnet && ${commands[1]}" || overall=1
summary=$(grep -E 'tests passed|tests failed' "$logs/step-2.log" | tail -n 1 || true)

if [ $overall = 0 ]; then
  RunStep "package" "cd /root/bpnet/build && cpack -G DEB && dpkg -c bpnet_*.deb" || overall=1
fi
if [ $overall = 0 ]; then
  # Debian's own checks of a package: no error, no warning.
  RunStep "lintian on the package" "cd /root/bpnet/build && export DEBIAN_FRONTEND=noninteractive &&
    apt-get install -y --no-install-recommends lintian > /dev/null &&
    lintian --fail-on error,warning bpnet_*.deb && echo 'lintian: no errors, no warnings'" || overall=1
fi
if [ $overall = 0 ]; then
  RunStep "install the package" "cd /root/bpnet/build && apt-get install -y ./bpnet_*.deb" || overall=1
fi
if [ $overall = 0 ]; then
  # The example from the installed files only: the clone is moved away.
  RunStep "installed example" "mv /root/bpnet /root/bpnet.away && set -e
    command -v bpnet bpnet-init bpnet-plot bpnet-sweep
    bpnet --version && bpnet-init --version && bpnet-plot --version && bpnet-sweep --version
    python3 -c 'import bpnet; print(\"python3: import bpnet\", bpnet.__version__)'
    (cd /tmp && python3 /usr/share/doc/bpnet/examples/python/iris.py --no-plot)
    (cd /tmp && python3 /usr/share/doc/bpnet/examples/python/digits.py --no-plot)
    mkdir /tmp/xor && cd /tmp/xor && cp -r /usr/share/doc/bpnet/examples/xor/. .
    bpnet xor.run && cat res.txt
    cmp res.txt /root/bpnet.away/build/examples/xor/res.txt && echo 'same results as the build'
    test -f /usr/share/man/man1/bpnet.1.gz -o -f /usr/share/man/man1/bpnet.1
    bpnet-sweep plan /usr/share/doc/bpnet/examples/sweep-xor/xor.sweep -o /tmp/sweep-xor
    bpnet-sweep run /tmp/sweep-xor && bpnet-sweep summary /tmp/sweep-xor > /tmp/sweep-xor.md
    cmp /tmp/sweep-xor.md /usr/share/doc/bpnet/examples/sweep-xor/summary.md &&
      echo 'the example sweep gives its summary'" || overall=1
fi
if [ $overall = 0 ]; then
  # The installed examples' README, its commands as it writes them, and the
  # pictures they draw rendered.
  RunStep "the installed examples as their README says" "set -e
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends librsvg2-bin > /dev/null
    cd /tmp && bash /root/bpnet.away/tests/tools/examples_installed_test.sh --render \
      /usr/share/doc/bpnet/examples/README.md" || overall=1
  # The installed README's walk-through, command by command as it stands
  # there, with the installed programs and examples only (the test script is
  # the one piece from the clone).
  RunStep "the README's walk-through from the package" "set -e
    cd /tmp && bash /root/bpnet.away/tests/tools/first_training_test.sh /usr/share/doc/bpnet/README.md" ||
    overall=1
  # man itself came with the package (it recommends man-db).
  RunStep "man pages" "set -e
    for page in bpnet bpnet-check bpnet-score bpnet-plot bpnet-patterns; do
      MANPAGER=cat MANWIDTH=80 man \$page > /tmp/\$page.txt
      grep -q \"^NAME\" /tmp/\$page.txt && grep -q \"\$page\" /tmp/\$page.txt
      echo \"man \$page: \$(wc -l < /tmp/\$page.txt) lines\"
    done" || overall=1
  # A run file with traps: bpnet-check names them and says so by its status.
  RunStep "bpnet-check on a bad run file" "set -e
    mkdir /tmp/bad && cd /tmp/bad && cp /usr/share/doc/bpnet/examples/iris/* .
    printf '2\\n%s\\n%s\\n' 'train.res train.err iris-train.pat w0.txt w1.txt 100 100000 4 5 3 0.05 0.9' \\
      'out/test.res iris-test.pat iris-test.pat w1.txt w2.txt 50 1 4 6 3 0.05 0.9' > bad.run
    status=0; bpnet-check bad.run > found.txt || status=\$?; cat found.txt
    test \$status = 1
    for trap in '100000 iterations is read as -31072' 'w1.txt is written by run 1 for a 4-5-3 network' \\
                'the error log iris-test.pat is also this run' 'the folder out, which doesn' '4 findings'; do
      grep -q -F \"\$trap\" found.txt || { echo \"bpnet-check missed: \$trap\"; exit 1; }
    done
    echo 'bpnet-check found the traps'" || overall=1
fi

if [ $overall = 0 ]; then
  # Removal takes away all of it, also what importing the package's Python
  # as root left beside it (__pycache__; bpnet-sweep ran as root above):
  # `import bpnet` fails after it, dpkg finds no folder of it that is not
  # empty, and no file or folder of the package is left (a folder no other
  # package has; dpkg -L starts with the root, /., which none has). A
  # command inverted with ! doesn't end a step under set -e: each such
  # check ends it itself.
  RunStep "remove the package" "set -e
    python3 -c 'import bpnet' && test -d /usr/lib/python3/dist-packages/bpnet/__pycache__
    python3 -c 'import sys; sys.path.insert(0, \"/usr/share/bpnet\"); import bpnet_sweep.cli'
    test -d /usr/share/bpnet/bpnet_sweep/__pycache__
    dpkg -L bpnet > /tmp/bpnet-files.txt
    apt-get remove -y bpnet > /tmp/bpnet-remove.txt 2>&1 || { cat /tmp/bpnet-remove.txt; exit 1; }
    cat /tmp/bpnet-remove.txt
    ! grep -i 'not empty' /tmp/bpnet-remove.txt || exit 1
    ! python3 -c 'import bpnet' 2> /dev/null || exit 1
    dpkg --purge bpnet
    ! dpkg -s bpnet > /dev/null 2>&1 || exit 1
    left=\$(while read -r f; do
      if [ \"\$f\" != /. ] && [ -e \"\$f\" ] && { [ ! -d \"\$f\" ] || ! dpkg -S \"\$f\" > /dev/null 2>&1; }; then echo \"\$f\"; fi
    done < /tmp/bpnet-files.txt)
    [ -z \"\$left\" ] || { echo \"left after removal: \$left\"; exit 1; }
    echo 'removed: import bpnet fails, no file or folder of the package left'" || overall=1
fi

say ""
say "== fresh Debian $suite minbase, $mirror, ${SECONDS}s in all"
for s in "${statuses[@]}"; do say "   $s"; done
say "   ctest: ${summary:-no summary}"
[ $overall = 0 ] || fail "see the steps above and the logs in $logs"
say "fresh-machine test passed"
