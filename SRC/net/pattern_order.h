// The order of the patterns in an iteration of shuffled per-pattern training
// (--order=shuffle:SEED), the same on every platform and for every way of
// splitting a training into calls: it depends on the seed and the
// iteration's number alone.
//
// The order of iteration q is a Fisher-Yates shuffle of 0, 1, ..., n - 1:
// for i = n - 1 down to 1, swap the entries at i and at a j drawn uniformly
// from 0 to i. The draws come from the SplitMix64 generator started at the
// state seed * 2^32 + q: each draw adds 0x9E3779B97F4A7C15 to the state
// (modulo 2^64) and mixes it,
//   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9,
//   z = (z ^ (z >> 27)) * 0x94D049BB133111EB,
//   z ^ (z >> 31);
// j is z modulo i + 1, after draws below 2^64 modulo (i + 1) are thrown away
// so that every j is equally likely.
#pragma once

#include <cstdint>

namespace bpnet::detail {

// Writes the order of iteration q (q >= 0) of n patterns into order[0..n-1].
void ShuffledOrder(uint32_t seed, int q, int* order, int n);

}  // namespace bpnet::detail
