#include "sys/memory.h"

#include <unistd.h>

#include <cstdint>

size_t MemoryLimit() {
  static const size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return (pages > 0 && pageSize > 0) ? static_cast<size_t>(pages) * static_cast<size_t>(pageSize)
                                       : SIZE_MAX;
  }();
  return limit;
}
