#include "io/scan.h"

#include <fast_float/fast_float.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The exact form, for the rare values the fast forms below leave open.
float DecimalToFloatSlow(uint64_t mantissa, long exponent10) {
  char buffer[48];
  float magnitude = 0.0f;
  int length = std::snprintf(buffer, sizeof buffer, "%llue%ld",
                             static_cast<unsigned long long>(mantissa), exponent10);
  auto result = std::from_chars(buffer, buffer + length, magnitude);
  if (result.ec == std::errc::result_out_of_range) {
    // Past the largest float or below the smallest subnormal.
    int digits = 0;
    for (uint64_t m = mantissa; m != 0; m /= 10) ++digits;
    magnitude = (exponent10 + digits > 0) ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  return magnitude;
}

// Turns an 18-digit-or-shorter decimal mantissa and a power of ten into the
// nearest float. Values beyond float's range become infinity or zero.
float DecimalToFloat(uint64_t mantissa, long exponent10, bool negative) {
  float magnitude = 0.0f;
  if (mantissa != 0) {
    typedef fast_float::binary_format<float> Format;
    if (mantissa <= Format::max_mantissa_fast_path() && exponent10 >= Format::min_exponent_fast_path() &&
        exponent10 <= Format::max_exponent_fast_path()) {
      // Both exact floats, one rounding (the program runs round-to-nearest).
      magnitude = static_cast<float>(mantissa);
      magnitude = exponent10 < 0 ? magnitude / Format::exact_power_of_ten(-exponent10)
                                 : magnitude * Format::exact_power_of_ten(exponent10);
    } else {
      // Far outside the range the exponent clamps harmlessly to zero or infinity.
      const int64_t q = std::max(-100000L, std::min(100000L, exponent10));
      fast_float::adjusted_mantissa am = fast_float::compute_float<Format>(q, mantissa);
      if (am.power2 >= 0)
        fast_float::to_float(false, am, magnitude);
      else
        magnitude = DecimalToFloatSlow(mantissa, exponent10);
    }
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace

void TextModeFilter(std::string& bytes) {
  const void* ctrlZ = std::memchr(bytes.data(), '\x1a', bytes.size());
  if (ctrlZ) bytes.resize(static_cast<const char*>(ctrlZ) - bytes.data());
  // Drop CRs, moving the text between them down; most files have none.
  char* data = &bytes[0];
  const size_t size = bytes.size();
  char* cr = static_cast<char*>(std::memchr(data, '\r', size));
  if (!cr) return;
  size_t kept = cr - data, from = kept + 1;
  while (from < size) {
    const char* next = static_cast<const char*>(std::memchr(data + from, '\r', size - from));
    const size_t end = next ? static_cast<size_t>(next - data) : size;
    std::memmove(data + kept, data + from, end - from);
    kept += end - from;
    from = end + 1;
  }
  bytes.resize(kept);
}

bool TextInputOpen(const std::string& fileName, TextInput& input) {
  std::FILE* file = std::fopen(fileName.c_str(), "rb");
  if (!file) return false;
  std::string bytes;
  // One read of the whole file where it is a regular file of known size,
  // then whatever follows.
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.resize(static_cast<size_t>(info.st_size));
    bytes.resize(std::fread(&bytes[0], 1, bytes.size(), file));
  }
  char chunk[1 << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return false;
  TextModeFilter(bytes);
  input.text = std::move(bytes);
  input.pos = 0;
  return true;
}

TextInput TextInputFromString(const std::string& text) {
  TextInput input;
  input.text = text;
  return input;
}

void ScanSkipSpace(TextInput& input) {
  const std::string& t = input.text;
  while (input.pos < t.size() && IsSpace(t[input.pos])) ++input.pos;
}

bool ScanInt(TextInput& input, int16_t& value) {
  ScanSkipSpace(input);
  const std::string& t = input.text;
  size_t i = input.pos;
  if (i >= t.size()) return false;
  bool negative = false;
  if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
  if (i >= t.size() || !IsDigit(t[i])) {
    input.pos = i;  // a lone sign stays consumed
    return false;
  }
  // Gather the magnitude, stopping at the 32-bit limit of its sign.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  while (i < t.size() && IsDigit(t[i])) {
    magnitude = magnitude * 10 + (t[i++] - '0');
    if (magnitude > limit) magnitude = limit;
  }
  input.pos = i;
  int64_t gathered = negative ? -magnitude : magnitude;
  value = static_cast<int16_t>(static_cast<uint16_t>(gathered & 0xFFFF));
  return true;
}

bool ScanReal(TextInput& input, float& value) {
  ScanSkipSpace(input);
  const std::string& t = input.text;
  const size_t n = t.size();
  size_t i = input.pos;
  if (i >= n) return false;

  bool negative = false;
  if (t[i] == '+' || t[i] == '-') {
    negative = t[i++] == '-';
    // The words +INF, -INF, +NAN and -NAN: sign required, upper case.
    if (i < n && (t[i] == 'I' || t[i] == 'N')) {
      const char* word = t[i] == 'I' ? "INF" : "NAN";
      int matched = 0;
      while (matched < 3 && i < n && t[i] == word[matched]) {
        ++i;
        ++matched;
      }
      input.pos = i;
      if (matched < 3) return false;
      float special = word[0] == 'I' ? std::numeric_limits<float>::infinity()
                                     : std::numeric_limits<float>::quiet_NaN();
      value = negative ? -special : special;
      return true;
    }
  }

  // The digits before and after the point, found first; then the first 18
  // significant ones (leading zeros skipped) make the mantissa, and the
  // point's place relative to the last digit taken makes the power of ten.
  const size_t intStart = i;
  while (i < n && IsDigit(t[i])) ++i;
  const size_t intEnd = i;
  size_t fracStart = i, fracEnd = i;
  if (i < n && t[i] == '.') {
    fracStart = ++i;
    while (i < n && IsDigit(t[i])) ++i;
    fracEnd = i;
  }
  const size_t nInt = intEnd - intStart, nFrac = fracEnd - fracStart;
  if (nInt + nFrac == 0) {
    input.pos = i;  // sign and point stay consumed; the failing character does not
    return false;
  }
  // Digit k of the run with the point left out.
  auto digitAt = [&](size_t k) { return t[k < nInt ? intStart + k : fracStart + (k - nInt)] - '0'; };
  size_t first = 0;
  while (first < nInt + nFrac && digitAt(first) == 0) ++first;
  const size_t taken = std::min<size_t>(18, nInt + nFrac - first);
  uint64_t mantissa = 0;
  if (first + taken <= nInt || first >= nInt) {
    const char* d = &t[first < nInt ? intStart + first : fracStart + (first - nInt)];
    for (size_t k = 0; k < taken; ++k) mantissa = mantissa * 10 + static_cast<uint64_t>(d[k] - '0');
  } else {
    for (size_t k = first; k < first + taken; ++k) mantissa = mantissa * 10 + digitAt(k);
  }
  long exponent10 = static_cast<long>(nInt) - static_cast<long>(first + taken);

  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool exponentNegative = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) exponentNegative = t[i++] == '-';
    long exponent = 0;
    while (i < n && IsDigit(t[i])) {
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    exponent10 += exponentNegative ? -exponent : exponent;
  }
  input.pos = i;
  value = DecimalToFloat(mantissa, exponent10, negative);
  return true;
}

bool ScanName(TextInput& input, std::string& value) {
  ScanSkipSpace(input);
  const std::string& t = input.text;
  size_t start = input.pos;
  if (start >= t.size()) return false;
  size_t end = start;
  while (end < t.size() && !IsSpace(t[end])) ++end;
  value.assign(t, start, end - start);
  input.pos = end;
  return true;
}
