// Networks and patterns for the tests of the library's calls: the 2-2-1 XOR
// network of examples/xor with its four patterns, and made-up ones of any
// size; training options and a bitwise comparison of float arrays.
#pragma once

#include <cstring>
#include <vector>

#include "bpnet/bpnet.h"

inline bpnet::Network XorNetwork() {
  return bpnet::Network(2, 2, 1, {0.5f, -0.4f, 0.3f, 0.45f, 0.6f, -0.2f, 0.7f, -0.6f, 0.1f});
}

inline bpnet::Patterns XorPatterns() {
  bpnet::Patterns p;
  p.inputs = 2;
  p.outputs = 1;
  p.input = {0, 0, 0, 1, 1, 0, 1, 1};
  p.target = {0, 1, 1, 0};
  p.id = {1, 2, 3, 4};
  return p;
}

inline bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Weights in [-0.5, 0.5] and patterns of any size, made up from their indexes.
inline std::vector<float> MadeUpWeights(int nIn, int nHid, int nOut) {
  std::vector<float> w(bpnet::Network::WeightCount(nIn, nHid, nOut));
  for (size_t k = 0; k < w.size(); ++k) w[k] = static_cast<float>(static_cast<int>(k * 37 % 101) - 50) / 100;
  return w;
}

inline bpnet::Patterns MadeUpPatterns(int count, int nIn, int nOut) {
  bpnet::Patterns p;
  p.inputs = nIn;
  p.outputs = nOut;
  for (int k = 0; k < count * nIn; ++k) p.input.push_back(static_cast<float>(k * 13 % 17) / 16);
  for (int k = 0; k < count * nOut; ++k) p.target.push_back(k * 7 % 3 == 0 ? 1.0f : 0.0f);
  p.id.assign(count, 0.0f);
  return p;
}

// Learning rate 0.5 and momentum 0.9, as examples/xor trains.
inline bpnet::TrainingOptions Options(int iterations, int report = 100, float threshold = 0.04f) {
  bpnet::TrainingOptions o;
  o.iterations = iterations;
  o.rate = 0.5f;
  o.momentum = 0.9f;
  o.report = report;
  o.threshold = threshold;
  return o;
}
