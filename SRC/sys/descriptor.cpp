// The POSIX forms of descriptor.h (the Windows ones: descriptor_windows.cpp).
#include "sys/descriptor.h"

#include <errno.h>
#include <unistd.h>

namespace bpnet::detail {

size_t DescriptorWritePart(int fd, const char* data, size_t size) {
  for (;;) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

bool DescriptorCutTo(int fd, long size) { return ftruncate(fd, size) == 0; }

}  // namespace bpnet::detail
