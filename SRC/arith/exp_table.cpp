// The exponential's table of 2^(j/256) (exp_parts.h), in a file of its own
// below the dispatch (exp.cpp) and the copies of each level that read it
// (exp_parts_<level>.cpp).
#include "arith/exp_parts.h"

namespace bpnet::detail {

const double kExpTable[256][2] = {
#include "arith/exp_table.inc"
};

}  // namespace bpnet::detail
