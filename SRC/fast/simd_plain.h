// The vector operations of a processor without a level of its own: two
// doubles per vector, in the compiler's own vector operations. For the unit
// functions' baseline copy where the compiler does not target SSE2
// (units_batch_baseline.cpp: ARM64 and the others). Included inside the
// copy's namespace, once per copy: no include guard.
#include <cstdint>
#include <cstring>

namespace bpnet::detail {

namespace BPNET_TARGET {
namespace {

constexpr int kVectorBytes = 16;
#include "fast/simd_types.h"

// ---- The unit functions' batch kernels' ----

// The lanes' values within [lo, hi] (NaN lanes may come out as anything).
inline VD Clamp(VD x, double lo, double hi) {
  const VD low = VD{} + lo, high = VD{} + hi;
  x = x < lo ? low : x;
  return x > hi ? high : x;
}
// Bit i set for each lane i whose mask is set.
inline int LaneBits(VL mask) { return (mask[0] != 0) | (mask[1] != 0) << 1; }
// Two floats as doubles, and back.
inline VD Widen(const float* p) {
  VF v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, VD);
}
inline void Narrow(VD v, float* p) {
  const VF f = __builtin_convertvector(v, VF);
  std::memcpy(p, &f, sizeof f);
}
// Lanes (as bits) where a and b round to different floats.
inline int RoundApart(VD a, VD b) {
  const VF fa = __builtin_convertvector(a, VF), fb = __builtin_convertvector(b, VF);
  return (fa[0] != fb[0]) | (fa[1] != fb[1]) << 1;
}
// The first `count` floats (0 < count < two lanes: one), the other lane zero.
inline VD WidenPart(const float* p, int) { return VD{p[0], 0.0}; }
inline void NarrowPart(VD v, float* p, int) { p[0] = static_cast<float>(v[0]); }

}  // namespace
}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
