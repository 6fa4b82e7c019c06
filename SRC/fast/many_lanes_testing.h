// For tests: the many-lanes copy a level runs.
#pragma once

#include "fast/many_lanes.h"
#include "sys/cpu.h"

namespace bpnet::detail {

const ManyLanesKernels& ManyLanesAt(SimdLevel level);

}  // namespace bpnet::detail
