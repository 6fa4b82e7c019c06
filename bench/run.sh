#!/usr/bin/env bash
# bpnet's benchmarks, in one sitting.
#
# 1. The forms (bench/RESULTS.md): one training iteration of random networks
#    done by bpnet's fast form (1 thread, all threads, and the thread count
#    the program picks itself), its reference form, a plain float32 loop and
#    FANN's batch training, on the sizes 4x2-2-1, 200x30-20-5, 1797x64-32-10
#    and 32767x256-128-32; then the pattern reader's speed.
# 2. The threads (bench/THREADS.md, bench/threads.py): those sizes and the
#    digits example's shape at 1, 2, 4, 8 and all threads and as run, with
#    the parallel efficiency and the CPU time per iteration; under
#    `taskset -c 0` and `taskset -c 0-3`; whole runs of the digits example;
#    and PyTorch on the same work where python3-torch is installed (skipped
#    with a line where it is not).
# Each file gets the machine and its load average.
#
#   bench/run.sh [--quick] [--threads-only | --forms-only] [--rounds N] [--sizes 4x2-2-1,...]
# (bench_train itself also takes --fast-only, --one-thread and --threads LIST, for quick timings.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
forms=1 threads=1 quick=() rounds=() sizes=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=(--quick) ;;
    --threads-only) forms=0 ;;
    --forms-only) threads=0 ;;
    --rounds) rounds=(--rounds "$2"); shift ;;
    --sizes) sizes=(--sizes "$2"); shift ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBPNET_TESTS=OFF -DBPNET_BENCH=ON > /dev/null
cmake --build "$build" -j "$(nproc)" --target bench_train bpnet > /dev/null
machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) CPUs"

if [ "$forms" = 1 ]; then
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  table=$("$build/bench/bench_train" ${quick[@]+"${quick[@]}"} ${sizes[@]+"${sizes[@]}"})
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  {
    echo "# bpnet training benchmark"
    echo
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $machine;"
    echo "load average before/after: $load_before / $load_after. Median time of one"
    echo "iteration (every pattern forward with its error terms, then one batch update); G"
    echo "multiply-adds/s counts forward, hidden error terms and update. PyTorch: see THREADS.md."
    echo
    echo "$table"
  } > bench/RESULTS.md
  cat bench/RESULTS.md
fi

if [ "$threads" = 1 ]; then
  table=$(python3 bench/threads.py "$build" ${quick[@]+"${quick[@]}"} ${rounds[@]+"${rounds[@]}"} \
    ${sizes[@]+"${sizes[@]}"})
  {
    echo "# bpnet and threads"
    echo
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $machine (\`bench/run.sh --threads-only\`)."
    echo
    echo "$table"
  } > bench/THREADS.md
  cat bench/THREADS.md
fi
