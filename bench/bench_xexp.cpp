// ns per element of the unit functions: the scalar x87 form, the portable
// (integer) form, and the batch forms at the baseline and avx2 levels, at
// several lengths.
//
//   build/bench/bench_xexp [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "arith/exp.h"
#include "arith/soft_extended_testing.h"
#include "arith/units.h"
#include "fast/units_batch.h"
#include "fast/units_batch_testing.h"
#include "sys/cpu_testing.h"

using namespace bpnet::detail;

namespace {

// Times the sigmoid, delta and exponential functions over one shared pool of pseudo-random
// operands. The scalar benchmarks take one element per iteration, while the batch ones first pin a
// SIMD level and then pass n elements per call. Each reports items processed, so rates compare per
// element across lengths, although the time shown is per iteration, which for a batch means per
// call. The registrations at the end pair the functions with their names, levels and lengths.
constexpr int kPool = 4096;

// The fixed seed gives each run the same operands. All three arrays draw from one generator in
// turn, so adding or reordering a draw changes the data and makes earlier timings hard to compare.
struct Operands {
  std::vector<float> sums, targets, outs;
  Operands() : sums(kPool), targets(kPool), outs(kPool) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<float> sum(-12.0f, 12.0f), unit(0.0f, 1.0f);
    for (int k = 0; k < kPool; ++k) {
      sums[k] = sum(rng);
      // Targets are exactly 0 or 1, picked by the low bit of a draw.
      targets[k] = (rng() & 1) != 0 ? 1.0f : 0.0f;
      outs[k] = unit(rng);
    }
  }
};

const Operands& Data() {
  // Built on the first call, which each benchmark makes before its timed loop.
  static const Operands data;
  return data;
}

// F is a template argument, so each instance names its function at compile time instead of loading
// a pointer.
template <float (*F)(float)>
void Scalar1(benchmark::State& state) {
  const Operands& d = Data();
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(d.sums[k]));
    // The mask wraps the index only because kPool is a power of two: 4095 + 1 gives 0.
    k = (k + 1) & (kPool - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

template <float (*F)(float, float)>
void Scalar2(benchmark::State& state) {
  const Operands& d = Data();
  int k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(F(d.targets[k], d.outs[k]));
    k = (k + 1) & (kPool - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void ExpParts(benchmark::State& state) {
  const Operands& d = Data();
  int k = 0;
  for (auto _ : state) {
    double hi, lo;
    int m;
    BpExpParts(-static_cast<double>(d.sums[k]), &hi, &lo, &m);
    benchmark::DoNotOptimize(hi);
    benchmark::DoNotOptimize(lo);
    k = (k + 1) & (kPool - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// Arguments: level, batch length.
void BatchSigmoid(benchmark::State& state) {
  const SimdLevel set = static_cast<SimdLevel>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  // Must come before the pin and the loop: an unsupported level is reported as skipped and never
  // run.
  if (!SimdLevelHere(set)) return state.SkipWithError("level not on this machine");
  SimdLevelPin(set);
  const Operands& d = Data();
  std::vector<float> out(n);
  int k = 0;
  for (auto _ : state) {
    SigmoidBatch(d.sums.data() + k, out.data(), n);
    benchmark::DoNotOptimize(out.data());
    // Wrapping at half the pool keeps the window in bounds: k is at most 2047, so with n = 1024 it
    // ends by 3071, below 4096. A length above 2049 could read past the end.
    k = (k + n) & (kPool / 2 - 1);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Each call works on the previous call's outputs, as one layer feeds the
// next: the time of a call's whole chain, not of calls that overlap.
void BatchSigmoidChained(benchmark::State& state) {
  const SimdLevel set = static_cast<SimdLevel>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  if (!SimdLevelHere(set)) return state.SkipWithError("level not on this machine");
  SimdLevelPin(set);
  // A private copy, since the calls overwrite their input and the pool is shared.
  std::vector<float> v(Data().sums.begin(), Data().sums.begin() + n);
  for (auto _ : state) {
    SigmoidBatch(v.data(), v.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BatchOutputDelta(benchmark::State& state) {
  const SimdLevel set = static_cast<SimdLevel>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  if (!SimdLevelHere(set)) return state.SkipWithError("level not on this machine");
  SimdLevelPin(set);
  const Operands& d = Data();
  std::vector<float> out(n);
  int k = 0;
  for (auto _ : state) {
    OutputDeltaBatch(d.targets.data() + k, d.outs.data() + k, out.data(), n);
    benchmark::DoNotOptimize(out.data());
    k = (k + n) & (kPool / 2 - 1);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BatchHiddenDelta(benchmark::State& state) {
  const SimdLevel set = static_cast<SimdLevel>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  if (!SimdLevelHere(set)) return state.SkipWithError("level not on this machine");
  SimdLevelPin(set);
  const Operands& d = Data();
  std::vector<float> out(n);
  int k = 0;
  for (auto _ : state) {
    // The second operand comes from the sums, so it takes both signs.
    HiddenDeltaBatch(d.outs.data() + k, d.sums.data() + k, out.data(), n);
    benchmark::DoNotOptimize(out.data());
    k = (k + n) & (kPool / 2 - 1);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void Lengths(benchmark::internal::Benchmark* b) {
  // Registers 36 level and length pairs; the level goes first because the benchmarks read it from
  // range(0).
  for (SimdLevel set : {kSimdBaseline, kSimdAvx2, kSimdAvx512})
    for (int n : {1, 2, 3, 4, 8, 12, 16, 24, 32, 48, 64, 1024}) b->Args({set, n});
}

#if !BPNET_PORTABLE
BENCHMARK(Scalar1<SigmoidL>)->Name("Sigmoid/x87");
BENCHMARK(Scalar2<OutputDeltaL>)->Name("OutputDelta/x87");
BENCHMARK(Scalar2<HiddenDeltaL>)->Name("HiddenDelta/x87");
#endif
BENCHMARK(Scalar1<SigmoidS>)->Name("Sigmoid/portable");
BENCHMARK(Scalar2<OutputDeltaS>)->Name("OutputDelta/portable");
BENCHMARK(Scalar2<HiddenDeltaS>)->Name("HiddenDelta/portable");
BENCHMARK(ExpParts)->Name("BpExpParts/double-double");
BENCHMARK(BatchSigmoid)->Apply(Lengths)->ArgNames({"level", "n"});
BENCHMARK(BatchSigmoidChained)
    ->ArgsProduct({{kSimdBaseline, kSimdAvx2}, {1, 4, 8}})
    ->ArgNames({"level", "n"});
BENCHMARK(BatchOutputDelta)->Apply(Lengths)->ArgNames({"level", "n"});
BENCHMARK(BatchHiddenDelta)->Apply(Lengths)->ArgNames({"level", "n"});

}  // namespace

BENCHMARK_MAIN();
