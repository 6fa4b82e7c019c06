// A pack's plan sized for the levels' bodies, with the build's own flags
// (many_lanes.h says why).
#include "fast/many_lanes.h"

namespace bpnet::detail {

void LanePlanZeros(std::vector<unsigned char>& plan, size_t bytes) { plan.assign(bytes, 0); }

}  // namespace bpnet::detail
