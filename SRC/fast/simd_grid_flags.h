// The grid step's flags (chains-inl.h) for the levels that keep them in
// vector words (sse2, avx2, neon): a running signed minimum of each sum's
// bits shifted left by 64 - 29. That puts the sum's 29 bits below float
// precision at the top of the high word, where a midpoint (1 followed by 28
// zeros) is the one value equal to INT32_MIN, and leaves the low word 0, so
// the minimum of the words is below INT32_MIN + 1 once a step's sum lay
// halfway between two floats. Included at the end of such a level's
// simd_<level>.h, after its operations; no include guard.

namespace BPNET_TARGET {
namespace {

typedef VI GridFlags;
constexpr bool kGridFlagsByRow = false;  // one running minimum per vector column of a block
inline GridFlags GridFlagsNone() { return Set(0); }
inline GridFlags GridFlagMidpoints(GridFlags flags, VI sumBits, VI /*roundingBits*/) {
  return Min32(flags, ShiftLeft64<64 - 29>(sumBits));
}
// The same for a mixed job's step (chains-inl.h), from the sum's bits
// masked: a mask of 0 (a narrow product) flags nothing.
inline GridFlags GridFlagMidpointsWhere(GridFlags flags, VI maskedSumBits, VI /*halfUlp*/) {
  return Min32(flags, ShiftLeft64<64 - 29>(maskedSumBits));
}
inline GridFlags GridFlagsMerge(GridFlags a, GridFlags b) { return Min32(a, b); }
// base plus one in the lanes where bits has the bit of `bit` set (one: 1
// in each lane): that bit shifted down to the lowest and added. The bit is
// the lowest kept one of a float in a double, 2^29.
inline VI AddOneWhere(VI base, VI bits, VI /*bit*/, VI one) {
  return Add64(base, And(ShiftRight64<52 - 23>(bits), one));
}
inline bool GridFlagged(GridFlags flags) {
  constexpr uint64_t kInt32MinPlus1 = 0x80000001u;  // in each word
  return AnyBelow(Set((kInt32MinPlus1 << 32) | kInt32MinPlus1), flags);
}

}  // namespace
}  // namespace BPNET_TARGET
