// 2^e built from its bits, for the exponentials' scaling steps.
#pragma once

#include <cstdint>
#include <cstring>

#include "sys/level_namespace.h"

namespace bpnet::detail {
inline namespace BPNET_LEVEL_NAMESPACE {

// The bits of the double 2^e for -1022 <= e <= 1023. U is uint64_t or a
// vector of them. Only the low bits of e + 1023 survive the shift, so e may
// also be the bits of the double k + 0x1.8p52, which hold the integer k in
// its low bits (the rounding step of an exponential).
template <typename U>
inline U PowerOfTwoBits(U e) {
  return (e + 1023) << 52;
}

inline double PowerOfTwo(int e) {
  const uint64_t bits = PowerOfTwoBits(static_cast<uint64_t>(static_cast<int64_t>(e)));
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace BPNET_LEVEL_NAMESPACE
}  // namespace bpnet::detail
