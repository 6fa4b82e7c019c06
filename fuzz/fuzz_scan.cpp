// The token reader on any bytes: every conversion in any order must stay
// inside the text, move forward, and agree with the number rules.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fuzz_input.h"

using namespace bpnet::detail;

namespace {

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A real that was read from plain digits (no INF/NAN word) with at most 18
// significant digits must be the nearest float to its text.
void CheckRealValue(const std::string& token, float value) {
  if (token.find_first_of("IN") != std::string::npos) return;
  int significant = 0;
  bool leading = true;
  for (char c : token) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') leading = false;
    if (!leading) ++significant;
  }
  if (significant > 18) return;
  // An exponent letter with no digits behind it counts as exponent 0, the
  // way strtod reads the number in front of it.
  const float expected = std::strtof(token.c_str(), nullptr);
  if (std::memcmp(&expected, &value, sizeof value) != 0) {
    std::fprintf(stderr, "'%s' read as %a, nearest float %a\n", token.c_str(), value, expected);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the order of conversions; the rest is the file.
  unsigned order = data[0];
  TextInput input = FuzzTextInput(data + 1, size - 1);
  const size_t n = input.text.size();
  for (size_t step = 0; step < 4 * n + 8; ++step) {
    const size_t before = input.pos;
    order = order * 1103515245u + 12345u;
    switch ((order >> 16) % 4) {
      case 0: {
        int16_t value = 0x5a5a;
        bool ok = ScanInt(input, value);
        FUZZ_CHECK(ok || value == 0x5a5a);
        break;
      }
      case 1: {
        float value = 42.0f;
        bool ok = ScanReal(input, value);
        if (ok) {
          size_t start = before;
          while (start < input.pos && IsSpaceByte(input.text[start])) ++start;
          CheckRealValue(input.text.substr(start, input.pos - start), value);
        } else {
          FUZZ_CHECK(value == 42.0f);
        }
        break;
      }
      case 2: {
        std::string name = "unset";
        bool ok = ScanName(input, name);
        if (ok) {
          // A name holds no white space and ends at its first NUL byte.
          for (char c : name) FUZZ_CHECK(!IsSpaceByte(c) && c != '\0');
          FUZZ_CHECK(input.pos > before);
        } else {
          FUZZ_CHECK(name == "unset");
        }
        break;
      }
      default:
        ScanSkipSpace(input);
        break;
    }
    FUZZ_CHECK(input.pos >= before && input.pos <= n);
    if (input.pos == n) break;
  }
  return 0;
}
