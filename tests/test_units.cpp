// The exponential against MPFR, and the unit functions' forms against each
// other: x87 (normal build), integer arithmetic, and the batch kernels at
// every level.
#include <gtest/gtest.h>
#if BPNET_HAVE_MPFR
#include <mpfr.h>
#endif

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arith/exp.h"
#include "arith/exp_parts.h"
#include "arith/soft_extended_testing.h"
#include "arith/units.h"
#include "fast/units_batch.h"
#include "fast/units_batch_targets.h"
#include "fast/units_batch_testing.h"
#include "sys/cpu_testing.h"

#include "float_bits.h"

using namespace bpnet::detail;

namespace {

// The levels here at which a family has a copy of its own (a level between
// two copies runs the lower one).
template <class Kernels>
std::vector<SimdLevel> CopiesHere(const Kernels* const (&copies)[kSimdLevelCount]) {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : SimdLevelsHere())
    if (copies[level]) levels.push_back(level);
  return levels;
}

std::vector<SimdLevel> KernelSets() { return CopiesHere(kUnitsCopies); }

// Restores the level in use when a test ends.
struct KernelChoice {
  SimdLevel saved = SimdLevelInUse();
  ~KernelChoice() { SimdLevelPin(saved); }
};

// ---- The exponential against MPFR -------------------------------------

#if BPNET_HAVE_MPFR

struct ExpAgreement {
  long samples = 0, exact = 0, oneUlp = 0, worse = 0;
};

// Compares the 64-bit value of BpExp at x with e^x correctly rounded to 64 bits.
void CheckExp(double x, ExpAgreement& a, mpfr_t arg, mpfr_t ref, mpfr_t ours) {
  const SoftExtended e = BpExpS(x);
  ASSERT_EQ(e.kind, kSoftFinite) << x;
  mpfr_set_d(arg, x, MPFR_RNDN);
  mpfr_exp(ref, arg, MPFR_RNDN);
  mpfr_set_uj_2exp(ours, e.sig, e.exp, MPFR_RNDN);
#if !BPNET_PORTABLE
  ASSERT_EQ(BpExpL(x), std::ldexp(static_cast<long double>(e.sig), e.exp)) << x;
#endif
  ++a.samples;
  if (mpfr_equal_p(ours, ref)) {
    ++a.exact;
    return;
  }
  mpfr_sub(ours, ours, ref, MPFR_RNDN);
  mpfr_abs(ours, ours, MPFR_RNDN);
  mpfr_mul_2si(ours, ours, 64 - mpfr_get_exp(ref), MPFR_RNDN);  // in units of ref's last place
  if (mpfr_cmp_ui(ours, 1) <= 0)
    ++a.oneUlp;
  else
    ++a.worse;
}

TEST(BpExp, AgreesWithMpfrOverTheWholeRange) {
  mpfr_t arg, ref, ours;
  mpfr_init2(arg, 53);
  mpfr_init2(ref, 64);
  mpfr_init2(ours, 64);
  ExpAgreement a;
  std::mt19937_64 rng(20261220);
  std::uniform_real_distribution<double> whole(kExpUnderflowLimit, kExpOverflowLimit);
  std::uniform_real_distribution<double> logMagnitude(-60.0, 6.6);
  for (int n = 0; n < 1000000; ++n) CheckExp(whole(rng), a, arg, ref, ours);
  for (int n = 0; n < 500000; ++n) {  // small and mid-sized arguments of both signs
    const double x = std::exp2(logMagnitude(rng));
    CheckExp((rng() & 1) != 0 ? -x : x, a, arg, ref, ours);
  }
  for (int n = 0; n < 500000; ++n) {  // the arguments training makes: -sum of a float sum
    const float sum = static_cast<float>(std::uniform_real_distribution<double>(-110, 110)(rng));
    CheckExp(-static_cast<double>(sum), a, arg, ref, ours);
  }
  const double edges[] = {0.0,
                          -0.0,
                          1e-300,
                          -1e-300,
                          4.9e-324,
                          std::nextafter(kExpOverflowLimit, 0),
                          std::nextafter(kExpUnderflowLimit, 0),
                          709.0,
                          -708.0,
                          0.5,
                          1.0,
                          -1.0,
                          0x1.62e42fefa39efp-1,
                          0x1.62e42fefa39efp-9,
                          0x1.62e42fefa39efp-10};
  for (double x : edges) CheckExp(x, a, arg, ref, ours);
  mpfr_clears(arg, ref, ours, static_cast<mpfr_ptr>(nullptr));
  std::printf(
      "exp vs MPFR: %ld arguments, %ld correctly rounded to 64 bits (%.7f%%), "
      "%ld one unit off, %ld worse\n",
      a.samples, a.exact, 100.0 * a.exact / a.samples, a.oneUlp, a.worse);
  EXPECT_EQ(a.worse, 0);
  EXPECT_GE(static_cast<double>(a.exact) / a.samples, 0.99999);
}
#endif  // BPNET_HAVE_MPFR

TEST(BpExp, LimitsAndOverflowCount) {
  // Each argument at the overflow limit counts once, on this thread; the
  // arithmetic writes nothing.
  testing::internal::CaptureStderr();
  const uint64_t before = ExpOverflowCount();
  const SoftExtended over = BpExpS(kExpOverflowLimit);
  const SoftExtended under = BpExpS(kExpUnderflowLimit);
  const SoftExtended inside = BpExpS(std::nextafter(kExpOverflowLimit, 0));
  EXPECT_EQ(ExpOverflowCount() - before, 1u);
  EXPECT_EQ(SoftToDouble(over), DBL_MAX);
  EXPECT_EQ(under.kind, kSoftZero);
  EXPECT_LT(SoftToDouble(inside), DBL_MAX);
  EXPECT_EQ(SoftToDouble(BpExpS(0.0)), 1.0);
  EXPECT_TRUE(std::isnan(SoftToDouble(BpExpS(std::nan("")))));
#if !BPNET_PORTABLE
  EXPECT_EQ(BpExpL(800.0), DBL_MAX);
  EXPECT_EQ(BpExpL(-800.0), 0.0L);
  EXPECT_EQ(ExpOverflowCount() - before, 2u);
#endif
  uint64_t otherThread = 0;
  std::thread([&] {
    BpExpS(1000.0);
    otherThread = ExpOverflowCount();
  }).join();
  EXPECT_EQ(otherThread, 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Exact products by FMA or by splitting: the same double-double, bit for
// bit, at every level with a copy of its own.
TEST(BpExp, SameBitsAtEveryLevel) {
  KernelChoice keep;
  const std::vector<SimdLevel> levels = CopiesHere(kExpCopies);
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> whole(kExpUnderflowLimit, kExpOverflowLimit);
  std::uniform_real_distribution<double> logMagnitude(-100.0, 6.6);
  for (int n = 0; n < 1000000; ++n) {
    double x = (n & 1) != 0 ? whole(rng) : std::exp2(logMagnitude(rng));
    if ((n & 2) != 0) x = -static_cast<double>(static_cast<float>(x));
    double hi[kSimdLevelCount], lo[kSimdLevelCount];
    int m[kSimdLevelCount];
    for (SimdLevel level : levels) {
      SimdLevelPin(level);
      BpExpParts(x, &hi[level], &lo[level], &m[level]);
      ASSERT_EQ(hi[level], hi[kSimdBaseline]) << x << " level " << SimdLevelName(level);
      ASSERT_EQ(lo[level], lo[kSimdBaseline]) << x;
      ASSERT_EQ(m[level], m[kSimdBaseline]) << x;
    }
  }
}

#if !BPNET_PORTABLE
// How much the choice of exponential shows: the program's own against the C
// library's expl, both in the 64-bit values and in the float outputs.
TEST(BpExp, DifferencesFromTheLibraryExponential) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> sums(-104.0, 46.0);
  long n = 2000000, valueDiffers = 0, outputDiffers = 0;
  for (long k = 0; k < n; ++k) {
    const float sum = static_cast<float>(sums(rng));
    const double x = -static_cast<double>(sum);
    const long double ours = BpExpL(x), lib = expl(static_cast<long double>(x));
    if (ours != lib) ++valueDiffers;
    if (Bits(SigmoidX(sum)) != Bits(static_cast<float>(1.0 / (lib + 1.0)))) ++outputDiffers;
  }
  std::printf(
      "own exp vs expl on %ld float sums: 64-bit values differ %ld times, "
      "sigmoid outputs differ %ld times\n",
      n, valueDiffers, outputDiffers);
  EXPECT_LE(outputDiffers, 2);
}
#endif

// Random floats of every kind: any bit pattern, values near 1, small integers.
float AnyFloat(std::mt19937_64& rng) {
  const uint64_t r = rng();
  switch (r % 4) {
    case 0: {
      float f = FromBits(static_cast<uint32_t>(r >> 32));
      return std::isfinite(f) ? f : 1.5f;
    }
    case 1:
      return static_cast<float>(std::ldexp(static_cast<double>(r >> 40), -24));
    case 2:
      return 1.0f - std::ldexp(static_cast<float>((r >> 40) & 0xFFFF), -24 + int(r >> 60));
    default:
      return static_cast<float>(static_cast<int>((r >> 40) % 41) - 20) / 8.0f;
  }
}

// ---- Integer arithmetic against the x87 unit -----------------------------

#if !BPNET_PORTABLE
long double ToLongDouble(SoftExtended a) {
  switch (a.kind) {
    case kSoftZero:
      return a.neg ? -0.0L : 0.0L;
    case kSoftInf:
      return a.neg ? -HUGE_VALL : HUGE_VALL;
    case kSoftNaN:
      return std::nanl("");
    default:
      break;
  }
  const long double v = std::ldexp(static_cast<long double>(a.sig), a.exp);
  return a.neg ? -v : v;
}

TEST(SoftExtended, EachOperationRoundsLikeTheX87Unit) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 1000000; ++n) {
    // Operands that are already 64-bit values: products of floats, sums of them.
    const long double a = static_cast<long double>(AnyFloat(rng)) * AnyFloat(rng);
    const long double b = static_cast<long double>(AnyFloat(rng)) * AnyFloat(rng) + AnyFloat(rng);
    const auto soft = [](long double v) {
      // exact: v has a 64-bit significand and lies in double's exponent range
      const double hi = static_cast<double>(v), lo = static_cast<double>(v - hi);
      return lo == 0 ? SoftFromDouble(hi) : SoftAdd(SoftFromDouble(hi), SoftFromDouble(lo));
    };
    const SoftExtended sa = soft(a), sb = soft(b);
    ASSERT_EQ(ToLongDouble(sa), a);
    ASSERT_EQ(ToLongDouble(SoftAdd(sa, sb)), a + b) << double(a) << " " << double(b);
    ASSERT_EQ(ToLongDouble(SoftSub(sa, sb)), a - b) << double(a) << " " << double(b);
    ASSERT_EQ(ToLongDouble(SoftMul(sa, sb)), a * b) << double(a) << " " << double(b);
    if (b != 0) {
      ASSERT_EQ(ToLongDouble(SoftRecip(sb)), 1.0L / b) << double(b);
    }
    ASSERT_EQ(Bits(SoftToFloat(sa)), Bits(static_cast<float>(a))) << double(a);
    ASSERT_EQ(SoftToDouble(sa), static_cast<double>(a)) << double(a);
  }
}
#endif

// ---- The unit functions: every form the same bits --------------------------

// Sums that break naive code, and dense runs of consecutive floats around them.
std::vector<float> SigmoidEdgeSums() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> centres = {0.0f,
                                -0.0f,
                                FLT_TRUE_MIN,
                                -FLT_TRUE_MIN,
                                FLT_MIN,
                                -FLT_MIN,
                                1e-8f,
                                -1e-8f,
                                17.3f,
                                -17.3f,
                                16.6355f,
                                45.0f,
                                46.0f,
                                50.0f,
                                -87.33655f,
                                -87.5f,
                                -103.27893f,
                                -103.97208f,
                                -104.0f,
                                -110.0f,
                                88.7f,
                                110.0f,
                                708.39599609375f,
                                -708.39599609375f,
                                -709.7822265625f,
                                709.7822265625f,
                                -800.0f,
                                800.0f,
                                FLT_MAX,
                                -FLT_MAX,
                                inf,
                                -inf};
  std::vector<float> sums;
  for (float c : centres) {
    float lo = c, hi = c;
    for (int k = 0; k < 2000; ++k) {
      sums.push_back(lo);
      sums.push_back(hi);
      lo = std::nextafter(lo, -inf);
      hi = std::nextafter(hi, inf);
    }
  }
  return sums;
}

std::vector<float> SigmoidRandomSums() {
  std::mt19937_64 rng(3);
  std::vector<float> sums;
  std::uniform_real_distribution<double> typical(-30.0, 30.0), wide(-120.0, 60.0);
  for (int n = 0; n < 1000000; ++n) sums.push_back(static_cast<float>(typical(rng)));
  for (int n = 0; n < 1000000; ++n) sums.push_back(static_cast<float>(wide(rng)));
  // A sweep of all bit patterns; few of those beyond the overflow limit,
  // which would only cost time.
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 4099) {
    const float f = FromBits(static_cast<uint32_t>(u));
    if (!std::isnan(f) && (f > -1000.0f || u % 64 == 0)) sums.push_back(f);
  }
  return sums;
}

// Compares the batch form at every level, at every length modulo the
// vector widths and in place, with the scalar forms.
void CheckSigmoidForms(const std::vector<float>& sums) {
  std::vector<float> scalar(sums.size());
  for (size_t k = 0; k < sums.size(); ++k) {
    scalar[k] = SigmoidX(sums[k]);
#if !BPNET_PORTABLE
    ASSERT_EQ(Bits(scalar[k]), Bits(SigmoidS(sums[k]))) << sums[k];
#endif
  }
  KernelChoice keep;
  for (SimdLevel set : KernelSets()) {
    SimdLevelPin(set);
    for (int start = 0; start < 3; ++start) {
      std::vector<float> batch(sums.begin() + start, sums.end());
      const int n = static_cast<int>(batch.size());
      uint64_t overflows = 0;
      for (float s : batch) overflows += s <= -709.7822265625f;
      const uint64_t before = ExpOverflowCount();
      SigmoidBatch(batch.data(), batch.data(), n);  // in place, odd offsets and lengths
      EXPECT_EQ(ExpOverflowCount() - before, overflows);
      for (int k = 0; k < n; ++k)
        ASSERT_EQ(Bits(batch[k]), Bits(scalar[k + start]))
            << "level " << SimdLevelName(set) << " sum " << sums[k + start];
    }
  }
}

TEST(Sigmoid, AllFormsAgreeOnEdgeSums) { CheckSigmoidForms(SigmoidEdgeSums()); }
TEST(Sigmoid, AllFormsAgreeOnRandomSums) { CheckSigmoidForms(SigmoidRandomSums()); }

TEST(Sigmoid, KnownValuesAndOneOverflowPerElement) {
  const float sums[] = {0.0f, -709.7822265625f, 708.39599609375f, -800.0f, 50.0f, -104.0f, -100.0f};
  float out[7];
  KernelChoice keep;
  for (SimdLevel set : KernelSets()) {
    SimdLevelPin(set);
    const uint64_t before = ExpOverflowCount();
    SigmoidBatch(sums, out, 7);
    EXPECT_EQ(ExpOverflowCount() - before, 2u);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(Bits(out[1]), 0u);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(Bits(out[3]), 0u);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(Bits(out[5]), 0u);
    EXPECT_GT(out[6], 0.0f);  // subnormal, kept
    EXPECT_LT(out[6], FLT_MIN);
  }
  // A NaN sum gives a NaN output, as the scalar form does, and no overflow.
  float nan = std::nanf(""), r = 0.0f;
  const uint64_t before = ExpOverflowCount();
  SigmoidBatch(&nan, &r, 1);
  EXPECT_EQ(ExpOverflowCount(), before);
  EXPECT_TRUE(std::isnan(r));
  EXPECT_TRUE(std::isnan(SigmoidX(nan)));
  SigmoidBatch(nullptr, nullptr, 0);
}

// Short and odd lengths, on each copy itself (the level in use sends short
// batches to a narrower copy): each element as the scalar form has it,
// nothing written past the end.
TEST(Batch, EveryShortLengthWritesExactlyItsElements) {
  const float a[20] = {0.25f, -3.5f, 17.0f,  0.9f,  -88.0f, 2.0f,   0.5f,  -0.75f, 40.0f, 1e-3f,
                       -20.0f, 6.0f, -0.01f, 3.0f,  -1.0f,  100.0f, 0.33f, -7.0f,  1.5f,  -0.2f};
  const float b[20] = {1.0f, 0.0f, 0.75f, 0.1f,  0.999f, 1.0f, 0.5f,  0.3f, 0.0f, 0.6f,
                       0.02f, 0.8f, 0.4f, 0.25f, 1.0f,   0.0f, 0.65f, 0.9f, 0.1f, 0.5f};
  const float guard = -12345.0f;
  for (SimdLevel set : KernelSets()) {
    const UnitsKernels& copy = *kUnitsCopies[set];
    for (int n = 0; n <= 19; ++n) {  // two vectors of eight and a part
      float out[3][20];
      for (auto& row : out) std::fill(row, row + 20, guard);
      copy.sigmoid(a, out[0], n);
      copy.outputDelta(b, a, out[1], n);
      copy.hiddenDelta(b, a, out[2], n);
      for (int k = 0; k < n; ++k) {
        EXPECT_EQ(Bits(out[0][k]), Bits(SigmoidX(a[k]))) << set << " " << n << " " << k;
        EXPECT_EQ(Bits(out[1][k]), Bits(OutputDeltaX(b[k], a[k]))) << set << " " << n << " " << k;
        EXPECT_EQ(Bits(out[2][k]), Bits(HiddenDeltaX(b[k], a[k]))) << set << " " << n << " " << k;
      }
      for (auto& row : out) EXPECT_EQ(row[n], guard) << set << " " << n;
    }
  }
}

// The estimate the batch kernels check must be far inside the check's slack
// of 2^-44, or the check would not prove anything.
TEST(Sigmoid, BatchEstimateErrorIsFarBelowTheCheckSlack) {
  std::vector<float> sums = SigmoidEdgeSums(), random = SigmoidRandomSums();
  sums.insert(sums.end(), random.begin(), random.end());
  KernelChoice keep;
  for (SimdLevel set : KernelSets()) {
    SimdLevelPin(set);
    std::vector<double> estimate(sums.size());
    SigmoidEstimateBatch(sums.data(), estimate.data(), static_cast<int>(sums.size()));
    double worst = 0;
    for (size_t k = 0; k < sums.size(); ++k) {
      const float s = sums[k];
      if (!(s > -103.0f && s < 45.0f)) continue;  // clamped or checked by the scalar form
      const SoftExtended exact =
          SoftRecip(SoftAdd(BpExpS(-static_cast<double>(s)), SoftFromDouble(1)));
      const SoftExtended diff = SoftSub(SoftFromDouble(estimate[k]), exact);
      const double err = std::fabs(SoftToDouble(diff) / SoftToDouble(exact));
      if (err > worst) worst = err;
    }
    std::printf("level %s: sigmoid estimate relative error at most 2^%.2f\n", SimdLevelName(set),
                std::log2(worst));
    EXPECT_LT(worst, 0x1p-48);
  }
}

// Each copy's checks leave undecided every estimate whose interval
// e * (1 +- 2^-44) holds a float midpoint (and the error terms' every estimate
// that is not finite), at midpoints of normal and subnormal floats, at the
// binades' edges and at float overflow, and decide estimates that are floats:
// the logistic's on its estimates in [0, 1], the error terms' on any.
TEST(Batch, ChecksLeaveEveryMidpointUndecided) {
  std::vector<float> floats = {1.0f, 0.5f, 0.75f, 0.3f, 0.999f, 1e-30f, 2 * FLT_MIN, FLT_MIN,
                               std::nextafter(FLT_MIN, 0.0f), 3 * FLT_TRUE_MIN, FLT_TRUE_MIN};
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> normal(Bits(FLT_MIN), Bits(1.0f));
  for (int n = 0; n < 200; ++n) floats.push_back(FromBits(normal(rng)));
  const auto around = [](const std::vector<float>& floats, float up) {
    std::vector<double> estimates;
    for (float f : floats) {
      estimates.push_back(f);
      const double mid = (static_cast<double>(f) + std::nextafter(f, up)) / 2;
      for (int64_t ulps : {-1025, -1024, -513, -512, -511, -300, -1, 0, 1, 300, 511, 512, 513, 1024}) {
        uint64_t bits;
        std::memcpy(&bits, &mid, sizeof bits);
        bits += static_cast<uint64_t>(ulps);
        double e;
        std::memcpy(&e, &bits, sizeof e);
        estimates.push_back(e);
      }
      for (double d : {0x1p-45, 0x1p-44 * (1 - 0x1p-10), 0x1p-44, 0x1p-43})
        for (double sign : {-1.0, 1.0}) estimates.push_back(mid * (1 + sign * d));
    }
    estimates.push_back(0.0);
    return estimates;
  };
  const std::vector<double> logistic = around(floats, 0.0f);
  // The error terms': the same on both signs, about the largest floats, and
  // values that are no floats' at all.
  std::vector<float> wide = floats;
  for (float f : {FLT_MAX, std::nextafter(FLT_MAX, 0.0f), 0x1p127f, 0x1p100f, 3.0f, 1e20f}) wide.push_back(f);
  for (float f : std::vector<float>(wide)) wide.push_back(-f);
  std::vector<double> terms = around(wide, 0.0f);
  const double inf = std::numeric_limits<double>::infinity();
  for (double e : {inf, -inf, std::nan(""), -std::nan(""), 1e300, -1e-300, -0.0}) terms.push_back(e);
  for (SimdLevel set : KernelSets()) {
    for (bool isLogistic : {true, false}) {
      const std::vector<double>& estimates = isLogistic ? logistic : terms;
      std::vector<unsigned char> undecided(estimates.size());
      kUnitsCopies[set]->undecided(estimates.data(), undecided.data(),
                                   static_cast<int>(estimates.size()), isLogistic);
      for (size_t k = 0; k < estimates.size(); ++k) {
        const double e = estimates[k];
        const bool apart = static_cast<float>(e * (1 - 0x1p-44)) != static_cast<float>(e * (1 + 0x1p-44));
        const bool finite = std::isfinite(e);
        const std::string what = std::string(SimdLevelName(set)) + (isLogistic ? " logistic " : " terms ");
        EXPECT_TRUE(!(apart || !finite) || undecided[k]) << what << "undecided " << e;
        EXPECT_TRUE(!(finite && e == static_cast<float>(e)) || !undecided[k]) << what << "decided " << e;
      }
    }
  }
}

struct DeltaOperands {
  std::vector<float> a, b;
};

DeltaOperands DeltaCases(bool hidden) {
  DeltaOperands c;
  std::mt19937_64 rng(hidden ? 5 : 6);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), wide(-20.0f, 20.0f);
  const auto add = [&](float a, float b) {
    c.a.push_back(a);
    c.b.push_back(b);
  };
  for (int n = 0; n < 1000000; ++n) {
    const float o = unit(rng);
    if (hidden)
      add(o, wide(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 30));
    else
      add((rng() & 3) == 0 ? unit(rng) : static_cast<float>(rng() & 1), o);
  }
  for (int n = 0; n < 500000; ++n)  // any finite floats: exponent gaps, FLT_MAX, subnormals
    add(AnyFloat(rng), AnyFloat(rng));
  // Products that land on float midpoints: 0.75 * 0.25 = 3/16 times an odd significand.
  for (int n = 0; n < 100000; ++n) {
    const float odd = std::ldexp(static_cast<float>((rng() & 0x7FFFFF) | 0x800001),
                                 static_cast<int>(rng() % 60) - 50);
    if (hidden)
      add((rng() & 1) != 0 ? 0.75f : 0.25f, (rng() & 1) != 0 ? odd : -odd);
    else
      add(0.75f + odd, 0.75f);
  }
  const float special[] = {
      0.0f,         -0.0f,         1.0f,    -1.0f,   0.5f,     std::nextafter(1.0f, 0.0f),
      FLT_TRUE_MIN, -FLT_TRUE_MIN, FLT_MIN, FLT_MAX, -FLT_MAX, 2.0f,
      1e-30f,       1e30f};
  for (float x : special)
    for (float y : special) add(x, y);
  return c;
}

// One of the two error terms with its forms: the exact one, the soft one, and
// the batch kernel, whose output may be the array of its second operand.
struct ErrorTerm {
  const char* name;
  bool hiddenCases;  // the operands of DeltaCases
  float (*exact)(float, float);
  float (*soft)(float, float);
  void (*batch)(const float*, const float*, float*, int);
  bool inPlace;  // the batch writes over its second operand
  // Known values: f(x, y) == z, compared as bits.
  float knownX[2], knownY[2], knownZ[2];
};

void PrintTo(const ErrorTerm& term, std::ostream* os) { *os << term.name; }

class ErrorTerms : public testing::TestWithParam<ErrorTerm> {};

TEST_P(ErrorTerms, AllFormsAgree) {
  const ErrorTerm& f = GetParam();
  const DeltaOperands c = DeltaCases(f.hiddenCases);
  // From the second element on, so that the batch's arrays are not aligned.
  const int n = static_cast<int>(c.a.size()) - 1;
  const float* a = c.a.data() + 1;
  const float* b = c.b.data() + 1;
  KernelChoice keep;
  for (SimdLevel set : KernelSets()) {
    SimdLevelPin(set);
    std::vector<float> batch(b, b + n);
    f.batch(a, f.inPlace ? batch.data() : b, batch.data(), n);
    for (int k = 0; k < n; ++k) {
      const float ref = f.exact(a[k], b[k]);
#if !BPNET_PORTABLE
      ASSERT_EQ(Bits(ref), Bits(f.soft(a[k], b[k]))) << a[k] << " " << b[k];
#endif
      ASSERT_EQ(Bits(batch[k]), Bits(ref)) << "level " << SimdLevelName(set) << ": " << a[k] << " " << b[k];
    }
  }
  for (int k = 0; k < 2; ++k)
    EXPECT_EQ(Bits(f.exact(f.knownX[k], f.knownY[k])), Bits(f.knownZ[k])) << f.knownX[k] << " " << f.knownY[k];
}

INSTANTIATE_TEST_SUITE_P(
    Units, ErrorTerms,
    testing::Values(ErrorTerm{"OutputDelta", false, OutputDeltaX, OutputDeltaS, OutputDeltaBatch, false,
                              {1.0f, 0.0f}, {0.5f, 1.0f}, {0.125f, -0.0f}},
                    ErrorTerm{"HiddenDelta", true, HiddenDeltaX, HiddenDeltaS, HiddenDeltaBatch, true,
                              {0.5f, 1.0f}, {2.0f, 2.0f}, {0.5f, 0.0f}}),
    [](const testing::TestParamInfo<ErrorTerm>& info) { return std::string(info.param.name); });

}  // namespace

#if BPNET_EXHAUSTIVE_TESTS
// Every float as a sum, every form against the x87 form (minutes on several
// cores; built with -DBPNET_EXHAUSTIVE_TESTS=ON).
TEST(Sigmoid, EveryFloat) {
  const unsigned nThreads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  KernelChoice keep;
  for (SimdLevel set : KernelSets()) {
    SimdLevelPin(set);
    const bool portableToo = set == kSimdBaseline;
    std::atomic<long> mismatches{0}, done{0};
    std::atomic<uint64_t> next{0};
    const uint64_t kChunk = 1 << 16;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < nThreads; ++t)
      threads.emplace_back([&] {
        std::vector<float> sums(kChunk), batch(kChunk);
        for (uint64_t base; (base = next.fetch_add(kChunk)) < (uint64_t{1} << 32);) {
          int n = 0;
          for (uint64_t u = base; u < base + kChunk; ++u) {
            const float f = FromBits(static_cast<uint32_t>(u));
            if (!std::isnan(f)) sums[n++] = f;
          }
          SigmoidBatch(sums.data(), batch.data(), n);
          long bad = 0;
          for (int k = 0; k < n; ++k) {
            const float ref = SigmoidX(sums[k]);
            if (Bits(batch[k]) != Bits(ref)) ++bad;
            if (portableToo && Bits(SigmoidS(sums[k])) != Bits(ref)) ++bad;
          }
          mismatches += bad;
          done += n;
        }
      });
    for (std::thread& t : threads) t.join();
    std::printf("every float, level %s%s: %ld sums, %ld mismatches\n", SimdLevelName(set),
                portableToo ? " and the portable form" : "", done.load(), mismatches.load());
    EXPECT_EQ(mismatches.load(), 0);
  }
}
#endif  // BPNET_EXHAUSTIVE_TESTS
