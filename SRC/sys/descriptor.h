// Writes through an open file's descriptor that a signal handler may make
// (async-signal-safe): the ends after a signal write the held log lines
// with them (console_held.cpp).
#pragma once

#include <cstddef>

namespace bpnet::detail {

// One write of some of `size` bytes (made again when a signal broke in):
// how many were written, 0 when the write failed.
size_t DescriptorWritePart(int fd, const char* data, size_t size);
// Moves the file's end back to `size` bytes; false where it can't be.
bool DescriptorCutTo(int fd, long size);

}  // namespace bpnet::detail
