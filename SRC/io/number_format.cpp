/*
 * Turns numbers into the text of the output files, each function appending to a string its caller
 * owns. AppendFormat hands the work to printf, while AppendWhole and AppendFixed6 build their
 * digits from right to left in a small local buffer and append them in one go. AppendFixed6 works
 * in integers and falls back on AppendFormat for large or non-finite values. AppendWeightG takes
 * rounded digits from one printf conversion and lays them out itself.
 */
#include "io/number_format.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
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
  // The first pass gave the full length, so the second has room for everything plus the
  // terminating zero, which the resize then drops.
  std::string big(length + 1, '\0');
  // The first vsnprintf used up args, so the list has to be started again.
  va_start(args, format);
  std::vsnprintf(&big[0], big.size(), format, args);
  va_end(args);
  big.resize(length);
  out += big;
}

void AppendWhole(std::string& out, int value) {
  // Room for a sign and the ten digits of the longest int.
  char digits[12];
  int at = sizeof digits;
  // (In unsigned arithmetic, so that the most negative int has its digits.)
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--at] = '-';
  out.append(digits + at, sizeof digits - at);
}

void AppendFixed6(std::string& out, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 31) != 0;
  const int field = static_cast<int>((bits >> 23) & 0xff);
  // Values of 2^33 and more (and infinities, NaN) are left to printf.
  if (field >= 127 + 33) {
    AppendFormat(out, "%f", static_cast<double>(value));
    return;
  }
  // |value| = m * 2^e exactly; n = |value| * 10^6 rounded, ties to even.
  const uint64_t m = field == 0 ? (bits & 0x7fffff) : ((bits & 0x7fffff) | 0x800000);
  // For 1.5 the field is 127, m is 12582912 and e is -23; scaled >> 23 is then 1500000, written as
  // 1.500000.
  const int e = (field == 0 ? 1 : field) - 150;
  const uint64_t scaled = m * 1000000;  // below 2^44
  uint64_t n;
  if (e >= 0) {
    // The field is below 160 here, so e is at most 9 and the shift stays within 64 bits.
    n = scaled << e;
  } else if (-e >= 45) {
    n = 0;  // below half a millionth
  } else {
    const int s = -e;
    n = scaled >> s;
    // A tie: 0.0078125 scales to 7812.5, so rest equals half, and the even 7812 stays, giving
    // 0.007812.
    const uint64_t rest = scaled & ((uint64_t{1} << s) - 1), half = uint64_t{1} << (s - 1);
    if (rest > half || (rest == half && (n & 1))) ++n;
  }
  char text[32];
  int at = sizeof text;
  uint64_t fraction = n % 1000000, whole = n / 1000000;
  for (int k = 0; k < 6; ++k, fraction /= 10) text[--at] = static_cast<char>('0' + fraction % 10);
  text[--at] = '.';
  do {
    text[--at] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  // The sign comes from the float's sign bit, so a negative value that rounds to nothing still
  // gives -0.000000.
  if (negative) text[--at] = '-';
  out.append(text + at, sizeof text - at);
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
  // The text has a fixed layout: 1234567 gives 1.23457e+06, with the point at p[1], five digits
  // from p[2] and the signed exponent from p[8].
  char digits[6];
  digits[0] = p[0];
  std::memcpy(digits + 1, p + 2, 5);
  int exponent = std::atoi(p + 8);

  int significant = 6;  // digits left once trailing zeros are dropped
  while (significant > 1 && digits[significant - 1] == '0') --significant;

  if (exponent >= -4 && exponent <= 6) {
    if (exponent < 0) {
      out += "0.";
      // For 0.0012 the exponent is -3, so two zeros go between the point and the digits 12.
      out.append(-exponent - 1, '0');
      out.append(digits, significant);
    } else if (exponent == 6) {
      out.append(digits, 6);  // all six digits, then one more place
      out += '0';
    } else {
      int integerDigits = exponent + 1;
      // 1200 keeps the digits 12 and needs two zeros back; 123.5 keeps 1235 and is split after the
      // third digit.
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
