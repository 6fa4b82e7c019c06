#!/bin/sh
# Runs a Windows program under wine64 and passes its exit status on:
#   wine-run.sh PROGRAM.exe ARGS...
# Wine keeps its state in a prefix folder made on first use (some seconds);
# WINEPREFIX picks it, else one per user under the temporary folder. A
# wine server kept running for a minute after the last program makes later
# starts quick.
set -e
: "${WINEPREFIX:=${TMPDIR:-/tmp}/bpnet-wine-$(id -u)}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
for dir in /usr/lib/wine /usr/lib64/wine /usr/bin; do
  [ -x "$dir/wine64" ] && wine="$dir/wine64" && break
done
[ -n "${wine:-}" ] || { echo "wine-run.sh: wine64 not found" >&2; exit 127; }
server=$(dirname "$wine")/wineserver64
[ -x "$server" ] || server=$(dirname "$wine")/wineserver
if [ ! -f "$WINEPREFIX/.made" ]; then
  # The first start builds the prefix; later ones only read it. Programs
  # started side by side (a parallel build or test run) wait for it. The
  # prefix counts as made once a program ran in it and the wine server has
  # ended (it writes the registry as it ends, and a prefix started on a busy
  # machine can lack its system files until then); a start that failed
  # leaves no half-made prefix behind: it is made again, once.
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" sh -c '
    [ -f "$WINEPREFIX/.made" ] && exit 0
    for try in 1 2; do
      if "$1" cmd /c exit 0 > /dev/null 2>&1 < /dev/null; then
        "$2" -w > /dev/null 2>&1 < /dev/null || true
        [ -f "$WINEPREFIX/system.reg" ] && : > "$WINEPREFIX/.made" && exit 0
      fi
      "$2" -k > /dev/null 2>&1 < /dev/null || true
      rm -rf "$WINEPREFIX"
    done
  ' sh "$wine" "$server"
fi
[ -x "$server" ] && "$server" -p60 > /dev/null 2>&1 < /dev/null || true
exec "$wine" "$@"
