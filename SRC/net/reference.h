// The reference form of a training iteration: the forward pass with its
// error terms, the batch weight update and the error measure, written as the
// original program computes them, one pattern and one unit at a time, with
// the arithmetic of arith/. It defines every bit of every output file; the
// fast form (fast/) must give exactly the same bits.
#pragma once

#include <cstdint>

#include "arith/extended.h"
#include "net/arrays.h"

namespace bpnet::detail {

// One weight's change: dw = eta * gradient + alpha * its last change, the
// weight grows by dw, and dw is remembered. SumOfProducts is the caller's
// form of float(a * b + c * d) (SumOfProductsX here, the exact double form
// in the fast path; the same bits). Returns the new weight.
template <float (*SumOfProducts)(float, float, float, float)>
inline float ApplyChange(float& weight, float& lastChange, float gradient, float eta, float alpha) {
  const float dw = SumOfProducts(eta, gradient, alpha, lastChange);
  weight = AddX(weight, dw);
  lastChange = dw;
  return weight;
}

// Outputs and error terms of every unit for pattern p (weights unchanged).
void ForwardPass(Network& net, int p);

// One batch update of every weight from the error terms of all patterns,
// with learning rate eta and momentum alpha times each weight's last change.
void BatchUpdate(Network& net, float eta, float alpha);

// Squared error summed over outputs, averaged over patterns, from out2.
float ErrorMeasure(const Network& net);

// What an iteration tells the training loop besides the arrays it wrote.
struct IterationOutcome {
  bool weightsFinite = true;  // every weight is finite after the update
  // Exponentials of the forward pass at their overflow limit (one unit of
  // one pattern each): the loop writes one "exp: OVERFLOW error" line for
  // each.
  uint64_t expOverflows = 0;
};

// One iteration in the reference form on the calling thread: ForwardPass
// for every pattern, then BatchUpdate.
IterationOutcome ReferenceIteration(Network& net, float eta, float alpha);

}  // namespace bpnet::detail
