#include "fast/chains.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "arith/extended.h"
#include "fast/chains_targets.h"
#include "sys/cpu_dispatch.h"

namespace bpnet::detail {

namespace {

// A few thousand chain steps whose sums land on float midpoints, in float's
// subnormal range and far apart in exponent: a vector copy is used only
// once it gives the exact form's bits on this machine.
// Products just off half a float spacing of sums near 1, whose double sums
// land on midpoints with a remainder.
enum ProbeOperands { kMidpointSums, kSpreadExponents, kNearMidpoints };

// Mixed jobs: narrow operands in some steps (B's columns) or some lanes
// (V's columns), wide ones in the others.
enum ProbeMix { kNotMixed, kMixedSteps, kMixedLanes };

bool CopyAgreesWithExactForm(const ChainsKernels& copy, ProbeOperands operands, bool onGrid,
                             bool narrow, ProbeMix mix = kNotMixed) {
  // Rows for every block and remainder of both grid shapes: 4 + 4 + 3, 6 + 5.
  constexpr int kRows = 11, kCols = 16, kSteps = 32;
  alignas(64) double B[kRows * kSteps], V[kSteps * kCols], acc[kRows * kCols], exact[kRows * kCols];
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  // Small signed integers; as starting sums, even integers near 2^24, so
  // that every odd sum is exactly halfway between two floats.
  auto smallInteger = [&] { return static_cast<double>(static_cast<int>(next() % 15) - 7); };
  auto nearTwoTo24 = [&] { return 16777216.0 + 2.0 * static_cast<double>(next() % 4096); };
  // Values with 3 or 24 significant bits over a wide range of exponents;
  // with onGrid every product stays a multiple of 2^-149.
  const int minExponent = onGrid ? -50 : -100;
  auto spread = [&] {
    const uint64_t r = next();
    const int bits = (r & 1) ? 3 : 24;
    const double mantissa = static_cast<double>((r >> 8) & ((1ULL << bits) - 1)) + 1.0;
    const int exponent = minExponent + static_cast<int>((r >> 40) % 60) - bits;
    return static_cast<double>(static_cast<float>(std::ldexp((r & 2) ? -mantissa : mantissa, exponent)));
  };
  // Narrow jobs: B with at most 3 bits; in the spread, sums that start far
  // below the first products.
  auto narrowSpread = [&] {
    const uint64_t r = next();
    const double mantissa = static_cast<double>(r & 7) + 1.0;
    return std::ldexp((r & 8) ? -mantissa : mantissa, minExponent / 2 + static_cast<int>((r >> 8) % 20));
  };
  const bool midpoints = operands == kMidpointSums, near = operands == kNearMidpoints;
  // (1 + t 2^-23) 2^(-24 + e) times +-(1 -+ t 2^-23): a product a hair below
  // 2^(-24 + e), t up to 300.
  auto nearHalf = [&](bool first) {
    const uint64_t r = next();
    const double u = std::ldexp(static_cast<double>(1 + r % 300), -23);
    return first ? std::ldexp(1.0 + u, -24 + static_cast<int>((r >> 16) % 3)) : ((r >> 20) & 1 ? 1.0 - u : u - 1.0);
  };
  auto nearOne = [&] {
    const uint64_t r = next();
    return std::ldexp(1.0 + std::ldexp(static_cast<double>(r & 0x7fffff), -23), static_cast<int>((r >> 24) % 3) - 1);
  };
  // Every third step or lane of a mixed job is narrow.
  uint64_t stepMasks[kSteps], laneMasks[kCols];
  for (int k = 0; k < kSteps; ++k) stepMasks[k] = mix == kMixedSteps && k % 3 == 0 ? kNarrowMask : kWideMask;
  for (int c = 0; c < kCols; ++c) laneMasks[c] = mix == kMixedLanes && c % 3 == 0 ? kNarrowMask : kWideMask;
  for (int r = 0; r < kRows; ++r)
    for (int k = 0; k < kSteps; ++k)
      B[r * kSteps + k] = midpoints                                   ? smallInteger()
                          : narrow || stepMasks[k] == kNarrowMask ? narrowSpread()
                          : near                                  ? nearHalf(true)
                                                                  : spread();
  for (int k = 0; k < kSteps; ++k)
    for (int c = 0; c < kCols; ++c)
      V[k * kCols + c] = midpoints                      ? smallInteger()
                         : laneMasks[c] == kNarrowMask ? narrowSpread()
                         : near                        ? nearHalf(false)
                                                       : spread();
  for (int k = 0; k < kRows * kCols; ++k)
    acc[k] = exact[k] = midpoints ? nearTwoTo24() : near ? nearOne() : spread();
  ChainJob job;
  job.B = B, job.bRow = kSteps, job.bStep = 1;
  job.V = V, job.vStep = kCols;
  job.accRow = kCols, job.nSteps = kSteps, job.onGrid = onGrid, job.narrow = narrow;
  if (mix == kMixedSteps) job.stepMasks = stepMasks;
  if (mix == kMixedLanes) job.laneMasks = laneMasks;
  if (narrow || mix != kNotMixed) {
    const auto magnitudes = [](const double* x, int n) {
      Magnitudes m;
      for (int k = 0; k < n; ++k) {
        const float f = static_cast<float>(x[k]);
        MagnitudesAdd(m, &f, 1);
      }
      return m;
    };
    job.narrowFloor = NarrowFloor(magnitudes(B, kRows * kSteps), magnitudes(V, kSteps * kCols));
  }
  job.acc = acc;
  copy.run(job, 0, kRows, 0, kCols);
  job.acc = exact;
  ChainsExact(job, 0, kRows, 0, kCols);
  return std::memcmp(acc, exact, sizeof acc) == 0;
}

// The float lanes of a copy on narrow chains: products on float midpoints
// (3 bits times 1 + an odd number of 2^-23) beside sums of every size, tiny
// ones below the floor and zeros among them.
bool NarrowFloatAgreesWithExactForm(const ChainsKernels& copy) {
  constexpr int kRows = 7, kCols = 32, kSteps = 64;
  float B[kRows * kSteps], V[kSteps * kCols], acc[kRows * kCols];
  double Bd[kRows * kSteps], Vd[kSteps * kCols], exact[kRows * kCols];
  uint64_t state = 0x2545f4914f6cdd1dULL;
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (float& b : B) {
    const uint64_t r = next();
    b = std::ldexp(static_cast<float>((r & 7) + 1) * ((r & 8) ? -1.0f : 1.0f), static_cast<int>((r >> 4) % 8) - 4);
  }
  for (float& v : V) {
    const uint64_t r = next();
    v = std::ldexp(1.0f + std::ldexp(static_cast<float>(2 * ((r >> 8) % 4096) + 1), -23), static_cast<int>(r % 5) - 2);
  }
  for (float& a : acc) {
    const uint64_t r = next();
    a = r % 4 == 0 ? 0.0f : std::ldexp((r & 16) ? -1.0f : 1.0f, static_cast<int>((r >> 5) % 90) - 80);
  }
  for (int k = 0; k < kRows * kSteps; ++k) Bd[k] = B[k];
  for (int k = 0; k < kSteps * kCols; ++k) Vd[k] = V[k];
  for (int k = 0; k < kRows * kCols; ++k) exact[k] = acc[k];
  Magnitudes bMag, vMag;
  MagnitudesAdd(bMag, B, kRows * kSteps);
  MagnitudesAdd(vMag, V, kSteps * kCols);
  FloatChainJob job;
  job.B = B, job.bRow = kSteps, job.bStep = 1;
  job.V = V, job.vStep = kCols;
  job.acc = acc, job.accRow = kCols, job.nSteps = kSteps;
  job.floor = NarrowFloor(bMag, vMag);
  copy.runNarrow(job, 0, kRows, 0, kCols);
  ChainJob exactJob;
  exactJob.B = Bd, exactJob.bRow = kSteps, exactJob.bStep = 1;
  exactJob.V = Vd, exactJob.vStep = kCols;
  exactJob.acc = exact, exactJob.accRow = kCols, exactJob.nSteps = kSteps;
  ChainsExact(exactJob, 0, kRows, 0, kCols);
  for (int k = 0; k < kRows * kCols; ++k) {
    const float want = static_cast<float>(exact[k]);
    if (std::memcmp(&acc[k], &want, sizeof want) != 0) return false;
  }
  return true;
}

bool CopyWorks(const ChainsKernels& copy) {
  for (ProbeOperands operands : {kMidpointSums, kSpreadExponents, kNearMidpoints}) {
    for (bool onGrid : {false, true}) {
      if (!CopyAgreesWithExactForm(copy, operands, onGrid, false)) return false;
    }
    if (!CopyAgreesWithExactForm(copy, operands, true, true)) return false;
    for (ProbeMix mix : {kMixedSteps, kMixedLanes})
      if (!CopyAgreesWithExactForm(copy, operands, true, false, mix)) return false;
  }
  return !copy.runNarrow || NarrowFloatAgreesWithExactForm(copy);
}

// One family per grid block's shape: the levels with a single copy have it
// in both, and it is checked in each.
KernelFamily<ChainsKernels> families[kGridBlockCount] = {{kChainsCopies, CopyWorks},
                                                         {kChainsTallCopies, CopyWorks}};

}  // namespace

const ChainsKernels kChainsExactForm = {1, ChainsExact, 0, nullptr, 0, MagnitudesAdd};

const ChainsKernels& ChainsInUse() { return ChainsAt(SimdLevelInUse()); }

const ChainsKernels& ChainsAt(SimdLevel level) { return KernelsAt(families[GridBlockInUse()], level); }

void ChainsExact(const ChainJob& job, int r0, int r1, int c0, int c1) {
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) {
      double& a = job.acc[r * job.accRow + c];
      float s = static_cast<float>(a);
      const double* b = job.B + r * job.bRow;
      const double* x = job.V + c;
      for (int k = 0; k < job.nSteps; ++k) {
        const double p = b[k * job.bStep] * x[k * job.vStep];  // exact: two floats
        const double hi = p + s;
        s = RoundsPlainly(hi) ? static_cast<float>(hi) : RoundFloatExact(hi, TwoSumRemainder<double>(p, s, hi));
      }
      a = s;
    }
  }
}

void MagnitudesAdd(Magnitudes& m, const float* values, int n) {
  // Signed 31-bit values and no branches, so that the loop runs in vectors:
  // the smallest nonzero magnitude is found as the smallest of (bits - 1)
  // with a zero's wrapped -1 masked to the largest value.
  int32_t hi = static_cast<int32_t>(m.max), lo = static_cast<int32_t>(m.minNonzero - 1);
  for (int k = 0; k < n; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &values[k], sizeof bits);
    const int32_t magnitude = static_cast<int32_t>(bits & 0x7fffffffu);
    const int32_t less1 = static_cast<int32_t>((bits - 1) & 0x7fffffffu);
    hi = magnitude > hi ? magnitude : hi;
    lo = less1 < lo ? less1 : lo;
  }
  m.max = static_cast<uint32_t>(hi);
  m.minNonzero = static_cast<uint32_t>(lo) + 1;
}

void MagnitudesMerge(Magnitudes& into, const Magnitudes& m) {
  into.max = std::max(into.max, m.max);
  into.minNonzero = std::min(into.minNonzero, m.minNonzero);
}

int SignificantBitsMost(const float* values, int n) {
  // A value's significant bits run from the highest to the lowest set bit
  // of its significand (with the implicit bit of a normal number).
  int most = 0;
  for (int k = 0; k < n; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &values[k], sizeof bits);
    uint32_t significand = bits & 0x7fffffu;
    if (bits & 0x7f800000u) significand |= 0x800000u;
    if (significand == 0) continue;
    most = std::max(most, 32 - __builtin_clz(significand) - __builtin_ctz(significand));
  }
  return most;
}

bool ProductsOnGrid(const Magnitudes& b, const Magnitudes& v) {
  if (b.minNonzero >= 0x80000000u || v.minNonzero >= 0x80000000u) return true;  // all products 0
  // A float with biased exponent E (1 for a subnormal) is a multiple of
  // 2^(E - 150); the smallest magnitude has the coarsest such bound.
  const int eb = std::max<int>(1, b.minNonzero >> 23), ev = std::max<int>(1, v.minNonzero >> 23);
  return (eb - 150) + (ev - 150) >= -149;
}

namespace {

double Largest(const Magnitudes& m) {
  float f;
  std::memcpy(&f, &m.max, sizeof f);
  return f;
}

}  // namespace

double NarrowFloor(const Magnitudes& b, const Magnitudes& v) {
  const double largest = Largest(b) * Largest(v);
  if (largest == 0) return 0.0;
  if (!std::isfinite(largest)) return HUGE_VAL;  // such jobs run in the exact form anyway
  int exponent;
  std::frexp(largest, &exponent);  // largest <= 2^exponent
  return std::ldexp(1.0, exponent - 28);
}

bool ChainsInRange(const Magnitudes& b, const Magnitudes& v, const Magnitudes& acc, int nSteps) {
  if (b.max >= 0x7f800000u || v.max >= 0x7f800000u || acc.max >= 0x7f800000u) return false;
  // The partial sums stay below the sum of all magnitudes, grown by at most
  // 2^-24 of itself per rounding.
  const double bound = (Largest(acc) + nSteps * Largest(b) * Largest(v)) * (1.0 + nSteps * 0x1p-23);
  return bound < 0x1p126;
}

}  // namespace bpnet::detail
