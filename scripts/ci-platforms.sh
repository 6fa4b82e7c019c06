#!/usr/bin/env bash
# The platform builds: the whole test suite on x86-64 with clang, on Linux
# ARM64 and 32-bit x86 (cross compilers, run under qemu-user) and on Windows
# x86-64 (mingw-w64, run under wine64). Installs what they need (Debian
# packages), builds the four one after another with all cores, then runs
# their suites side by side, each with a share of the cores, and prints each
# suite's summary and the time taken.
#
#   scripts/ci-platforms.sh [PLATFORM...]     (clang arm64 i386 windows; default all)
#   BPNET_JOBS=N: use N cores (default: all)
#
# Build folders: build-clang, build-arm64, build-i386, build-windows; the
# output of each step in build-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)

platforms=("$@")
[ ${#platforms[@]} -gt 0 ] || platforms=(clang arm64 i386 windows)

packages=(cmake make libgtest-dev python3 perl util-linux)
for platform in "${platforms[@]}"; do
  case $platform in
    clang) packages+=(clang) ;;
    arm64) packages+=(g++-aarch64-linux-gnu qemu-user) ;;
    i386) packages+=(g++-i686-linux-gnu qemu-user) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix wine64) ;;
    *) echo "ci-platforms.sh: unknown platform $platform" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

logs=$root/build-logs  # the output of each step, per platform
rm -rf "$logs"
mkdir -p "$logs"
cores=${BPNET_JOBS:-$(nproc)}  # BPNET_JOBS: fewer on a shared machine
toolchains=$root/cmake/toolchains
configure() {
  local platform=$1 dir=build-$1
  rm -rf "$dir"
  case $platform in
    clang) CC=clang CXX=clang++ cmake -S . -B "$dir" ;;
    arm64) cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchains/aarch64-linux-gnu.cmake" ;;
    i386) cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchains/i686-linux-gnu.cmake" ;;
    windows) cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchains/x86_64-w64-mingw32.cmake" ;;
  esac
}

# Wine's state for the Windows suite, made fresh in its build folder.
export WINEPREFIX=$root/build-windows/wine
export WINEDEBUG=-all

for platform in "${platforms[@]}"; do
  echo "=== build $platform"
  configure "$platform" > "$logs/$platform.configure.log" 2>&1 ||
    { cat "$logs/$platform.configure.log"; exit 1; }
  grep '^-- bpnet:' "$logs/$platform.configure.log" || true
  if [ "$platform" = windows ]; then
    # Wine's prefix made once, before the build lists the tests through it.
    "$toolchains/wine-run.sh" cmd /c exit 0 > /dev/null 2>&1 < /dev/null || true
  fi
  # Warnings count as failures here, as on GCC: none is expected.
  status=0
  cmake --build "build-$platform" -j "$cores" > "$logs/$platform.build.log" 2>&1 || status=$?
  grep -E 'warning|error' "$logs/$platform.build.log" || true
  [ "$status" -eq 0 ] || { tail -30 "$logs/$platform.build.log"; exit 1; }
  if grep -q 'warning:' "$logs/$platform.build.log"; then
    echo "FAIL $platform: compiler warnings"
    exit 1
  fi
done
built=$(date +%s)

# The suites side by side: the emulated ones spend their time in the
# emulator, one core per running test.
share=$(( (cores + ${#platforms[@]} - 1) / ${#platforms[@]} ))
[ "$share" -ge 2 ] || share=2
pids=()
for platform in "${platforms[@]}"; do
  ctest --test-dir "build-$platform" -j "$share" --output-on-failure --timeout 900 \
    > "$logs/$platform.ctest.log" 2>&1 &
  pids+=($!)
done
failed=0
for k in "${!platforms[@]}"; do
  platform=${platforms[$k]}
  if wait "${pids[$k]}"; then
    echo "=== tests $platform: $(grep -E 'tests passed' "$logs/$platform.ctest.log")"
  else
    failed=1
    echo "=== tests $platform FAILED:"
    cat "$logs/$platform.ctest.log"
  fi
done
if [ -d "$WINEPREFIX" ]; then
  for server in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    [ -x "$server" ] && { "$server" -k 2> /dev/null || true; break; }
  done
fi
end=$(date +%s)
echo "platforms ${platforms[*]}: builds $((built - start)) s, suites $((end - built)) s, total $((end - start)) s"
exit $failed
