// How much memory the program may ask for.
#pragma once

#include <cstddef>

namespace bpnet::detail {

// Bytes of memory the process can have in use at once: the least of the
// machine's physical memory, the memory limit of the process's cgroup
// (memory.max, or memory.limit_in_bytes of the older hierarchy, also of the
// cgroups above it), and the address-space and data-size limits
// (RLIMIT_AS, RLIMIT_DATA); SIZE_MAX when none can be told. Requests beyond
// it are refused up front, because the system grants large blocks lazily and
// would end the program later, when their pages are touched. Worked out
// once, at the first call.
size_t MemoryLimit();

}  // namespace bpnet::detail
