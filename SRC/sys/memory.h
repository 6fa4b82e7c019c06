// How much memory the program may ask for.
#pragma once

#include <cstddef>

// Bytes of memory the process can have in use at once: the machine's
// physical memory (SIZE_MAX when it can't be told). Requests beyond it are
// refused up front, because the system grants large blocks lazily and would
// end the program later, when their pages are touched.
size_t MemoryLimit();
