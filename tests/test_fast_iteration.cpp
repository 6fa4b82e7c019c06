// Sameness of the fast training path: the exact double forms of the
// multiply-add against the extended form, the vector chain kernels at every
// instruction set this machine runs against the exact scalar form, and whole
// training runs, fast against reference, bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_files.h"
#include "net/arrays.h"
#include "fast/chains.h"
#include "fast/chains_targets.h"
#include "fast/fast_iteration.h"
#include "sys/cpu.h"
#include "sys/cpu_testing.h"
#include "net/reference.h"
#include "arith/extended.h"

#include "float_bits.h"

using namespace bpnet::detail;

namespace {

// Same float, or both NaN (a NaN ends the run whatever its payload).
bool Same(float x, float y) { return Bits(x) == Bits(y) || (std::isnan(x) && std::isnan(y)); }

// A float of random sign and significand with its exponent in [lo, hi].
float RandomFloat(std::mt19937_64& rng, int lo, int hi) {
  std::uniform_int_distribution<int> e(lo, hi);
  const uint32_t bits = static_cast<uint32_t>(rng()) & 0x807fffffu;
  return std::ldexp(FromBits(bits | 0x3f800000u), e(rng));
}

float RandomSign(std::mt19937_64& rng) { return rng() & 1 ? -1.0f : 1.0f; }

// The levels here with a vector copy of the chain kernel.
std::vector<SimdLevel> VectorLevelsHere() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : SimdLevelsHere())
    if (level != kSimdBaseline && kChainsCopies[level]) levels.push_back(level);
  return levels;
}

// The grid block's shapes that have a copy of their own at a level (both at
// avx512, one elsewhere).
std::vector<GridBlock> ShapesAt(SimdLevel level) {
  if (kChainsTallCopies[level] == kChainsCopies[level]) return {GridBlockInUse()};
  return {kGridBlock4x2, kGridBlock6x2};
}

// a * b + s landing within a hair of the float midpoint next to s: with h
// half the float spacing at s, a * b = -+h (1 - t^2 2^-46) and s in
// [2^E, 2^(E+1)), so the double sum is the midpoint (for small t) and the
// remainder +-t^2 2^-46 h lies below, at or above half a 64-bit ulp as t
// grows. Below 2^-126 the spacing stays 2^-149.
struct Operands {
  float a, b, s;
};
// (Only the tests against the x87 form use it.)
[[maybe_unused]] Operands NearMidpoint(std::mt19937_64& rng, int E, int t, bool negative,
                                       bool below) {
  const float u = std::ldexp(static_cast<float>(t), -23);
  const int halfSpacing = std::max(E, -126) - 24;  // exponent of h
  Operands o;
  o.a = std::ldexp(1.0f + u, halfSpacing / 2);
  o.b = std::ldexp(1.0f - u, halfSpacing - halfSpacing / 2);
  uint32_t sig = static_cast<uint32_t>(rng()) & 0x7fffffu;
  if (sig == 0) sig = 1;
  o.s = std::ldexp(FromBits(0x3f800000u | sig), E);
  if (below) o.a = -o.a;  // the midpoint below s, remainder positive
  if (negative) {
    o.a = -o.a;
    o.s = -o.s;
  }
  return o;
}

}  // namespace

#if BPNET_HAVE_X87_LONG_DOUBLE

TEST(ExactDoubleForm, RandomOperandsMatchExtended) {
  std::mt19937_64 rng(20261220);
  long checked = 0;
  for (int round = 0; round < 3'000'000; ++round) {
    float a, b, s;
    switch (round % 3) {
      case 0:  // any bit patterns: zeros, subnormals, infinities, NaNs, huge gaps
        a = FromBits(static_cast<uint32_t>(rng()));
        b = FromBits(static_cast<uint32_t>(rng()));
        s = FromBits(static_cast<uint32_t>(rng()));
        break;
      case 1:  // magnitudes that cancel and carry
        a = RandomFloat(rng, -3, 3);
        b = RandomFloat(rng, -3, 3);
        s = RandomFloat(rng, -6, 6);
        break;
      default:  // product far below the sum: the remainder matters
        a = RandomFloat(rng, -20, 0);
        b = RandomFloat(rng, -20, 0);
        s = RandomFloat(rng, -2, 2);
        break;
    }
    ASSERT_TRUE(Same(MulAddD(a, b, s), MulAddL(a, b, s))) << a << " * " << b << " + " << s;
    ASSERT_TRUE(Same(SumOfProductsD(a, b, s, b), SumOfProductsL(a, b, s, b)))
        << a << " * " << b << " + " << s << " * " << b;
    ++checked;
  }
  EXPECT_EQ(checked, 3'000'000);
}

TEST(ExactDoubleForm, SumsOnFloatMidpointsMatchExtended) {
  // Exponents through the subnormal results, the normal range and the
  // overflow edge (s near FLT_MAX); remainders on both sides of half a
  // 64-bit ulp and exactly on it; both signs.
  std::mt19937_64 rng(7);
  int corrected = 0, onTie = 0;
  for (int E : {-149, -140, -127, -126, -125, -100, -30, -1, 0, 1, 24, 60, 100, 126, 127}) {
    for (int t = 1; t < 362; ++t) {
      for (int variant = 0; variant < 4; ++variant) {
        Operands o = NearMidpoint(rng, E, t, variant & 1, variant & 2);
        if (E == 127 && variant == 0) o.s = FLT_MAX;  // midpoint between FLT_MAX and 2^128
        const float ref = MulAddL(o.a, o.b, o.s);
        ASSERT_TRUE(Same(MulAddD(o.a, o.b, o.s), ref))
            << "E " << E << " t " << t << " variant " << variant;
        ASSERT_TRUE(Same(SumOfProductsD(o.a, o.b, o.s, 1.0f), SumOfProductsL(o.a, o.b, o.s, 1.0f)));
        // Rounding the double sum naively differs exactly when corrected.
        const float naive = static_cast<float>(static_cast<double>(o.a) * o.b + o.s);
        corrected += !Same(naive, ref);
        onTie += t == 8;
      }
    }
  }
  EXPECT_GT(corrected, 1000);  // the cases really are the hard ones
  EXPECT_GT(onTie, 0);
}

TEST(ExactDoubleForm, ZerosAndSigns) {
  const float zeros[] = {0.0f, -0.0f};
  for (float a : zeros)
    for (float b : {0.0f, -0.0f, 1.0f, -1.0f})
      for (float s : zeros) {
        EXPECT_EQ(Bits(MulAddD(a, b, s)), Bits(MulAddL(a, b, s)));
        EXPECT_EQ(Bits(SumOfProductsD(a, b, s, b)), Bits(SumOfProductsL(a, b, s, b)));
      }
  EXPECT_EQ(Bits(MulAddD(FLT_MAX, 2.0f, FLT_MAX)), Bits(INFINITY));
  EXPECT_EQ(Bits(MulAddD(FLT_MAX, -2.0f, FLT_MAX)), Bits(-FLT_MAX));
}

#endif  // BPNET_HAVE_X87_LONG_DOUBLE

namespace {

// A job of nRows x nCols chains of nSteps steps over fresh random operands,
// laid out as the training path lays them out (padded columns are zero).
struct RandomJob {
  std::vector<double> B, V, acc;
  ChainJob job;
  int nRows, nCols, nUsed;
  RandomJob(std::mt19937_64& rng, int rows, int cols, int used, int steps, int kind)
      : B(rows * steps), V(steps * cols), acc(rows * cols), nRows(rows), nCols(cols), nUsed(used) {
    // Kind 8 mixes: B's columns (the steps) and V's (the lanes) of few bits
    // beside ones of 24, every fourth step and all but every third lane
    // wide; the narrow products on float midpoints, half the rows' sums
    // starting far below them (as kind 6). Kind 9 the same with every lane
    // wide: its wide steps' sums seldom land on midpoints, so that only the
    // floor test of its narrow steps finds the sums far below.
    const bool mixedKind = kind == 8 || kind == 9;
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < steps; ++k)
        B[r * steps + k] = mixedKind ? Operand(rng, k % 4 == 3 ? 0 : 6, true) : Operand(rng, kind, true);
    // Kind 5 alternates the products' signs along each chain.
    for (int k = 0; k < steps; ++k)
      for (int c = 0; c < used; ++c)
        V[k * cols + c] = kind == 8   ? (c % 3 == 0 ? Operand(rng, 1, true) : Operand(rng, 6, false))
                          : kind == 9 ? Operand(rng, 6, false)
                                      : (kind == 5 && (k & 1) ? -1 : 1) * Operand(rng, kind, false);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < used; ++c) acc[r * cols + c] = kind == 3   ? 0.0f
                                     : kind == 7 ? RandomSign(rng) * 0.0f
                                     : kind == 6 || (mixedKind && r % 2) ? (rng() % 4 == 0 ? 0.0f : std::ldexp(RandomSign(rng) * (1.0f + rng() % 3), -60))
                                     : kind >= 4 && !mixedKind ? std::ldexp(static_cast<float>(rng() % 4096), -149)
                                                 : RandomFloat(rng, -3, 3);
    job.B = B.data();
    job.bRow = steps;
    job.bStep = 1;
    job.V = V.data();
    job.vStep = cols;
    job.acc = acc.data();
    job.accRow = cols;
    job.nSteps = steps;
  }
  static double Operand(std::mt19937_64& rng, int kind, bool first) {
    switch (kind) {
      case 0:  // general
        return RandomFloat(rng, -12, 2);
      case 1: {  // few bits: sums of floats, midpoints with no remainder
        static const float nice[] = {0.0f, 1.0f, 0.5f, -0.25f, 0.75f, -1.0f};
        return first ? nice[rng() % 6] : RandomFloat(rng, -4, 1);
      }
      case 3:  // sums in float's subnormal range
        return first ? RandomFloat(rng, -76, -70) : RandomFloat(rng, -75, -62);
      case 4: {  // subnormal sums, each step just off a midpoint of the subnormal spacing
        const int t = 1 + static_cast<int>(rng() % 3);
        const float u = std::ldexp(static_cast<float>(t), -23);
        return first ? std::ldexp(1.0f + u, -75) : std::ldexp(rng() & 1 ? 1.0f - u : u - 1.0f, -75);
      }
      case 5: {  // products of about 2^-103 on the 2^-149 grid, cancelling into float's subnormal range
        const float u = std::ldexp(static_cast<float>(rng() % 4), -23);
        return first ? std::ldexp(1.0f + u, -50) : std::ldexp(1.0f + u, -53);
      }
      case 7:  // -0 times positive values, added to zeros of either sign: the sum keeps -0 only from -0
        return first ? -0.0f : std::fabs(RandomFloat(rng, -4, 1));
      case 6: {  // narrow products on float midpoints beside sums far below them
        static const float few[] = {0.0f, 1.0f, 3.0f, 5.0f, 7.0f, 0.75f, 6.0f, 0.5f};
        return first ? RandomSign(rng) * few[rng() % 8]
                     : RandomSign(rng) * (1.0f + std::ldexp(static_cast<float>(2 * (rng() % 50) + 1), -23));
      }
      default: {  // products just off a midpoint of the running sum
        const int t = 1 + static_cast<int>(rng() % 300);
        const float u = std::ldexp(static_cast<float>(t), -23);
        return first ? std::ldexp(1.0f + u, -24 + static_cast<int>(rng() % 3))
                     : (rng() & 1 ? 1.0f - u : u - 1.0f);
      }
    }
  }
};

// A mixed job's masks: kNarrowMask for each column of `values` (rows x
// cols, `at(r, c)` its element) of at most kNarrowOperandBits significant
// bits, kWideMask for the others.
template <class At>
std::vector<uint64_t> ColumnMasks(int rows, int cols, At at) {
  std::vector<uint64_t> masks(cols);
  for (int c = 0; c < cols; ++c) {
    int bits = 0;
    for (int r = 0; r < rows; ++r) {
      const float f = static_cast<float>(at(r, c));
      bits = std::max(bits, SignificantBitsMost(&f, 1));
    }
    masks[c] = bits <= kNarrowOperandBits ? kNarrowMask : kWideMask;
  }
  return masks;
}

// Runs the job's chains on a copy of its start values, by the chain
// kernel's copy of that level (none: the exact scalar form), unchecked; a
// mixed job with step and lane masks where given.
std::vector<double> RunCopy(const RandomJob& j, const ChainsKernels* copy, bool onGrid = false,
                            bool narrow = false, double narrowFloor = 0,
                            const uint64_t* stepMasks = nullptr, const uint64_t* laneMasks = nullptr) {
  std::vector<double> acc = j.acc;
  ChainJob job = j.job;
  job.acc = acc.data();
  job.onGrid = onGrid;
  job.narrow = narrow;
  job.narrowFloor = narrowFloor;
  job.stepMasks = stepMasks;
  job.laneMasks = laneMasks;
  if (copy)
    copy->run(job, 0, j.nRows, 0, j.nCols);
  else
    ChainsExact(job, 0, j.nRows, 0, j.nCols);
  return acc;
}

}  // namespace

// The magnitudes the kernels are chosen by: the largest, and the smallest
// nonzero one (signed zeros do not count), across calls and merges.
TEST(ChainKernels, MagnitudesAndGrid) {
  const float some[] = {0.0f, -0.0f, 3.0f, -0x1p-60f, 0x1p-149f, -2.5f, 0.0f, 1.0f, -0.0f};
  Magnitudes m, none;
  MagnitudesAdd(none, some, 2);
  EXPECT_EQ(none.max, 0u);
  EXPECT_TRUE(ProductsOnGrid(none, none));
  MagnitudesAdd(m, some + 2, 2);
  EXPECT_EQ(m.max, Bits(3.0f));
  EXPECT_EQ(m.minNonzero, Bits(0x1p-60f));
  Magnitudes rest;
  MagnitudesAdd(rest, some + 4, 5);
  MagnitudesMerge(m, rest);
  EXPECT_EQ(m.minNonzero, Bits(0x1p-149f));
  MagnitudesMerge(m, none);
  EXPECT_EQ(m.max, Bits(3.0f));
  // Spacings 2^-73 and 2^-76 just reach the grid; 2^-77 does not.
  auto of = [](float x) {
    Magnitudes r;
    MagnitudesAdd(r, &x, 1);
    return r;
  };
  EXPECT_TRUE(ProductsOnGrid(of(0x1p-50f), of(-0x1.fffffep-53f)));
  EXPECT_FALSE(ProductsOnGrid(of(0x1p-50f), of(0x1p-54f)));
  EXPECT_FALSE(ProductsOnGrid(of(1.0f), of(0x1p-149f)));
  EXPECT_TRUE(ProductsOnGrid(of(0x1p23f), of(0x1p-149f)));
  EXPECT_TRUE(ProductsOnGrid(of(0x1p-149f), none));
  // Each level's copy finds the same magnitudes, at every length of the
  // vectors' tails, from a start of its own: zeros of both signs, the
  // smallest subnormal, infinities and NaN among random floats.
  std::mt19937_64 rng(7);
  const float special[] = {0.0f, -0.0f, 0x1p-149f, -INFINITY, NAN, FLT_MAX};
  for (SimdLevel level : VectorLevelsHere()) {
    for (int n = 0; n < 70; ++n) {
      std::vector<float> values(n);
      for (float& v : values) v = rng() % 5 == 0 ? special[rng() % 6] : RandomFloat(rng, -130, 100);
      Magnitudes want, got;
      if (n % 3 == 1) want.max = got.max = Bits(1.0f), want.minNonzero = got.minNonzero = Bits(0x1p-3f);
      MagnitudesAdd(want, values.data(), n);
      kChainsCopies[level]->magnitudesAdd(got, values.data(), n);
      ASSERT_EQ(got.max, want.max) << SimdLevelName(level) << " n " << n;
      ASSERT_EQ(got.minNonzero, want.minNonzero) << SimdLevelName(level) << " n " << n;
    }
  }
}

// Narrow operands have at most 4 significant bits in every value: the
// count runs from the highest to the lowest set bit, the implicit bit of a
// normal number included.
TEST(ChainKernels, SignificantBits) {
  const struct {
    float value;
    int bits;
  } table[] = {{0.0f, 0},     {-0.0f, 0},     {1.0f, 1},       {0.0625f, 1},  {0.9375f, 4},
               {15.0f, 4},    {-13.0f, 4}, {31.0f, 5},      {0.75f, 2},    {1.5f, 2},
               {0x1p-149f, 1}, {0x3p-149f, 2},  {0x1.fffffep0f, 24}, {0.1f, 24}, {-7.0f, 3}};
  for (const auto& row : table) {
    EXPECT_EQ(SignificantBitsMost(&row.value, 1), row.bits) << row.value;
  }
  const float mixed[] = {0.5f, 0.9375f, 3.0f, 0.0f};
  EXPECT_EQ(SignificantBitsMost(mixed, 4), 4);
  EXPECT_EQ(SignificantBitsMost(mixed, 0), 0);
}

// The check of the vector copies passes for copies that work, so the chains
// run by the copy of the widest level the processor has; at the baseline
// they run in the exact scalar form.
TEST(ChainKernels, WidestWorkingLevelIsChosen) {
  for (GridBlock block : {kGridBlock4x2, kGridBlock6x2}) {
    const GridBlockPinned pinned(block);
    EXPECT_EQ(&ChainsAt(CpuSimdLevel()), ChainsCopiesOf(block)[CpuSimdLevel()]) << GridBlockName(block);
    EXPECT_EQ(&ChainsAt(kSimdBaseline), &kChainsExactForm);
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_GT(ChainsAt(CpuSimdLevel()).lanes, 1);  // a vector copy passed its check here
#endif
  }
#if defined(__x86_64__)
  if (SimdLevelHere(kSimdAvx512)) {
    EXPECT_EQ(kChainsCopies[kSimdAvx512]->gridRows, 4);
    EXPECT_EQ(kChainsTallCopies[kSimdAvx512]->gridRows, 6);
  }
#endif
}

TEST(ChainKernels, EveryLevelMatchesExactScalarForm) {
  std::mt19937_64 rng(99);
  long steps = 0;
  [[maybe_unused]] long subnormalOnGrid = 0;  // counted where the x87 form checks it
  for (int kind = 0; kind < 10; ++kind) {
    // Every block and remainder of both grid shapes (4 and 6 rows).
    for (int rows : {1, 3, 4, 5, 6, 7, 9, 10, 11}) {
      for (int used : {1, 2, 5, 8, 13, 24}) {
        const int cols = (used + 7) / 8 * 8;
        const int nSteps = 400;
        const RandomJob j(rng, rows, cols, used, nSteps, kind);
        const std::vector<double> exact = RunCopy(j, nullptr);
        // The grid kernel runs where the operands allow it: on every kind
        // but the ones with products below 2^-149's grid.
        const std::vector<float> bFloats(j.B.begin(), j.B.end()), vFloats(j.V.begin(), j.V.end());
        Magnitudes bMag, vMag;
        MagnitudesAdd(bMag, bFloats.data(), static_cast<int>(bFloats.size()));
        MagnitudesAdd(vMag, vFloats.data(), static_cast<int>(vFloats.size()));
        const bool onGrid = ProductsOnGrid(bMag, vMag);
        ASSERT_EQ(onGrid, kind != 3 && kind != 4) << "kind " << kind;
        // The narrow step where B has few bits: sums on midpoints, and (kind
        // 6) products on midpoints beside sums far below them, where only the
        // exact step gives the rule's float.
        const bool narrow = SignificantBitsMost(bFloats.data(), static_cast<int>(bFloats.size())) <=
                            kNarrowOperandBits;
        ASSERT_EQ(narrow, kind == 1 || kind == 6 || kind == 7) << "kind " << kind;
#if BPNET_HAVE_X87_LONG_DOUBLE
        for (int r = 0; r < rows; ++r)
          for (int c = 0; c < used; ++c) {
            float sum = static_cast<float>(j.acc[r * cols + c]);
            for (int k = 0; k < nSteps; ++k) {
              sum = MulAddL(static_cast<float>(j.B[r * nSteps + k]),
                            static_cast<float>(j.V[k * cols + c]), sum);
              subnormalOnGrid += kind == 5 && sum != 0 && std::fabs(sum) < FLT_MIN;
            }
            ASSERT_EQ(Bits(sum), Bits(static_cast<float>(exact[r * cols + c])));
          }
#endif
        // As a mixed job (on the grid, not narrow): masks by the columns of
        // B (steps) and V (lanes).
        const std::vector<uint64_t> stepMasks =
            ColumnMasks(rows, nSteps, [&](int r, int k) { return j.B[r * nSteps + k]; });
        const std::vector<uint64_t> laneMasks = ColumnMasks(nSteps, cols, [&](int k, int c) { return j.V[k * cols + c]; });
        for (SimdLevel level : VectorLevelsHere()) {
          for (GridBlock block : ShapesAt(level)) {
            // Forms 3 to 5: mixed, by both masks, by the steps' alone (as the
            // forward pass has them), by the lanes' alone (as the update).
            for (int form = 0; form < 6; ++form) {
              const bool grid = form > 0 && onGrid, narrowStep = form == 2 && narrow, mixed = form >= 3 && grid && !narrow;
              if (form >= 3 && !mixed) continue;
              const std::vector<double> fast =
                  RunCopy(j, ChainsCopiesOf(block)[level], grid, narrowStep,
                          narrowStep || mixed ? NarrowFloor(bMag, vMag) : 0.0,
                          mixed && form != 5 ? stepMasks.data() : nullptr, mixed && form != 4 ? laneMasks.data() : nullptr);
              for (size_t e = 0; e < fast.size(); ++e)
                ASSERT_EQ(Bits(static_cast<float>(fast[e])), Bits(static_cast<float>(exact[e])))
                    << "level " << SimdLevelName(level) << " block " << GridBlockName(block) << " grid " << grid
                    << " narrow " << narrowStep << " form " << form << " kind " << kind << " rows " << rows
                    << " cols " << used;
            }
          }
        }
        steps += static_cast<long>(rows) * used * nSteps;
      }
    }
  }
  EXPECT_GT(steps, 1'000'000);
#if BPNET_HAVE_X87_LONG_DOUBLE
  EXPECT_GT(subnormalOnGrid, 1000);
#endif
}

namespace {

// A narrow job in floats built to sit at its floor: B of at most 4
// significant bits, V of 24 with the last one set (so that products land on
// float midpoints), and starting sums of every kind: zeros, normal values,
// and tiny ones just below, at and just above the floor, or far below it.
struct HardNarrowJob {
  static constexpr int kRows = 8, kSteps = 48;
  int cols;
  std::vector<float> B, V, acc;
  FloatChainJob job;
  HardNarrowJob(std::mt19937_64& rng, int lanes) : cols(2 * lanes), B(kRows * kSteps), V(kSteps * cols), acc(kRows * cols) {
    for (float& b : B)
      b = rng() % 8 == 0 ? 0.0f : RandomSign(rng) * std::ldexp(static_cast<float>(1 + rng() % 15), static_cast<int>(rng() % 6) - 6);
    for (float& v : V)
      v = RandomSign(rng) * std::ldexp(1.0f + std::ldexp(static_cast<float>(2 * (rng() % 2048) + 1), -23),
                                       static_cast<int>(rng() % 5) - 2);
    Magnitudes bMag, vMag;
    MagnitudesAdd(bMag, B.data(), static_cast<int>(B.size()));
    MagnitudesAdd(vMag, V.data(), static_cast<int>(V.size()));
    const double floor = NarrowFloor(bMag, vMag);
    for (float& a : acc) {
      switch (rng() % 6) {
        case 0: a = 0.0f; break;
        case 1: a = RandomFloat(rng, -4, 2); break;
        case 2: a = RandomSign(rng) * static_cast<float>(std::ldexp(floor, -static_cast<int>(rng() % 40) - 1)); break;
        case 3: a = RandomSign(rng) * static_cast<float>(floor); break;
        case 4: a = RandomSign(rng) * static_cast<float>(floor) * (1.0f + std::ldexp(1.0f, -23)); break;
        default: a = RandomSign(rng) * std::ldexp(1.0f, -100 - static_cast<int>(rng() % 40)); break;
      }
    }
    job.B = B.data();
    job.bRow = kSteps;
    job.bStep = 1;
    job.V = V.data();
    job.vStep = cols;
    job.accRow = cols;
    job.nSteps = kSteps;
    job.floor = floor;
  }
  // The sums after the steps: by the float lanes of `copy` with `floor`, or
  // (copy null) by the exact form in doubles.
  std::vector<float> Run(const ChainsKernels* copy, double floor) const {
    std::vector<float> out = acc;
    if (copy) {
      FloatChainJob j = job;
      j.acc = out.data();
      j.floor = floor;
      copy->runNarrow(j, 0, kRows, 0, cols);
      return out;
    }
    std::vector<double> b(B.begin(), B.end()), v(V.begin(), V.end()), a(acc.begin(), acc.end());
    ChainJob exact;
    exact.B = b.data(), exact.bRow = kSteps, exact.bStep = 1;
    exact.V = v.data(), exact.vStep = cols;
    exact.acc = a.data(), exact.accRow = cols, exact.nSteps = kSteps;
    ChainsExact(exact, 0, kRows, 0, cols);
    for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<float>(a[k]);
    return out;
  }
};

}  // namespace

// The narrow jobs' float lanes give the exact form's sums on chains built
// to sit at their floor, and it is the floor check that makes them exact:
// without it (a floor of 0) some of the same chains come out otherwise.
TEST(ChainKernels, NarrowFloatLanesNeedTheirFloorCheck) {
  for (SimdLevel level : VectorLevelsHere()) {
    const ChainsKernels* copy = kChainsCopies[level];
    if (!copy->runNarrow) continue;
    std::mt19937_64 rng(2024 + level);
    long chains = 0, differing = 0, differingUnchecked = 0;
    for (int n = 0; n < 600; ++n) {
      const HardNarrowJob j(rng, copy->floatLanes);
      const std::vector<float> exact = j.Run(nullptr, 0), checked = j.Run(copy, j.job.floor),
                               unchecked = j.Run(copy, 0);
      for (size_t k = 0; k < exact.size(); ++k) {
        differing += Bits(checked[k]) != Bits(exact[k]);
        differingUnchecked += Bits(unchecked[k]) != Bits(exact[k]);
      }
      chains += static_cast<long>(exact.size());
    }
    EXPECT_EQ(differing, 0) << SimdLevelName(level) << ": " << chains << " chains";
    EXPECT_GT(differingUnchecked, 20) << SimdLevelName(level) << ": " << chains << " chains";
    std::printf("level %s: %ld hard narrow chains in float lanes, 0 differ from the exact form with "
                "the floor check, %ld without it\n",
                SimdLevelName(level), chains, differingUnchecked);
  }
}

namespace {

// How a random network's numbers are drawn.
struct NetKind {
  const char* name;
  float weightScale;  // weights uniform in [-scale, scale]
  bool binaryInputs;  // inputs 0 or 1 and weights with few bits: many sums on midpoints
  float eta, alpha;
  bool infiniteInput = false;  // one input of one pattern is +INF
  bool sixteenths = false;     // inputs k/16, k = 0 to 16, like scanned digits: the narrow step
  bool mixed = false;          // inputs 0, 0.5 or 1 but every fourth column uniform: mixed jobs
};

struct Shape {
  int nPat, nIn, nHid, nOut;
};

void FillRandom(Network& net, const NetKind& kind, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), weight(-kind.weightScale, kind.weightScale);
  auto w = [&] {
    float x = weight(rng);
    return kind.binaryInputs ? std::round(x * 64) / 64 : x;
  };
  for (int h = 0; h < net.nHiddenNodes; ++h)
    for (int i = 0; i <= net.nInputNodes; ++i) net.w1[h][i] = w();
  for (int j = 0; j < net.nOutputNodes; ++j)
    for (int h = 0; h <= net.nHiddenNodes; ++h) net.w2[j][h] = w();
  for (int p = 0; p < net.nPatternRows; ++p) {
    for (int i = 0; i < net.nInputNodes; ++i)
      net.out0[p][i] = kind.binaryInputs                ? static_cast<float>(rng() & 1)
                       : kind.sixteenths                ? static_cast<float>(rng() % 17) / 16
                       : kind.mixed && i % 4 != 3       ? static_cast<float>(rng() % 3) / 2
                                                        : unit(rng) * 2 - 0.5f;
    for (int j = 0; j < net.nOutputNodes; ++j) net.target[p][j] = static_cast<float>(rng() & 1);
  }
  if (kind.infiniteInput) net.out0[net.nPatternRows / 2][0] = INFINITY;
}

// Every array the iterations write, bit for bit.
void ExpectSameArrays(const Network& a, const Network& b, const std::string& what) {
  auto same = [&](MATRIX x, MATRIX y, int rows, int cols, const char* name) {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        if (!Same(x[r][c], y[r][c])) {
          ADD_FAILURE() << what << ": " << name << "[" << r << "][" << c << "] " << x[r][c]
                        << " vs " << y[r][c];
          return false;
        }
    return true;
  };
  const int P = a.nPatterns, I = a.nInputNodes, H = a.nHiddenNodes, O = a.nOutputNodes;
  same(a.w1, b.w1, H, I + 1, "w1") && same(a.w2, b.w2, O, H + 1, "w2") &&
      same(a.delw1, b.delw1, H, I + 1, "delw1") && same(a.delw2, b.delw2, O, H + 1, "delw2") &&
      same(a.out1, b.out1, P, H, "out1") && same(a.out2, b.out2, P, O, "out2") &&
      same(a.delta1, b.delta1, P, H, "delta1") && same(a.delta2, b.delta2, P, O, "delta2");
  EXPECT_TRUE(Same(ErrorMeasure(a), ErrorMeasure(b))) << what;
}

struct Trained {
  Network net;
  std::vector<bool> finite;
  std::vector<uint64_t> overflows;  // each iteration's count
  ~Trained() { NetworkFree(net); }
};

// nIterations of one form on a fresh random network; iterations stop after
// the first whose weights are not finite, as the training loop stops. With
// `switching`, the fast form's iterations change between the pool's threads,
// the caller alone and about half the threads, as the thread count's check
// may make them.
void Train(Trained& t, const Shape& shape, const NetKind& kind, int nUsed, int nIterations,
           const FastOptions* fast, bool switching = false) {
  NetworkAllocate(t.net, shape.nPat, shape.nIn, shape.nHid, shape.nOut);
  FillRandom(t.net, kind, 1234 + shape.nPat * 7 + shape.nIn);
  t.net.nPatterns = nUsed;
  FastState state;
  if (fast) {
    ASSERT_TRUE(FastBegin(state, t.net, *fast));
  }
  for (int q = 0; q < nIterations; ++q) {
    const IterationOutcome outcome =
        !fast       ? ReferenceIteration(t.net, kind.eta, kind.alpha)
        : switching ? FastIterationOn(state, kind.eta, kind.alpha,
                                      q % 3 == 0 ? fast->nThreads : q % 3 == 1 ? 1 : (fast->nThreads + 1) / 2)
                    : FastIteration(state, kind.eta, kind.alpha);
    t.finite.push_back(outcome.weightsFinite);
    t.overflows.push_back(outcome.expOverflows);
    if (!outcome.weightsFinite) break;
  }
  if (fast) FastEnd(state);
}

// Returns the reference run's report lines, and whether it ended on a
// non-finite weight, so that a case can show it tests what it means to.
struct RunFacts {
  uint64_t overflows;
  bool diverged;
};
RunFacts CompareForms(const Shape& shape, const NetKind& kind, int nUsed, int nIterations,
                      const std::vector<int>& threadCounts, int updatePatterns = 0) {
  Trained ref;
  Train(ref, shape, kind, nUsed, nIterations, nullptr);
  for (SimdLevel level : SimdLevelsHere()) {
    const SimdLevelPinned pinned(level);
    for (GridBlock block : ShapesAt(level)) {
      const GridBlockPinned shaped(block);
      for (int threads : threadCounts) {
        FastOptions options;
        options.nThreads = threads;
        options.updatePatterns = updatePatterns;
        Trained fast;
        Train(fast, shape, kind, nUsed, nIterations, &options);
        const std::string what = std::string(kind.name) + " " + std::to_string(shape.nPat) + "x" +
                                 std::to_string(shape.nIn) + "-" + std::to_string(shape.nHid) + "-" +
                                 std::to_string(shape.nOut) + " level " + SimdLevelName(level) + " block " +
                                 GridBlockName(block) + " threads " + std::to_string(threads) +
                                 " update parts of " + std::to_string(updatePatterns);
        EXPECT_EQ(fast.finite, ref.finite) << what;
        EXPECT_EQ(fast.overflows, ref.overflows) << what;
        ExpectSameArrays(fast.net, ref.net, what);
      }
    }
  }
  uint64_t overflows = 0;
  for (uint64_t n : ref.overflows) overflows += n;
  return {overflows, !ref.finite.empty() && !ref.finite.back()};
}

// The thread counts every comparison runs: one, a few, odd ones, and all
// the CPUs allowed.
std::vector<int> ThreadCounts() {
  std::vector<int> counts = {1, 2, 3, 4, 7};
  if (CpusAllowed() > 7) counts.push_back(CpusAllowed());
  return counts;
}

const NetKind kPlain = {"plain", 1.0f, false, 0.5f, 0.9f};
const NetKind kMidpoints = {"binary", 2.0f, true, 0.25f, 0.5f};
const NetKind kSixteenths = {"sixteenths", 0.3f, false, 0.5f, 0.9f, false, true};
const NetKind kMixed = {"mixed", 1.0f, false, 0.5f, 0.9f, false, false, true};

}  // namespace

TEST(FastTraining, RandomNetworksMatchReference) {
  const Shape shapes[] = {{1, 1, 1, 1},    {4, 2, 2, 1},    {5, 3, 7, 2},     {2000, 1, 1, 1},
                          {300, 1, 40, 1}, {64, 70, 1, 3},  {37, 17, 9, 3},   {130, 31, 20, 5},
                          {500, 100, 60, 20}};
  for (const Shape& shape : shapes) {
    const int iterations = shape.nPat >= 500 ? 2 : 12;
    CompareForms(shape, kPlain, shape.nPat, iterations, ThreadCounts());
    CompareForms(shape, kMidpoints, shape.nPat, iterations, ThreadCounts());
  }
  CompareForms({300, 64, 16, 10}, kSixteenths, 300, 12, ThreadCounts());
  CompareForms({300, 32, 16, 3}, kMixed, 300, 12, ThreadCounts());
  CompareForms({517, 11, 21, 2}, kMixed, 517, 4, {1, 3}, 100);
  CompareForms({517, 40, 21, 6}, kSixteenths, 517, 4, {1, 3}, 100);
  // More threads than CPUs: the parts go to as many threads as CPUs, the
  // others sleep.
  CompareForms({517, 40, 21, 6}, kPlain, 517, 3, {CpusAllowed() + 3});
}

TEST(FastTraining, SaturatedAndOverflowingUnitsMatchReference) {
  // Large weights: outputs round to 0 and 1, subnormal outputs and error
  // terms, hidden sums beyond the exponential's overflow limit with their
  // report lines.
  const NetKind saturated = {"saturated", 60.0f, false, 0.5f, 0.9f};
  const NetKind overflowing = {"overflowing", 900.0f, false, 0.5f, 0.0f};
  CompareForms({40, 9, 6, 3}, saturated, 40, 8, ThreadCounts());
  // Narrow inputs with saturated units: the first layer's error terms grow
  // so small that its update leaves the grid after four iterations, and the
  // float lanes for the double copies.
  const NetKind saturatedSixteenths = {"saturated sixteenths", 35.0f, false, 0.5f, 0.9f, false, true};
  CompareForms({40, 9, 6, 3}, saturatedSixteenths, 40, 8, ThreadCounts());
  // The same in parts of a few patterns: in the iteration where the update
  // leaves the grid, the first parts' chains run in float lanes and the
  // later ones' in doubles, their sums carried over from the one to the other.
  CompareForms({40, 9, 6, 3}, saturatedSixteenths, 40, 8, {1, 3}, 5);
  const NetKind infinite = {"infinite input", 1.0f, false, 0.5f, 0.9f, true};
  CompareForms({40, 9, 6, 3}, infinite, 40, 3, ThreadCounts());
  // The overflows are counted, and nothing is written: that is the
  // training loop's part.
  testing::internal::CaptureStderr();
  EXPECT_GT(CompareForms({40, 9, 6, 3}, overflowing, 40, 3, ThreadCounts()).overflows, 10u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(FastTraining, OverflowCountsOfTrainingsSideBySideStayApart) {
  // Two trainings at once in one process, each on a pool of its own, one
  // overflowing and one not: each iteration's count is its own network's.
  const NetKind overflowing = {"overflowing", 900.0f, false, 0.5f, 0.0f};
  const Shape shape{300, 9, 6, 3};
  Trained refOver, refPlain;
  Train(refOver, shape, overflowing, shape.nPat, 4, nullptr);
  Train(refPlain, shape, kPlain, shape.nPat, 4, nullptr);
  ASSERT_GT(refOver.overflows.at(0), 0u);
  ASSERT_EQ(refPlain.overflows, std::vector<uint64_t>(4, 0));
  FastOptions options;
  options.nThreads = 3;
  Trained over, plain;
  std::thread a([&] { Train(over, shape, overflowing, shape.nPat, 4, &options); });
  std::thread b([&] { Train(plain, shape, kPlain, shape.nPat, 4, &options); });
  a.join();
  b.join();
  EXPECT_EQ(over.overflows, refOver.overflows);
  EXPECT_EQ(plain.overflows, refPlain.overflows);
}

TEST(FastTraining, LearningRatesAndShortPatternFilesMatchReference) {
  const NetKind still = {"eta 0 alpha 0", 1.0f, false, 0.0f, 0.0f};
  const NetKind momentumOnly = {"eta 0", 1.0f, false, 0.0f, 0.9f};
  const NetKind diverging = {"diverging", 1.0f, false, 1e38f, 2.0f};  // momentum doubles every change
  CompareForms({20, 5, 4, 3}, still, 20, 3, {1});
  CompareForms({20, 5, 4, 3}, momentumOnly, 20, 3, {1});
  EXPECT_TRUE(CompareForms({20, 5, 4, 3}, diverging, 20, 60, ThreadCounts()).diverged);
  CompareForms({50, 6, 5, 2}, kPlain, 13, 5, ThreadCounts());  // rows stay allocated beyond nPatterns
}

TEST(FastTraining, SwitchingThreadCountsMatchesReference) {
  // Each count cuts the work in its own pieces (forward tiles, update
  // groups, parts of the patterns); a run that changes between them from
  // one iteration to the next must keep the bits.
  const struct {
    Shape shape;
    const NetKind* kind;
  } cases[] = {{{517, 40, 21, 6}, &kPlain}, {{517, 40, 21, 6}, &kMidpoints},
               {{300, 64, 16, 10}, &kSixteenths}, {{2000, 3, 7, 2}, &kPlain}};
  for (const auto& c : cases) {
    Trained ref;
    Train(ref, c.shape, *c.kind, c.shape.nPat, 7, nullptr);
    for (int threads : {2, 4, 7}) {
      FastOptions options;
      options.nThreads = threads;
      Trained fast;
      Train(fast, c.shape, *c.kind, c.shape.nPat, 7, &options, true);
      const std::string what = std::string(c.kind->name) + " " + std::to_string(c.shape.nPat) +
                               " patterns, threads " + std::to_string(threads);
      EXPECT_EQ(fast.finite, ref.finite) << what;
      ExpectSameArrays(fast.net, ref.net, what);
    }
  }
}

TEST(FastTraining, UpdateInPartsOfThePatternsMatchesReference) {
  // The update's sums carried from one part of the patterns to the next:
  // parts shorter than a tile of the chains, not a multiple of it, and
  // several tiles long; one pattern more than a part.
  for (int part : {5, 100, 256}) {
    CompareForms({517, 40, 21, 6}, kPlain, 517, 3, ThreadCounts(), part);
    CompareForms({517, 40, 21, 6}, kMidpoints, 517, 3, {1, 3}, part);
  }
  CompareForms({129, 9, 35, 17}, kPlain, 129, 4, {2, 4}, 128);
  const NetKind overflowing = {"overflowing", 900.0f, false, 0.5f, 0.0f};
  CompareForms({300, 9, 6, 3}, overflowing, 300, 3, {1, 4}, 64);
}
