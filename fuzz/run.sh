#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one, all in parallel, one
# core each, with a seed corpus made from examples/ and tests/golden/.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     (default 600 seconds, all targets)
#
# Corpora, logs and crash inputs stay in build-fuzz/ (corpus/TARGET,
# logs/TARGET.log, crashes/TARGET/). The script ends with status 1 if any
# target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_scan fuzz_runfile fuzz_weights fuzz_patterns)
out=build-fuzz

CXX=${CXX:-clang++-14} cmake -S fuzz -B "$out" > /dev/null
cmake --build "$out" -j 4 > /dev/null

# Seeds: every run, weights and pattern file of the recorded cases and the
# examples. A weights or pattern seed gets the header line of layer sizes
# that its run record gives.
seed() {  # seed TARGET NAME CONTENT-FILE [HEADER]
  mkdir -p "$out/corpus/$1"
  { [ -n "${4:-}" ] && printf '%s\n' "$4"; cat "$3"; } > "$out/corpus/$1/seed-$2"
}
n=0
for runs in tests/golden/*/files/* examples/*/*.run; do
  [ -f "$runs" ] || continue
  dir=$(dirname "$runs")
  # A run file starts with its run count; a record follows.
  read -r -a tok < <(tr -s ' \t\r\n' ' ' < "$runs" | head -c 4096) || true
  [[ ${#tok[@]} -ge 13 && ${tok[0]} =~ ^[0-9]+$ ]] || continue
  n=$((n + 1))
  seed fuzz_runfile "$n" "$runs"
  seed fuzz_scan "$n" "$runs" "x"
  pat=$dir/${tok[3]} weights=$dir/${tok[4]}
  [ -f "$weights" ] && seed fuzz_weights "$n" "$weights" "${tok[8]} ${tok[9]} ${tok[10]}" &&
    seed fuzz_scan "w$n" "$weights" "y"
  [ -f "$pat" ] && seed fuzz_patterns "$n" "$pat" "${tok[6]} ${tok[8]} ${tok[10]}" &&
    seed fuzz_scan "p$n" "$pat" "z"
done

mkdir -p "$out/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/crashes/$t" "$out/corpus/$t"
  (cd "$out/crashes/$t" &&
   ASAN_OPTIONS=allocator_may_return_null=1 "../../$t" -max_total_time="$seconds" \
     -jobs=1 -workers=1 -print_final_stats=1 -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
     "../../corpus/$t" > "../../logs/$t.log" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
for t in "${targets[@]}"; do
  log=$out/crashes/$t/fuzz-0.log
  runs=$(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$log" 2>/dev/null | grep -o '[0-9]*$' | tail -1)
  time=$(grep -ho 'Done [0-9]* runs in [0-9]* second' "$log" 2>/dev/null | tail -1)
  found=$(find "$out/crashes/$t" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l)
  echo "$t: ${runs:-?} executions (${time:-no summary}), $found findings"
  [ "$found" -eq 0 ] || status=1
done
exit $status
