// The vector operations of the neon level (ARM64): two doubles per vector,
// in the compiler's own vector operations, with the vector unit's own
// instructions for the fused multiply-add and the signed minimum (the
// compiler's generic forms of these take several). For the chain kernel's
// neon copy (chains_neon.cpp). Included inside the copy's namespace, once
// per copy: no include guard.
#include <arm_neon.h>

#include <cstdint>

namespace bpnet::detail {

namespace BPNET_TARGET {
namespace {

constexpr int kVectorBytes = 16;
#include "fast/simd_types.h"
// 64-bit words, unsigned so that additions wrap; the 32-bit views for the
// words' halves.
typedef uint64_t VI __attribute__((vector_size(16)));
typedef int32_t VI32 __attribute__((vector_size(16)));
typedef uint32_t VU32 __attribute__((vector_size(16)));

// ---- The chain kernel's ----

// (Not 0 + x, which would turn -0 into +0.)
inline VD Broadcast(const double* p) { return VD{*p, *p}; }
inline VI Set(uint64_t x) { return VI{x, x}; }
inline VI And(VI a, VI b) { return a & b; }
inline VI Add64(VI a, VI b) { return a + b; }
inline VI Add32(VI a, VI b) { return (VI)((VU32)a + (VU32)b); }
inline VI Min32(VI a, VI b) { return (VI)vminq_s32((int32x4_t)a, (int32x4_t)b); }
// Whether any signed 32-bit word of f is below the same word of limit.
inline bool AnyBelow(VI limit, VI f) {
  const VI below = (VI)((VI32)limit > (VI32)f);
  return (below[0] | below[1]) != 0;
}
template <int n>
inline VI ShiftRight64(VI v) {
  return v >> n;
}
template <int n>
inline VI ShiftLeft64(VI v) {
  return v << n;
}
inline VI Bits(VD v) { return (VI)v; }
inline VD FromBits(VI v) { return (VD)v; }
// RN53(a * b + c); a * b of two floats is exact, so fused and unfused agree.
inline VD MulAdd(VD a, VD b, VD c) {
  return (VD)vfmaq_f64((float64x2_t)c, (float64x2_t)a, (float64x2_t)b);
}
// Rounded to float (ties to even, subnormal results included) and back.
inline VD ToFloat(VD v) { return __builtin_convertvector(__builtin_convertvector(v, VF), VD); }

}  // namespace
}  // namespace BPNET_TARGET

#include "fast/simd_grid_flags.h"

}  // namespace bpnet::detail
