// The Windows forms of descriptor.h (the POSIX ones: descriptor.cpp).
#include "sys/descriptor.h"

#include <io.h>

namespace bpnet::detail {

// _write takes an unsigned count: a gigabyte at a time.
size_t DescriptorWritePart(int fd, const char* data, size_t size) {
  const unsigned piece = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
  const int n = _write(fd, data, piece);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool DescriptorCutTo(int fd, long size) { return _chsize(fd, size) == 0; }

}  // namespace bpnet::detail
