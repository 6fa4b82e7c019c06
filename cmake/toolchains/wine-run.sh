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
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # The first start builds the prefix; later ones only read it. Programs
  # started side by side (a parallel build or test run) wait for it.
  mkdir -p "$(dirname "$WINEPREFIX")"
  flock "$WINEPREFIX.lock" sh -c '
    [ -f "$WINEPREFIX/system.reg" ] || "$1" cmd /c exit 0 > /dev/null 2>&1 < /dev/null || true
  ' sh "$wine"
fi
[ -x "$server" ] && "$server" -p60 > /dev/null 2>&1 < /dev/null || true
exec "$wine" "$@"
