// Per-pattern training (--update=pattern): the patterns are presented one at
// a time, and after each one's forward pass and error terms every weight is
// changed from that pattern's terms alone:
//
//   dw = eta * (error term * input) + alpha * (the weight's last change),
//   the weight grows by dw, and dw is remembered,
//
// the output layer first, then the hidden layer (whose error terms the
// forward pass computed with the output weights of before this change), each
// unit's bias weight before its other weights in ascending order. The
// arithmetic is the batch update's with a sum over one pattern, so with a
// single pattern both give the same bits.
#pragma once

#include "net/arrays.h"
#include "net/reference.h"

namespace bpnet::detail {

// Every weight changed once from the error terms of pattern p (as
// ForwardPass(net, p) left them). False when a weight is no longer a finite
// number.
bool PatternUpdate(Network& net, int p, float eta, float alpha);

// One iteration: every pattern in turn, in the given order (nPatterns
// indexes; null: the file's order), through ForwardPass and PatternUpdate.
// out1, out2, delta1 and delta2 keep each pattern's values as its forward
// pass computed them. A weight that is no longer finite ends the iteration
// after that pattern's update.
IterationOutcome PatternIteration(Network& net, const int* order, float eta, float alpha);

}  // namespace bpnet::detail
