// The body of the vector chain kernel, compiled once per instruction set:
// the including file defines BPNET_TARGET (the namespace of its copy, see
// chains_targets.h) and BPNET_VECTOR_BYTES (16, 32 or 64), and
// BPNET_PLAIN_VECTORS to 1 for ARM64's copy: two doubles, in the compiler's
// own vector operations instead of x86 intrinsics, with ARM64's own
// instructions for the fused multiply-add and the signed minimum. No include
// guard: each target includes it once.
#if !BPNET_PLAIN_VECTORS
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#else
#error "the plain-vector copy of the chain kernel is ARM64's"
#endif

#include <cstring>

#include "fast/chains.h"
#include "fast/chains_targets.h"
#include "arith/extended.h"

namespace BPNET_TARGET {

typedef double VD __attribute__((vector_size(BPNET_VECTOR_BYTES)));
typedef double VDu __attribute__((vector_size(BPNET_VECTOR_BYTES), aligned(8)));
constexpr int L = BPNET_VECTOR_BYTES / 8;

inline VD Load(const double* p) { return *reinterpret_cast<const VDu*>(p); }
inline void Store(double* p, VD v) { *reinterpret_cast<VDu*>(p) = v; }

#if BPNET_PLAIN_VECTORS
static_assert(BPNET_VECTOR_BYTES == 16, "plain vectors of two doubles");
// 64-bit words, unsigned so that additions wrap; the 32-bit views for the
// words' halves.
typedef uint64_t VI __attribute__((vector_size(16)));
typedef int32_t VI32 __attribute__((vector_size(16)));
typedef uint32_t VU32 __attribute__((vector_size(16)));
// (Not 0 + x, which would turn -0 into +0.)
inline VD Broadcast(const double* p) { return VD{*p, *p}; }
inline VI Set(uint64_t x) { return VI{x, x}; }
inline VI And(VI a, VI b) { return a & b; }
inline VI Add64(VI a, VI b) { return a + b; }
inline VI Add32(VI a, VI b) { return (VI)((VU32)a + (VU32)b); }
inline VI Min32(VI a, VI b) { return (VI)vminq_s32((int32x4_t)a, (int32x4_t)b); }
inline bool AnyBelow(VI limit, VI f) {
  const VI below = (VI)((VI32)limit > (VI32)f);
  return (below[0] | below[1]) != 0;
}
inline VI Srli64(VI v, int n) { return v >> n; }
inline VI Bits(VD v) { return (VI)v; }
inline VD FromBits(VI v) { return (VD)v; }
#elif BPNET_VECTOR_BYTES == 64
typedef __m512i VI;
inline VD Broadcast(const double* p) { return _mm512_set1_pd(*p); }
inline VI Set(uint64_t x) { return _mm512_set1_epi64(static_cast<int64_t>(x)); }
inline VI And(VI a, VI b) { return _mm512_and_si512(a, b); }
inline VI Add64(VI a, VI b) { return _mm512_add_epi64(a, b); }
inline VI Add32(VI a, VI b) { return _mm512_add_epi32(a, b); }
inline VI Min32(VI a, VI b) { return _mm512_min_epi32(a, b); }
inline bool AnyBelow(VI limit, VI f) { return _mm512_cmpgt_epi32_mask(limit, f) != 0; }
#elif BPNET_VECTOR_BYTES == 32
typedef __m256i VI;
inline VD Broadcast(const double* p) { return _mm256_broadcast_sd(p); }
inline VI Set(uint64_t x) { return _mm256_set1_epi64x(static_cast<int64_t>(x)); }
inline VI And(VI a, VI b) { return _mm256_and_si256(a, b); }
inline VI Add64(VI a, VI b) { return _mm256_add_epi64(a, b); }
inline VI Add32(VI a, VI b) { return _mm256_add_epi32(a, b); }
inline VI Min32(VI a, VI b) { return _mm256_min_epi32(a, b); }
inline bool AnyBelow(VI limit, VI f) {
  const VI below = _mm256_cmpgt_epi32(limit, f);
  return !_mm256_testz_si256(below, below);
}
#else
typedef __m128i VI;
inline VD Broadcast(const double* p) { return _mm_load1_pd(p); }
inline VI Set(uint64_t x) { return _mm_set1_epi64x(static_cast<int64_t>(x)); }
inline VI And(VI a, VI b) { return _mm_and_si128(a, b); }
inline VI Add64(VI a, VI b) { return _mm_add_epi64(a, b); }
inline VI Add32(VI a, VI b) { return _mm_add_epi32(a, b); }
// Signed 32-bit minimum from SSE2 operations.
inline VI Min32(VI a, VI b) {
  const VI aGreater = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(aGreater, b), _mm_andnot_si128(aGreater, a));
}
inline bool AnyBelow(VI limit, VI f) { return _mm_movemask_epi8(_mm_cmpgt_epi32(limit, f)) != 0; }
#endif

#if BPNET_PLAIN_VECTORS
#elif BPNET_VECTOR_BYTES == 64
inline VI Srli64(VI v, int n) { return _mm512_srli_epi64(v, static_cast<unsigned>(n)); }
#elif BPNET_VECTOR_BYTES == 32
inline VI Srli64(VI v, int n) { return _mm256_srli_epi64(v, n); }
#else
inline VI Srli64(VI v, int n) { return _mm_srli_epi64(v, n); }
#endif

#if BPNET_PLAIN_VECTORS
#elif BPNET_VECTOR_BYTES == 64
inline VI Bits(VD v) { return _mm512_castpd_si512(v); }
inline VD FromBits(VI v) { return _mm512_castsi512_pd(v); }
#elif BPNET_VECTOR_BYTES == 32
inline VI Bits(VD v) { return _mm256_castpd_si256(v); }
inline VD FromBits(VI v) { return _mm256_castsi256_pd(v); }
#else
inline VI Bits(VD v) { return _mm_castpd_si128(v); }
inline VD FromBits(VI v) { return _mm_castsi128_pd(v); }
#endif

// RN53(a * b + c); a * b of two floats is exact, so the fused and the
// unfused forms agree.
inline VD MulAdd(VD a, VD b, VD c) {
#if BPNET_PLAIN_VECTORS
  return (VD)vfmaq_f64((float64x2_t)c, (float64x2_t)a, (float64x2_t)b);
#elif BPNET_VECTOR_BYTES == 64
  return _mm512_fmadd_pd(a, b, c);
#elif BPNET_VECTOR_BYTES == 32 && defined(__FMA__)
  return _mm256_fmadd_pd(a, b, c);
#else
  return a * b + c;
#endif
}

// The step's rounding and its checks work on the bits of the double sum hi.
//
// Rounding: adding half a float ulp to the significand bits and clearing the
// 29 bits below float precision rounds |hi| to nearest (a carry moves into
// the exponent as it should). Only a sum exactly halfway between two floats
// would need ties-to-even, and such sums are flagged.
//
// Flags, per 32-bit word of each double, as the signed test
// "(w & mask) + bias < limit" (wrapping), kept as a running minimum:
//  - low word: the low 29 significand bits are exactly 1 followed by 28
//    zeros (hi halfway between two floats);
//  - high word: 0 < |hi| < 2^-126 (float's subnormal range, where the float
//    spacing no longer follows the exponent).
// A flagged block is done again with the exact vector step below.
constexpr uint64_t kHalfUlp = 0x10000000;
constexpr uint64_t kKeepBits = ~uint64_t{0x1fffffff};
constexpr uint64_t kFlagMask = 0x7fffffff1fffffffull;
constexpr uint64_t kFlagBias = (0x7fffffffull << 32) | (0x80000000ull - 0x10000000ull);
constexpr uint64_t kFlagLimit = ((0x80000000ull + (897ull << 20) - 1) << 32) | 0x80000001ull;

// One step of one chain.
#define KERN_STEP(acc, bv, xv, flags)                             \
  do {                                                            \
    const VD hi = MulAdd(bv, xv, acc);                            \
    acc = FromBits(And(Add64(Bits(hi), halfUlp), keepBits));      \
    flags = Min32(flags, Add32(And(Bits(hi), flagMask), flagBias)); \
  } while (0)

// The step for jobs on the grid (ChainJob::onGrid), where a sum in float's
// subnormal range is an exact float that the rounding leaves alone: only
// midpoints need flagging. Shifting the double's bits left by 35 moves its
// low 29 significand bits to the top of the high word, where a midpoint
// (1 followed by 28 zeros) is the one value equal to INT32_MIN, and the low
// word becomes 0: a signed running minimum over the words finds it.
inline VI Shl35(VI v) {
#if BPNET_PLAIN_VECTORS
  return v << 35;
#elif BPNET_VECTOR_BYTES == 64
  return _mm512_slli_epi64(v, 35);
#elif BPNET_VECTOR_BYTES == 32
  return _mm256_slli_epi64(v, 35);
#else
  return _mm_slli_epi64(v, 35);
#endif
}
constexpr uint64_t kGridLimit = 0x8000000180000001ull;  // INT32_MIN + 1 in each word

#define KERN_GRID_STEP(acc, bv, xv, flags)                    \
  do {                                                        \
    const VD hi = MulAdd(bv, xv, acc);                        \
    acc = FromBits(And(Add64(Bits(hi), halfUlp), keepBits));  \
    flags = Min32(flags, Shl35(Bits(hi)));                    \
  } while (0)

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

#define KERN_NARROW_STEP(acc, bv, xv, flags)                                    \
  do {                                                                          \
    const VD hi = MulAdd(bv, xv, acc);                                          \
    flags = Min32(flags, And(Add64(Bits(acc), minusOne), magnitude));           \
    const VI hiBits = Bits(hi);                                                 \
    const VI roundUp = Add64(halfUlpLess1, And(Srli64(hiBits, 29), one));       \
    acc = FromBits(And(Add64(hiBits, roundUp), keepBits));                      \
  } while (0)

enum StepKind { kGeneralStep, kGridStep, kNarrowStep };

// R rows (1 to 3; to 4 on the grid) x CV (1 or 2) vectors of chains
// starting at (r0, c0), with the step of kStep. Returns false, leaving acc
// untouched, when a step was flagged. Each accumulator is its own variable
// so that all stay in registers.
template <int R, int CV, StepKind kStep>
bool BlockRun(const ChainJob& job, int r0, int c0) {
  constexpr bool kOnGrid = kStep != kGeneralStep;
  static_assert(R >= 1 && R <= (kOnGrid ? 4 : 3) && CV >= 1 && CV <= 2, "block shape");
  const VI magnitude = Set(kMagnitude), minusOne = Set(~uint64_t{0});
  const VI halfUlpLess1 = Set(kHalfUlpLess1), one = Set(1);
  const VI halfUlp = Set(kHalfUlp), keepBits = Set(kKeepBits);
  const VI flagMask = Set(kFlagMask), flagBias = Set(kFlagBias);
  double* a = job.acc + r0 * job.accRow + c0;
  const ptrdiff_t ar = job.accRow;
  VD a00{}, a01{}, a10{}, a11{}, a20{}, a21{}, a30{}, a31{};
  a00 = Load(a);
  if constexpr (CV > 1) a01 = Load(a + L);
  if constexpr (R > 1) a10 = Load(a + ar);
  if constexpr (R > 1 && CV > 1) a11 = Load(a + ar + L);
  if constexpr (R > 2) a20 = Load(a + 2 * ar);
  if constexpr (R > 2 && CV > 1) a21 = Load(a + 2 * ar + L);
  if constexpr (R > 3) a30 = Load(a + 3 * ar);
  if constexpr (R > 3 && CV > 1) a31 = Load(a + 3 * ar + L);
  // Two running minima, one per vector column, so that the chain of
  // minimum operations does not hold the loop back.
  VI flags = Set(kOnGrid ? 0 : 0x7fffffff7fffffffull), flags1 = flags;
  if constexpr (kStep == kNarrowStep) flags = flags1 = Set(kMagnitude);
  const double* b = job.B + r0 * job.bRow;
  const double* x = job.V + c0;
  const ptrdiff_t br = job.bRow, bs = job.bStep, xs = job.vStep;
#define KERN_ANY_STEP(acc, bv, xv, f)        \
  do {                                       \
    if constexpr (kStep == kNarrowStep)      \
      KERN_NARROW_STEP(acc, bv, xv, f);      \
    else if constexpr (kOnGrid)              \
      KERN_GRID_STEP(acc, bv, xv, f);        \
    else                                     \
      KERN_STEP(acc, bv, xv, f);             \
  } while (0)
  for (int k = job.nSteps; k > 0; --k) {
    const VD x0 = Load(x);
    VD x1{};
    if constexpr (CV > 1) x1 = Load(x + L);
    {
      const VD bv = Broadcast(b);
      KERN_ANY_STEP(a00, bv, x0, flags);
      if constexpr (CV > 1) KERN_ANY_STEP(a01, bv, x1, flags1);
    }
    if constexpr (R > 1) {
      const VD bv = Broadcast(b + br);
      KERN_ANY_STEP(a10, bv, x0, flags);
      if constexpr (CV > 1) KERN_ANY_STEP(a11, bv, x1, flags1);
    }
    if constexpr (R > 2) {
      const VD bv = Broadcast(b + 2 * br);
      KERN_ANY_STEP(a20, bv, x0, flags);
      if constexpr (CV > 1) KERN_ANY_STEP(a21, bv, x1, flags1);
    }
    if constexpr (R > 3) {
      const VD bv = Broadcast(b + 3 * br);
      KERN_ANY_STEP(a30, bv, x0, flags);
      if constexpr (CV > 1) KERN_ANY_STEP(a31, bv, x1, flags1);
    }
    b += bs;
    x += xs;
  }
#undef KERN_ANY_STEP
  (void)flagMask;
  (void)flagBias;
  (void)magnitude, (void)minusOne, (void)halfUlpLess1, (void)one;
  if constexpr (kStep == kNarrowStep) {
    // The floor is a power of two: its lower word is 0, and the lower words
    // of |s| - 1 are left out of the test by INT32_MIN.
    uint64_t floorBits;
    std::memcpy(&floorBits, &job.narrowFloor, sizeof floorBits);
    const VI limit = Set((floorBits & ~uint64_t{0xffffffff}) | 0x80000000u);
    if (AnyBelow(limit, Min32(flags, flags1))) return false;
  } else if (AnyBelow(Set(kOnGrid ? kGridLimit : kFlagLimit), Min32(flags, flags1))) {
    return false;
  }
  Store(a, a00);
  if constexpr (CV > 1) Store(a + L, a01);
  if constexpr (R > 1) Store(a + ar, a10);
  if constexpr (R > 1 && CV > 1) Store(a + ar + L, a11);
  if constexpr (R > 2) Store(a + 2 * ar, a20);
  if constexpr (R > 2 && CV > 1) Store(a + 2 * ar + L, a21);
  if constexpr (R > 3) Store(a + 3 * ar, a30);
  if constexpr (R > 3 && CV > 1) Store(a + 3 * ar + L, a31);
  return true;
}

// ---- The exact vector step, for blocks with a flagged step ----

typedef int64_t VL __attribute__((vector_size(BPNET_VECTOR_BYTES)));

// hi rounded to float, ties to even, subnormal results included.
inline VD ToFloat(VD hi) {
#if BPNET_PLAIN_VECTORS
  typedef float VF2 __attribute__((vector_size(8)));
  return __builtin_convertvector(__builtin_convertvector(hi, VF2), VD);
#elif BPNET_VECTOR_BYTES == 64
  return _mm512_cvtps_pd(_mm512_cvtpd_ps(hi));
#elif BPNET_VECTOR_BYTES == 32
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(hi));
#else
  return _mm_cvtps_pd(_mm_cvtpd_ps(hi));
#endif
}

// float(RN64(b * x + s)) as in MulAddD, for sums below 2^126: the double sum
// hi and its exact remainder lo (TwoSum); hi rounded to float; and where hi
// lies exactly halfway between two floats and |lo| exceeds half a 64-bit ulp
// of hi, the float neighbour on lo's side instead.
inline VD ExactStep(VD b, VD x, VD s) {
  const VL magnitudeMask = VL{} + INT64_MAX;
  const VD p = b * x;  // exact
  const VD hi = p + s;
  const VD lo = TwoSumRemainder(p, s, hi);
  const VD f = ToFloat(hi);
  const VL exponentBits = (VL)hi & 0x7ff0000000000000ll;
  // Half the float spacing at hi: 2^(e-24) for hi in [2^e, 2^(e+1)), and
  // 2^-150 in the subnormal range (a wrapped, negative or NaN, value for
  // tiny e loses the comparison).
  const VD halfSpacingRaw = (VD)(exponentBits - (24ll << 52));
  const VD halfSpacing = halfSpacingRaw > 0x1p-150 ? halfSpacingRaw : VD{} + 0x1p-150;
  const VD halfUlp64 = (VD)(exponentBits - (64ll << 52));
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

template <int R, int CV>
void Block(const ChainJob& job, int r0, int c0) {
  if (job.narrow && job.onGrid) {
    if (!BlockRun<R, CV, kNarrowStep>(job, r0, c0)) BlockExact<R, CV>(job, r0, c0);
  } else if (R > 3 || job.onGrid) {
    if (!BlockRun<R, CV, kGridStep>(job, r0, c0)) BlockExact<R, CV>(job, r0, c0);
  } else if constexpr (R <= 3) {
    if (!BlockRun<R, CV, kGeneralStep>(job, r0, c0)) BlockExact<R, CV>(job, r0, c0);
  }
}

template <int CV>
void Rows(const ChainJob& job, int r0, int r1, int c0) {
  int r = r0;
  if (job.onGrid) {
    for (; r + 4 <= r1; r += 4) Block<4, CV>(job, r, c0);
    if (r1 - r == 3) Block<3, CV>(job, r, c0), r += 3;
  } else {
    for (; r + 3 <= r1; r += 3) Block<3, CV>(job, r, c0);
  }
  switch (r1 - r) {
    case 2: Block<2, CV>(job, r, c0); break;
    case 1: Block<1, CV>(job, r, c0); break;
    default: break;
  }
}

void ChainsRun(const ChainJob& job, int r0, int r1, int c0, int c1) {
  int c = c0;
  for (; c + 2 * L <= c1; c += 2 * L) Rows<2>(job, r0, r1, c);
  if (c < c1) Rows<1>(job, r0, r1, c);
}

const ChainsKernels kChains = {L, ChainsRun};

}  // namespace BPNET_TARGET
