/*
 * Builds a repeatable permutation of pattern indexes: ShuffledOrder seeds a local generator, so
 * calls share no state and threads can't disturb each other's order.
 */
#include "net/pattern_order.h"

namespace bpnet::detail {

namespace {

struct SplitMix64 {
  uint64_t state;
  uint64_t Next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in 0 .. bound - 1 (bound >= 1).
  uint64_t Below(uint64_t bound) {
    // For bound 3 this is 1: only the draw 0 is rejected, and the 2^64 - 1 values left divide
    // evenly by 3.
    const uint64_t rejected = (0 - bound) % bound;  // 2^64 mod bound
    uint64_t z;
    do z = Next();
    while (z < rejected);
    return z % bound;
  }
};

}  // namespace

void ShuffledOrder(uint32_t seed, int q, int* order, int n) {
  for (int k = 0; k < n; ++k) order[k] = k;
  SplitMix64 draws{(static_cast<uint64_t>(seed) << 32) | static_cast<uint32_t>(q)};
  for (int i = n - 1; i > 0; --i) {
    const int j = static_cast<int>(draws.Below(static_cast<uint64_t>(i) + 1));
    const int t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
}

}  // namespace bpnet::detail
