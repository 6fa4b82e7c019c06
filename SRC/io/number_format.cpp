#include "io/number_format.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bpnet::detail {

void AppendFormat(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof buffer) {
    out.append(buffer, length);
    return;
  }
  std::string big(length + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&big[0], big.size(), format, args);
  va_end(args);
  big.resize(length);
  out += big;
}

void AppendWeightG(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += std::isnan(value) ? (std::signbit(value) ? "-nan" : "nan")
                             : (value < 0 ? "-inf" : "inf");
    return;
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  // One correctly rounded conversion gives the six digits and the exponent;
  // every form below is laid out from them.
  char scientific[32];
  std::snprintf(scientific, sizeof scientific, "%.5e", value);
  const char* p = scientific;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[6];
  digits[0] = p[0];
  std::memcpy(digits + 1, p + 2, 5);
  int exponent = std::atoi(p + 8);

  int significant = 6;  // digits left once trailing zeros are dropped
  while (significant > 1 && digits[significant - 1] == '0') --significant;

  if (exponent >= -4 && exponent <= 6) {
    if (exponent < 0) {
      out += "0.";
      out.append(-exponent - 1, '0');
      out.append(digits, significant);
    } else if (exponent == 6) {
      out.append(digits, 6);  // all six digits, then one more place
      out += '0';
    } else {
      int integerDigits = exponent + 1;
      if (significant <= integerDigits) {
        out.append(digits, significant);
        out.append(integerDigits - significant, '0');
      } else {
        out.append(digits, integerDigits);
        out += '.';
        out.append(digits + integerDigits, significant - integerDigits);
      }
    }
  } else {
    out += digits[0];
    if (significant > 1) {
      out += '.';
      out.append(digits + 1, significant - 1);
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += tail;
  }
}

}  // namespace bpnet::detail
