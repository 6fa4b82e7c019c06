// The narrow chain kernel in float lanes, written once and compiled for the
// levels with a float fused multiply-add: the including file has included
// its level's operations (simd_<level>.h, with kFloatLanes, BroadcastS,
// MulAddS, BitsS) and chains-inl.h (ExactStep) first. No include guard:
// each copy includes it once.
//
// Why a float step is exact here. In a narrow job every product p = b * x
// has at most 28 significant bits and every sum s is a float, on the grid.
// The fused multiply-add gives RN24(p + s); the rule gives RN24(RN64(p + s)),
// the same whenever p + s fits in 64 bits. It does unless one of the two
// lies far below the other. A product far below the sum (below 2^-36 of it)
// leaves p + s within far less than half a float spacing of s, where both
// roundings give s. A sum far below the product is the one case that
// matters: a product on a float midpoint beside a tiny sum rounds to the
// midpoint in 64 bits, then by ties-to-even, while the fused step rounds
// to s's side. The job's floor, 2^-28 of its largest product, rules it
// out: a sum at or above it leaves p + s within 53 bits. So a step whose
// sum is nonzero and below the floor is flagged, and its block of chains
// is done again with the exact step in doubles.
//
// A block is R rows by CV vectors of floats; each float vector is two
// double vectors in the exact step.

namespace bpnet::detail {

namespace BPNET_TARGET {

constexpr int LS = kFloatLanes;  // floats per vector
static_assert(LS == 2 * L, "a float vector holds two double vectors' lanes");

typedef float VSu __attribute__((vector_size(kVectorBytes), aligned(4)));
inline VS LoadS(const float* p) { return *reinterpret_cast<const VSu*>(p); }
inline void StoreS(float* p, VS v) { *reinterpret_cast<VSu*>(p) = v; }

// The floor test of a sum s, per 32-bit lane: (bits(s) - 1) & 0x7fffffff,
// kept as a running minimum. A zero s wraps to the largest value; any other
// gives the bits of |s| less one, which lie below the floor's bits less one
// exactly when |s| is below the floor.
constexpr uint64_t kFloatMagnitudes = 0x7fffffff7fffffffu;

template <int R, int CV>
bool NarrowFloatBlockRun(const FloatChainJob& job, int r0, int c0) {
  static_assert(R >= 1 && R <= 4 && CV >= 1 && CV <= 2, "block shape");
  constexpr int N = R * CV;
  const VI minusOne = Set(~uint64_t{0}), magnitudes = Set(kFloatMagnitudes);
  float* const a = job.acc + r0 * job.accRow + c0;
  const ptrdiff_t ar = job.accRow;
  VS acc[N];  // acc[r * CV + v] for row r and vector v
  BPNET_UNROLLED
  for (int i = 0; i < N; ++i) acc[i] = LoadS(a + i / CV * ar + i % CV * LS);
  VI flags[CV];
  BPNET_UNROLLED
  for (int v = 0; v < CV; ++v) flags[v] = magnitudes;
  const float* b = job.B + r0 * job.bRow;
  const float* x = job.V + c0;
  const ptrdiff_t br = job.bRow, bs = job.bStep, xs = job.vStep;
  for (int n = job.nSteps; n > 0; --n) {
    VS xv[CV];
    BPNET_UNROLLED
    for (int v = 0; v < CV; ++v) xv[v] = LoadS(x + v * LS);
    BPNET_UNROLLED
    for (int i = 0; i < N; ++i) {
      flags[i % CV] = Min32(flags[i % CV], And(Add32(BitsS(acc[i]), minusOne), magnitudes));
      acc[i] = MulAddS(BroadcastS(b + i / CV * br), xv[i % CV], acc[i]);
    }
    b += bs;
    x += xs;
  }
  VI flagged = flags[0];
  if constexpr (CV > 1) flagged = Min32(flags[0], flags[1]);
  const float floor = static_cast<float>(job.floor);  // 0 below float's range: nothing is below it
  uint32_t floorBits;
  std::memcpy(&floorBits, &floor, sizeof floorBits);
  const uint64_t limit = floorBits - uint64_t{1};  // as a signed word: -1 for a floor of 0
  if (AnyBelow(Set((limit << 32) | (limit & 0xffffffffu)), flagged)) return false;
  BPNET_UNROLLED
  for (int i = 0; i < N; ++i) StoreS(a + i / CV * ar + i % CV * LS, acc[i]);
  return true;
}

// The block again with the exact step, in doubles.
template <int R, int CV>
void NarrowFloatBlockExact(const FloatChainJob& job, int r0, int c0) {
  constexpr int D = CV * LS / L;  // double vectors per row
  VD acc[R][D];
  float* a = job.acc + r0 * job.accRow + c0;
  for (int r = 0; r < R; ++r)
    for (int d = 0; d < D; ++d) acc[r][d] = Widen(a + r * job.accRow + d * L);
  const float* b = job.B + r0 * job.bRow;
  const float* x = job.V + c0;
  for (int k = 0; k < job.nSteps; ++k) {
    for (int r = 0; r < R; ++r) {
      const double bd = b[r * job.bRow];
      const VD bv = Broadcast(&bd);
      for (int d = 0; d < D; ++d) acc[r][d] = ExactStep(bv, Widen(x + d * L), acc[r][d]);
    }
    b += job.bStep;
    x += job.vStep;
  }
  for (int r = 0; r < R; ++r)
    for (int d = 0; d < D; ++d) Narrow(acc[r][d], a + r * job.accRow + d * L);
}

template <int R, int CV>
void NarrowFloatBlock(const FloatChainJob& job, int r0, int c0) {
  if (!NarrowFloatBlockRun<R, CV>(job, r0, c0)) NarrowFloatBlockExact<R, CV>(job, r0, c0);
}

template <int CV>
void NarrowFloatRows(const FloatChainJob& job, int r0, int r1, int c0) {
  RowBlocks<4>(r0, r1, [&](auto rows, int r) { NarrowFloatBlock<decltype(rows)::value, CV>(job, r, c0); });
}

void NarrowFloatChainsRun(const FloatChainJob& job, int r0, int r1, int c0, int c1) {
  int c = c0;
  for (; c + 2 * LS <= c1; c += 2 * LS) NarrowFloatRows<2>(job, r0, r1, c);
  if (c < c1) NarrowFloatRows<1>(job, r0, r1, c);
}

}  // namespace BPNET_TARGET

}  // namespace bpnet::detail
