// The unit functions' batch kernels with eight doubles per vector, built with
// AVX-512F (which brings AVX2 and FMA) and with contraction of a * b + c
// into one instruction: only the estimates are computed here, and their
// check makes the bits independent of it.
#define BPNET_TARGET isa_avx512
#include "fast/simd_avx512.h"

namespace bpnet::detail {
namespace BPNET_TARGET {
namespace {

// 2^(j/16) for j = 0..15, each the double nearest.
alignas(64) constexpr double kExp2Sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0,
};

// The table's entry for the low 4 bits of each lane, from two registers.
inline VD ExpTable16(VU index) {
  return (VD)_mm512_permutex2var_pd(_mm512_load_pd(kExp2Sixteenths), (__m512i)index,
                                    _mm512_load_pd(kExp2Sixteenths + 8));
}

}  // namespace
}  // namespace BPNET_TARGET
}  // namespace bpnet::detail

#define BPNET_UNITS_EXP_TABLE 1
#include "fast/units_batch-inl.h"
