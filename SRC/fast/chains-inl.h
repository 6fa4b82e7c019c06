// The body of the vector chain kernel, written once and compiled once per
// level: the including file defines BPNET_TARGET (the namespace of its copy,
// see chains_targets.h) and includes its level's vector operations
// (simd_<level>.h: the types VD and VI, Broadcast, MulAdd, Min32, ...)
// before this file, and fills its record (kChains) after it. No include
// guard: each copy includes it once.
//
// A block of R rows by CV vectors of chains runs all its steps with the
// sums in registers, each sum kept as a float value in a double (fast/chains.h
// says why that is exact but for the steps flagged here); a block with a
// flagged step is run again with the exact vector step (only its flagged
// rows where the level keeps the flags per row).
#include <cstring>
#include <type_traits>

#include "arith/extended.h"
#include "fast/chains.h"
#include "fast/chains_targets.h"

#ifndef BPNET_TARGET
#error "define BPNET_TARGET and include the level's simd_*.h before chains-inl.h"
#endif

namespace bpnet::detail {

namespace BPNET_TARGET {

constexpr int L = kVectorBytes / 8;  // doubles per vector

typedef double VDu __attribute__((vector_size(kVectorBytes), aligned(8)));
inline VD Load(const double* p) { return *reinterpret_cast<const VDu*>(p); }
inline void Store(double* p, VD v) { *reinterpret_cast<VDu*>(p) = v; }

#define BPNET_ALWAYS_INLINE inline __attribute__((always_inline))
// A loop over a block's sums or vectors, unrolled whole before the compiler
// places arrays, so that they live in registers.
#define BPNET_UNROLLED _Pragma("GCC unroll 16")

// ---- The constants of the steps ----
//
// The step works on the bits of the double sum hi. A float has 23
// significand bits below its leading one, a double 52: the double's low 29
// significand bits lie below float precision.
constexpr int kBelowFloat = 52 - 23;
constexpr uint64_t kBelowFloatBits = (uint64_t{1} << kBelowFloat) - 1;  // 0x1fffffff
constexpr uint64_t kKeepBits = ~kBelowFloatBits;
// Half a float ulp in those bits, 1 followed by 28 zeros: adding it and
// clearing the low bits rounds |hi| to the nearest float (a carry moves
// into the exponent as it should). A sum whose low bits are exactly this
// lies halfway between two floats, where ties-to-even would be needed.
constexpr uint64_t kHalfUlp = uint64_t{1} << (kBelowFloat - 1);  // 0x10000000

// The general step's flags, per 32-bit word w of each double, as the signed
// test (w & mask) + bias < limit (wrapping), kept as a running minimum:
//  - low word: (w & kBelowFloatBits) == kHalfUlp, hi halfway between two
//    floats: bias INT32_MIN - kHalfUlp, limit INT32_MIN + 1;
//  - high word: 0 < (w & 0x7fffffff) below the high word of 2^-126, float's
//    subnormal range, where the float spacing no longer follows the
//    exponent: 2^-126's biased double exponent is 1023 - 126 = 897, above
//    the high word's 20 significand bits; bias INT32_MIN - 1 (w = 0, a zero
//    high word, wraps to the largest and is not flagged), limit
//    INT32_MIN + (897 << 20) - 1.
constexpr uint64_t kInt32Min = 0x80000000u;
constexpr uint64_t kFloatMinNormalHigh = uint64_t{1023 - 126} << 20;
constexpr uint64_t kFlagMask = (uint64_t{0x7fffffff} << 32) | kBelowFloatBits;
constexpr uint64_t kFlagBias = ((kInt32Min - 1) << 32) | (kInt32Min - kHalfUlp);
constexpr uint64_t kFlagLimit = ((kInt32Min + kFloatMinNormalHigh - 1) << 32) | (kInt32Min + 1);
constexpr uint64_t kFlagStart = 0x7fffffff7fffffffu;  // the largest value in each word: no flag

// The step for jobs on the grid (ChainJob::onGrid), where a sum in float's
// subnormal range is an exact float that the rounding leaves alone: only
// midpoints need flagging, by the level's own grid flags (GridFlags: a
// running minimum of shifted bits in vector words, or mask registers;
// simd_grid_flags.h and simd_avx512.h say how).

// The step for jobs of narrow products on the grid (ChainJob::narrow).
// There the double sum hi = b * x + s is exact unless s lies more than 2^29
// below hi (a product of at most 28 significant bits and a float sum can
// only need more than 53 bits when one lies far below the other, and a
// small product beside a large sum cannot leave hi on a midpoint), so hi is
// rounded to float with ties to even, which is then the rule's result.
// Such an s is below 2^-28 of the job's largest product: the steps whose
// nonzero s lies below ChainJob::narrowFloor are flagged, as the running
// minimum of the upper words of |s| - 1 (a zero s wraps to the largest).
// Rounding: adding half an ulp less one, plus the lowest kept bit, carries
// into the kept bits exactly when |hi| lies above a midpoint or on one whose
// lower neighbour is odd.
constexpr uint64_t kHalfUlpLess1 = kHalfUlp - 1;
constexpr uint64_t kMagnitude = ~(uint64_t{1} << 63);

enum StepKind { kGeneralStep, kGridStep, kNarrowStep };

// The step for mixed jobs on the grid (ChainJob::stepMasks, laneMasks),
// narrow products in some steps or lanes and not in others. Where the
// product is narrow, the narrow step's reasoning holds: hi is exact unless
// the running sum lies below the floor (flagged), so hi rounded with ties
// to even is the rule's result, midpoint or not. Where it is not (a product
// of up to 48 bits), hi may be inexact, and rounding it is the rule's
// result unless it lies on a midpoint (RN64 and RN53 of the exact sum agree
// on which side of every midpoint it lies, and can only differ by landing
// on one): those steps are flagged, as the grid step flags them, by the
// masked bits of hi (and(hi, mask) == kHalfUlp, never for a mask of 0).
// So every step rounds with ties to even, every step's sum is tested
// against the floor, and the midpoint test takes and(stepMask, laneMask).

// The steps' constants in vectors, made once per block.
struct StepConstants {
  VI halfUlp = Set(kHalfUlp), keepBits = Set(kKeepBits);
  VI flagMask = Set(kFlagMask), flagBias = Set(kFlagBias);
  VI halfUlpLess1 = Set(kHalfUlpLess1), one = Set(1), lowestKept = Set(uint64_t{1} << kBelowFloat);
  VI minusOne = Set(~uint64_t{0}), magnitude = Set(kMagnitude);
};

// The flags a step keeps: the grid step's the level's own, the others' a
// running minimum in vector words.
template <StepKind kStep>
struct StepFlagsOf {
  typedef VI Type;
};
template <>
struct StepFlagsOf<kGridStep> {
  typedef GridFlags Type;
};
template <StepKind kStep>
using StepFlags = typename StepFlagsOf<kStep>::Type;

// The narrow step's limit: the floor is a power of two, its lower word 0,
// and the lower words of |s| - 1 are left out of the test by INT32_MIN.
inline VI NarrowLimit(double floor) {
  uint64_t floorBits;
  std::memcpy(&floorBits, &floor, sizeof floorBits);
  return Set((floorBits & ~uint64_t{0xffffffff}) | kInt32Min);
}

// The bits of a double sum rounded to a float's with ties to even (the
// narrow and mixed steps' rounding): half an ulp less one added, and one
// more where the lowest kept bit is set (the level's AddOneWhere), then
// the bits below float precision cleared.
BPNET_ALWAYS_INLINE VI RoundEven(VI hiBits, const StepConstants& k) {
  return And(AddOneWhere(Add64(hiBits, k.halfUlpLess1), hiBits, k.lowestKept, k.one), k.keepBits);
}

// One step of one chain: acc = float(b * x + acc), its flag into flags.
template <StepKind kStep>
BPNET_ALWAYS_INLINE void Step(VD& acc, VD b, VD x, StepFlags<kStep>& flags, const StepConstants& k) {
  const VD hi = MulAdd(b, x, acc);
  if constexpr (kStep == kNarrowStep) {
    flags = Min32(flags, And(Add64(Bits(acc), k.minusOne), k.magnitude));
    const VI hiBits = Bits(hi);
    acc = FromBits(RoundEven(hiBits, k));
  } else {
    const VI rounding = Add64(Bits(hi), k.halfUlp);
    acc = FromBits(And(rounding, k.keepBits));
    if constexpr (kStep == kGridStep)
      flags = GridFlagMidpoints(flags, Bits(hi), rounding);
    else
      flags = Min32(flags, Add32(And(Bits(hi), k.flagMask), k.flagBias));
  }
}

// The rows of a block of R, as bits.
template <int R>
constexpr unsigned kAllRows = (1u << R) - 1;

// R rows (1 to 3; to 6 on the grid) x CV (1 or 2) vectors of chains
// starting at (r0, c0), with the step of kStep. Returns the rows with a
// flagged step, as bits, and leaves their sums untouched (the others
// stored): where the flags are kept per row, those rows alone, else all
// or none.
template <int R, int CV, StepKind kStep>
unsigned BlockRun(const ChainJob& job, int r0, int c0) {
  constexpr bool kOnGrid = kStep != kGeneralStep;
  static_assert(R >= 1 && R <= (kOnGrid ? 6 : 3) && CV >= 1 && CV <= 2, "block shape");
  const StepConstants k;
  double* const a = job.acc + r0 * job.accRow + c0;
  const ptrdiff_t ar = job.accRow;
  // The sums, acc[r * CV + v] for row r and vector v.
  constexpr int N = R * CV;
  VD acc[N];
  BPNET_UNROLLED
  for (int i = 0; i < N; ++i) acc[i] = Load(a + i / CV * ar + i % CV * L);
  // Flags per vector column (or, for the grid flags in mask registers, per
  // row), so that no chain of flag operations holds the loop back.
  constexpr bool kByRow = kStep == kGridStep && kGridFlagsByRow;
  constexpr int kFlags = kByRow ? R : CV;
  StepFlags<kStep> flags[kFlags];
  BPNET_UNROLLED
  for (int f = 0; f < kFlags; ++f) {
    if constexpr (kStep == kGridStep)
      flags[f] = GridFlagsNone();
    else
      flags[f] = Set(kStep == kNarrowStep ? kMagnitude : kFlagStart);
  }
  const double* b = job.B + r0 * job.bRow;
  const double* x = job.V + c0;
  const ptrdiff_t br = job.bRow, bs = job.bStep, xs = job.vStep;
  for (int n = job.nSteps; n > 0; --n) {
    VD xv[CV];
    BPNET_UNROLLED
    for (int v = 0; v < CV; ++v) xv[v] = Load(x + v * L);
    BPNET_UNROLLED
    for (int i = 0; i < N; ++i)
      Step<kStep>(acc[i], Broadcast(b + i / CV * br), xv[i % CV], flags[kByRow ? i / CV : i % CV], k);
    b += bs;
    x += xs;
  }
  if constexpr (kByRow) {
    unsigned redo = 0;
    BPNET_UNROLLED
    for (int r = 0; r < R; ++r) {
      if (GridFlagged(flags[r])) {
        redo |= 1u << r;
      } else {
        BPNET_UNROLLED
        for (int v = 0; v < CV; ++v) Store(a + r * ar + v * L, acc[r * CV + v]);
      }
    }
    return redo;
  } else if constexpr (kStep == kGridStep) {
    GridFlags flagged = flags[0];
    BPNET_UNROLLED
    for (int f = 1; f < kFlags; ++f) flagged = GridFlagsMerge(flagged, flags[f]);
    if (GridFlagged(flagged)) return kAllRows<R>;
  } else {
    VI flagged = flags[0];
    if constexpr (CV > 1) flagged = Min32(flags[0], flags[1]);
    if (AnyBelow(kStep == kNarrowStep ? NarrowLimit(job.narrowFloor) : Set(kFlagLimit), flagged))
      return kAllRows<R>;
  }
  BPNET_UNROLLED
  for (int i = 0; i < N; ++i) Store(a + i / CV * ar + i % CV * L, acc[i]);
  return 0;
}

// ---- The exact vector step, for blocks with a flagged step ----

// float(RN64(b * x + s)) as in MulAddD, for sums below 2^126: the double sum
// hi and its exact remainder lo (TwoSum); hi rounded to float; and where hi
// lies exactly halfway between two floats and |lo| exceeds half a 64-bit ulp
// of hi, the float neighbour on lo's side instead.
inline VD ExactStep(VD b, VD x, VD s) {
  // Scales as differences of biased exponents: float has 24 significant
  // bits, the extended rule 64; below 2^-126 the float spacing stays 2^-149.
  constexpr long long kFloatSpacingScale = 24ll << 52, kExtendedUlpScale = 64ll << 52;
  constexpr double kHalfLeastSpacing = 0x1p-150;
  const VL magnitudeMask = VL{} + INT64_MAX;
  const VD p = b * x;  // exact
  const VD hi = p + s;
  const VD lo = TwoSumRemainder(p, s, hi);
  const VD f = ToFloat(hi);
  const VL exponentBits = (VL)hi & 0x7ff0000000000000ll;
  // Half the float spacing at hi: 2^(e-24) for hi in [2^e, 2^(e+1)), and
  // 2^-150 in the subnormal range (a wrapped, negative or NaN, value for
  // tiny e loses the comparison).
  const VD halfSpacingRaw = (VD)(exponentBits - kFloatSpacingScale);
  const VD halfSpacing = halfSpacingRaw > kHalfLeastSpacing ? halfSpacingRaw : VD{} + kHalfLeastSpacing;
  const VD halfUlp64 = (VD)(exponentBits - kExtendedUlpScale);
  const VD offFloat = (VD)((VL)(hi - f) & magnitudeMask);  // exact
  const VL correct = (offFloat == halfSpacing) & ((VD)((VL)lo & magnitudeMask) > halfUlp64);
  const VD neighbour = hi + (VD)((VL)halfSpacing | ((VL)lo & INT64_MIN));
  return (VD)((correct & (VL)neighbour) | (~correct & (VL)f));
}

template <int R, int CV>
void BlockExact(const ChainJob& job, int r0, int c0) {
  VD acc[R][CV];
  double* a = job.acc + r0 * job.accRow + c0;
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < CV; ++v) acc[r][v] = Load(a + r * job.accRow + v * L);
  const double* b = job.B + r0 * job.bRow;
  const double* x = job.V + c0;
  for (int k = 0; k < job.nSteps; ++k) {
    for (int r = 0; r < R; ++r) {
      const VD bv = Broadcast(b + r * job.bRow);
      for (int v = 0; v < CV; ++v) acc[r][v] = ExactStep(bv, Load(x + v * L), acc[r][v]);
    }
    b += job.bStep;
    x += job.vStep;
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < CV; ++v) Store(a + r * job.accRow + v * L, acc[r][v]);
}

// The end of a mixed job's block (BlockRunMixed, BlockRunSteps): every row
// to run again where a running sum fell below the floor; else the rows with
// a flagged midpoint (where the flags are kept per row; elsewhere all rows
// or none), the other rows' sums stored. Returns the rows to run again.
constexpr int kMixedFlags(int R, int CV) { return kGridFlagsByRow ? R : CV; }

template <int R, int CV>
BPNET_ALWAYS_INLINE unsigned MixedBlockEnd(const ChainJob& job, double* a, ptrdiff_t ar, const VD (&acc)[R * CV],
                                           const GridFlags (&midpoints)[kMixedFlags(R, CV)],
                                           const VI (&floorFlags)[CV]) {
  constexpr int N = R * CV, kMidFlags = kMixedFlags(R, CV);
  VI low = floorFlags[0];
  if constexpr (CV > 1) low = Min32(floorFlags[0], floorFlags[1]);
  if (AnyBelow(NarrowLimit(job.narrowFloor), low)) return kAllRows<R>;
  if constexpr (kGridFlagsByRow) {
    unsigned redo = 0;
    BPNET_UNROLLED
    for (int r = 0; r < R; ++r) {
      if (GridFlagged(midpoints[r])) {
        redo |= 1u << r;
      } else {
        BPNET_UNROLLED
        for (int v = 0; v < CV; ++v) Store(a + r * ar + v * L, acc[r * CV + v]);
      }
    }
    return redo;
  } else {
    GridFlags flagged = midpoints[0];
    BPNET_UNROLLED
    for (int f = 1; f < kMidFlags; ++f) flagged = GridFlagsMerge(flagged, midpoints[f]);
    if (GridFlagged(flagged)) return kAllRows<R>;
    BPNET_UNROLLED
    for (int i = 0; i < N; ++i) Store(a + i / CV * ar + i % CV * L, acc[i]);
    return 0;
  }
}

// R rows x CV vectors of a mixed job on the grid from (r0, c0), the step
// masks per step where kStepMasks (else every step's B wide). Returns the
// rows to run again as BlockRun does (all of them for a sum below the
// floor).
template <int R, int CV, bool kStepMasks>
unsigned BlockRunMixed(const ChainJob& job, int r0, int c0) {
  static_assert(R >= 1 && R <= 6 && CV >= 1 && CV <= 2, "block shape");
  const StepConstants k;
  const VI widest = Set(kWideMask);
  double* const a = job.acc + r0 * job.accRow + c0;
  const ptrdiff_t ar = job.accRow;
  constexpr int N = R * CV;
  VD acc[N];
  BPNET_UNROLLED
  for (int i = 0; i < N; ++i) acc[i] = Load(a + i / CV * ar + i % CV * L);
  VI laneMask[CV];
  BPNET_UNROLLED
  for (int v = 0; v < CV; ++v) {
    if (job.laneMasks)
      std::memcpy(&laneMask[v], job.laneMasks + c0 + v * L, sizeof(VI));
    else
      laneMask[v] = widest;
  }
  constexpr int kMidFlags = kMixedFlags(R, CV);
  GridFlags midpoints[kMidFlags];
  BPNET_UNROLLED
  for (int f = 0; f < kMidFlags; ++f) midpoints[f] = GridFlagsNone();
  VI floorFlags[CV];
  BPNET_UNROLLED
  for (int v = 0; v < CV; ++v) floorFlags[v] = Set(kMagnitude);
  const double* b = job.B + r0 * job.bRow;
  const double* x = job.V + c0;
  const uint64_t* stepMask = job.stepMasks;
  const ptrdiff_t br = job.bRow, bs = job.bStep, xs = job.vStep;
  for (int n = job.nSteps; n > 0; --n) {
    VD xv[CV];
    VI mask[CV];
    BPNET_UNROLLED
    for (int v = 0; v < CV; ++v) {
      xv[v] = Load(x + v * L);
      if constexpr (kStepMasks)
        mask[v] = And(Set(*stepMask), laneMask[v]);
      else
        mask[v] = laneMask[v];
    }
    BPNET_UNROLLED
    for (int i = 0; i < N; ++i) {
      VD& s = acc[i];
      const VD hi = MulAdd(Broadcast(b + i / CV * br), xv[i % CV], s);
      floorFlags[i % CV] = Min32(floorFlags[i % CV], And(Add64(Bits(s), k.minusOne), k.magnitude));
      const VI hiBits = Bits(hi);
      midpoints[kGridFlagsByRow ? i / CV : i % CV] =
          GridFlagMidpointsWhere(midpoints[kGridFlagsByRow ? i / CV : i % CV], And(hiBits, mask[i % CV]), k.halfUlp);
      s = FromBits(RoundEven(hiBits, k));
    }
    b += bs;
    x += xs;
    if constexpr (kStepMasks) ++stepMask;
  }
  return MixedBlockEnd<R, CV>(job, a, ar, acc, midpoints, floorFlags);
}

// R rows x CV vectors of a mixed job whose masks are per step only (the
// forward pass's first layer: some inputs narrow, the weights not), from
// (r0, c0): each step is wholly narrow or wholly not, so it takes the
// narrow step (its rounding and floor test) or the grid step (its midpoint
// flags) alone. Returns the rows to run again as BlockRunMixed does.
template <int R, int CV>
unsigned BlockRunSteps(const ChainJob& job, int r0, int c0) {
  static_assert(R >= 1 && R <= 6 && CV >= 1 && CV <= 2, "block shape");
  const StepConstants k;
  double* const a = job.acc + r0 * job.accRow + c0;
  const ptrdiff_t ar = job.accRow;
  constexpr int N = R * CV;
  VD acc[N];
  BPNET_UNROLLED
  for (int i = 0; i < N; ++i) acc[i] = Load(a + i / CV * ar + i % CV * L);
  constexpr int kMidFlags = kMixedFlags(R, CV);
  GridFlags midpoints[kMidFlags];
  BPNET_UNROLLED
  for (int f = 0; f < kMidFlags; ++f) midpoints[f] = GridFlagsNone();
  VI floorFlags[CV];
  BPNET_UNROLLED
  for (int v = 0; v < CV; ++v) floorFlags[v] = Set(kMagnitude);
  const double* b = job.B + r0 * job.bRow;
  const double* x = job.V + c0;
  const uint64_t* stepMask = job.stepMasks;
  const ptrdiff_t br = job.bRow, bs = job.bStep, xs = job.vStep;
  for (int n = job.nSteps; n > 0; --n) {
    VD xv[CV];
    BPNET_UNROLLED
    for (int v = 0; v < CV; ++v) xv[v] = Load(x + v * L);
    if (*stepMask == kNarrowMask) {
      BPNET_UNROLLED
      for (int i = 0; i < N; ++i)
        Step<kNarrowStep>(acc[i], Broadcast(b + i / CV * br), xv[i % CV], floorFlags[i % CV], k);
    } else {
      BPNET_UNROLLED
      for (int i = 0; i < N; ++i)
        Step<kGridStep>(acc[i], Broadcast(b + i / CV * br), xv[i % CV],
                        midpoints[kGridFlagsByRow ? i / CV : i % CV], k);
    }
    b += bs;
    x += xs;
    ++stepMask;
  }
  return MixedBlockEnd<R, CV>(job, a, ar, acc, midpoints, floorFlags);
}

// The rows of a block whose run was flagged (as bits), again with the exact
// step: the whole block, or row by row.
template <int R, int CV>
void BlockAgain(const ChainJob& job, int r0, int c0, unsigned rows) {
  if (rows == kAllRows<R>) {
    BlockExact<R, CV>(job, r0, c0);
    return;
  }
  for (int r = 0; r < R; ++r)
    if (rows >> r & 1) BlockExact<1, CV>(job, r0 + r, c0);
}

template <int R, int CV>
void Block(const ChainJob& job, int r0, int c0) {
  unsigned again = 0;
  if (job.narrow && job.onGrid)
    again = BlockRun<R, CV, kNarrowStep>(job, r0, c0);
  else if (job.onGrid && job.stepMasks && !job.laneMasks)
    again = BlockRunSteps<R, CV>(job, r0, c0);
  else if (job.onGrid && (job.stepMasks || job.laneMasks))
    again = job.stepMasks ? BlockRunMixed<R, CV, true>(job, r0, c0) : BlockRunMixed<R, CV, false>(job, r0, c0);
  else if (R > 3 || job.onGrid)
    again = BlockRun<R, CV, kGridStep>(job, r0, c0);
  else if constexpr (R <= 3)
    again = BlockRun<R, CV, kGeneralStep>(job, r0, c0);
  if (again) BlockAgain<R, CV>(job, r0, c0, again);
}

// Rows [r0, r1) in blocks of kMost rows, the rest in one smaller block:
// block(rows, r) runs rows.value rows from r.
template <int kMost, class BlockOf>
void RowBlocks(int r0, int r1, BlockOf block) {
  int r = r0;
  for (; r + kMost <= r1; r += kMost) {
    // Blocks of 6 leave no block of fewer than 3 rows, whose few sums in
    // flight would not hide a step's latency: the last 6 and 1 to 3 more
    // rows go in two blocks of 4 and 3 to 5.
    if constexpr (kMost == 6) {
      const int rest = r1 - r - kMost;
      if (rest >= 1 && rest <= 3) {
        block(std::integral_constant<int, 4>(), r);
        r += 4;
        break;
      }
    }
    block(std::integral_constant<int, kMost>(), r);
  }
  switch (r1 - r) {
    case 5: if constexpr (kMost > 5) block(std::integral_constant<int, 5>(), r); break;
    case 4: if constexpr (kMost > 4) block(std::integral_constant<int, 4>(), r); break;
    case 3: if constexpr (kMost > 3) block(std::integral_constant<int, 3>(), r); break;
    case 2: block(std::integral_constant<int, 2>(), r); break;
    case 1: block(std::integral_constant<int, 1>(), r); break;
    default: break;
  }
}

// The jobs on the grid in blocks of kGridRows rows (4, or 6 where the
// level's registers hold 12 sums and the CPU gains by them: sys/cpu.h,
// GridBlock), the others in blocks of 3.
template <int CV, int kGridRows>
void Rows(const ChainJob& job, int r0, int r1, int c0) {
  const auto block = [&](auto rows, int r) { Block<decltype(rows)::value, CV>(job, r, c0); };
  if (job.onGrid)
    RowBlocks<kGridRows>(r0, r1, block);
  else
    RowBlocks<3>(r0, r1, block);
}

// MagnitudesAdd (chains.cpp) compiled for this level, so that its loop runs
// in the level's vectors: the same integer steps, the same result.
void MagnitudesAddRun(Magnitudes& m, const float* values, int n) {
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

template <int kGridRows>
void ChainsRun(const ChainJob& job, int r0, int r1, int c0, int c1) {
  int c = c0;
  for (; c + 2 * L <= c1; c += 2 * L) Rows<2, kGridRows>(job, r0, r1, c);
  if (c < c1) Rows<1, kGridRows>(job, r0, r1, c);
}

}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
