// The margin stopping rule (--stop-margin=M): every output of every pattern
// within M of its target.
#pragma once

#include "net/arrays.h"

namespace bpnet::detail {

// True when, for every pattern in use and every output unit, the difference
// target - output (out2 as the forward pass stored it), rounded to a float as
// the error measure rounds it, is less than margin in magnitude. An output
// exactly margin away is not within it.
bool OutputsWithinMargin(const Network& net, float margin);

}  // namespace bpnet::detail
