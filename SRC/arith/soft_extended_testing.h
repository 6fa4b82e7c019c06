// For tests: a soft extended value rounded to double, to compare it with
// other forms and with MPFR.
#pragma once

#include "arith/soft_extended.h"

namespace bpnet::detail {

double SoftToDouble(SoftExtended a);

}  // namespace bpnet::detail
