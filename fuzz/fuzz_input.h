// Shared by the fuzz targets: the input as a file's text, and a small
// network whose counts come from the text's first three integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/arrays.h"
#include "io/scan.h"

// The bytes as TextInputOpen would give them: text-mode filtered.
inline bpnet::detail::TextInput FuzzTextInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bpnet::detail::TextModeFilter(bytes);
  return bpnet::detail::TextInputFromString(bytes);
}

// A count of 1 to limit from whatever the header held.
inline bpnet::detail::Count FuzzCount(bpnet::detail::Count raw, int limit) {
  return static_cast<bpnet::detail::Count>(std::abs(raw) % limit + 1);
}

// Fails the run for the fuzzer with a message.
#define FUZZ_CHECK(condition)                                         \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "fuzz check failed: %s\n", #condition);    \
      std::abort();                                                   \
    }                                                                 \
  } while (0)
