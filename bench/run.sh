#!/usr/bin/env bash
# Times one training iteration of random networks done by bpnet's fast form
# (1 thread, all threads, and the thread count the program picks itself),
# its reference form, a plain float32 loop and FANN's batch training, on the
# sizes 4x2-2-1, 200x30-20-5, 1797x64-32-10 and 32767x256-128-32; then the
# pattern reader's speed. Prints a markdown table and writes it, with the
# machine and its load, to bench/RESULTS.md.
#
#   bench/run.sh [--quick] [--sizes 4x2-2-1,...]
# (bench_train itself also takes --fast-only and --one-thread, for quick A/B timings.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBPNET_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" --target bench_train > /dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
table=$("$build/bench/bench_train" "$@")
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 -c 'import torch' 2> /dev/null && torch="importable (not timed by this harness)" || torch="not installed: not timed"
{
  echo "# bpnet training benchmark"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),"
  echo "$(nproc) cores; load average before/after: $load_before / $load_after. Median time of one"
  echo "iteration (every pattern forward with its error terms, then one batch update); G"
  echo "multiply-adds/s counts forward, hidden error terms and update. PyTorch: $torch."
  echo
  echo "$table"
} > bench/RESULTS.md
cat bench/RESULTS.md
