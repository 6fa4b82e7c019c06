#include "io/scan.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace bpnet::detail {

namespace {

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

// The characters of a chunk one at a time: the current character, or kEnd
// once the input has none left; Next() moves on. Reading the next chunk of
// a file happens here, when the current one is used up.
constexpr int kEnd = -1;

bool NextChunk(TextInput& input);

struct Cursor {
  TextInput& input;
  const char* p;
  const char* e;
  explicit Cursor(TextInput& in) : input(in), p(in.text.data() + in.pos), e(in.text.data() + in.end) {}
  ~Cursor() { input.pos = static_cast<size_t>(p - input.text.data()); }
  int Peek() {
    if (p == e) {
      input.pos = input.end;
      const bool more = NextChunk(input);
      p = input.text.data() + input.pos;
      e = input.text.data() + input.end;
      if (!more) return kEnd;
    }
    return static_cast<unsigned char>(*p);
  }
  void Next() { ++p; }
};

bool IsSpaceChar(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigitChar(int c) { return c >= '0' && c <= '9'; }

// Text-mode filtering of n raw bytes in place; returns the bytes kept and
// sets ctrlZ when the text ends in them.
size_t FilterBytes(char* data, size_t n, bool& ctrlZ) {
  const void* z = std::memchr(data, '\x1a', n);
  ctrlZ = z != nullptr;
  if (z) n = static_cast<size_t>(static_cast<const char*>(z) - data);
  // Drop CRs, moving the text between them down; most files have none.
  char* cr = static_cast<char*>(std::memchr(data, '\r', n));
  if (!cr) return n;
  size_t kept = static_cast<size_t>(cr - data), from = kept + 1;
  while (from < n) {
    const char* next = static_cast<const char*>(std::memchr(data + from, '\r', n - from));
    const size_t stop = next ? static_cast<size_t>(next - data) : n;
    std::memmove(data + kept, data + from, stop - from);
    kept += stop - from;
    from = stop + 1;
  }
  return kept;
}

void CloseFile(TextInput& input) {
  if (input.file) std::fclose(input.file);
  input.file = nullptr;
}

// Reads the next chunk of the file into text; false at the end of the file
// (a Ctrl-Z, or a read that failed, ends it too).
bool NextChunk(TextInput& input) {
  if (!input.file) return false;  // the end, or a string scanned to its end
  if (input.countsLines) {
    const char* text = input.text.data();
    input.linesBefore += static_cast<size_t>(
        std::count(text + input.linesCountedTo, text + input.end, '\n'));
    input.linesCountedTo = 0;
  }
  input.pos = input.end = 0;
  while (input.file) {
    const size_t got = std::fread(&input.text[0], 1, input.text.size(), input.file);
    if (got == 0) {
      input.readFailed = std::ferror(input.file) != 0;
      CloseFile(input);
      return false;
    }
    bool ctrlZ = false;
    input.end = FilterBytes(&input.text[0], got, ctrlZ);
    if (ctrlZ) CloseFile(input);
    if (input.end > 0) return true;
  }
  return false;
}

}  // namespace

TextInput::TextInput(TextInput&& other) noexcept
    : text(std::move(other.text)), pos(other.pos), end(other.end), file(other.file),
      readFailed(other.readFailed), countsLines(other.countsLines),
      linesBefore(other.linesBefore), linesCountedTo(other.linesCountedTo) {
  other.file = nullptr;
  other.pos = other.end = 0;
}

TextInput& TextInput::operator=(TextInput&& other) noexcept {
  if (this != &other) {
    CloseFile(*this);
    text = std::move(other.text);
    pos = other.pos;
    end = other.end;
    file = other.file;
    readFailed = other.readFailed;
    countsLines = other.countsLines;
    linesBefore = other.linesBefore;
    linesCountedTo = other.linesCountedTo;
    other.file = nullptr;
    other.pos = other.end = 0;
  }
  return *this;
}

TextInput::~TextInput() { CloseFile(*this); }

void TextModeFilter(std::string& bytes) {
  if (bytes.empty()) return;
  bool ctrlZ = false;
  bytes.resize(FilterBytes(&bytes[0], bytes.size(), ctrlZ));
}

bool TextInputOpen(const std::string& fileName, TextInput& input) {
  std::FILE* file = std::fopen(fileName.c_str(), "rb");
  if (!file) return false;
  // The chunks are read straight into text, without a second buffer.
  std::setvbuf(file, nullptr, _IONBF, 0);
  input = TextInput();
  input.file = file;
  input.text.resize(kTextChunk);
  // The first chunk now, so that what can't be read at all (a folder) fails here.
  NextChunk(input);
  return !input.readFailed;
}

bool TextInputReadFailed(const TextInput& input) { return input.readFailed; }

void TextInputCountLines(TextInput& input) {
  input.countsLines = true;
  input.linesBefore = 0;
  input.linesCountedTo = 0;
}

size_t TextInputLine(TextInput& input) {
  const char* text = input.text.data();
  input.linesBefore += static_cast<size_t>(
      std::count(text + input.linesCountedTo, text + input.pos, '\n'));
  input.linesCountedTo = input.pos;
  return input.linesBefore + 1;
}

int TextInputPeek(TextInput& input) {
  Cursor in(input);
  return in.Peek();
}

TextInput TextInputFromString(const std::string& text) {
  TextInput input;
  input.text = text;
  input.end = text.size();
  return input;
}

void ScanSkipSpace(TextInput& input) {
  Cursor in(input);
  while (IsSpaceChar(in.Peek())) in.Next();
}

int16_t LowBits16(int32_t gathered) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(gathered) & 0xFFFF));
}

bool ScanInt(TextInput& input, int16_t& value) {
  int32_t gathered;
  if (!ScanInt32(input, gathered)) return false;
  value = LowBits16(gathered);
  return true;
}

bool ScanInt32(TextInput& input, int32_t& value) {
  Cursor in(input);
  int c;
  while (IsSpaceChar(c = in.Peek())) in.Next();
  if (c == kEnd) return false;
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    in.Next();  // a lone sign stays consumed
    c = in.Peek();
  }
  if (!IsDigitChar(c)) return false;
  // Gather the magnitude, stopping at the 32-bit limit of its sign.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  while (IsDigitChar(c)) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) magnitude = limit;
    in.Next();
    c = in.Peek();
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

bool ScanReal(TextInput& input, float& value) {
  Cursor in(input);
  int c;
  while (IsSpaceChar(c = in.Peek())) in.Next();
  if (c == kEnd) return false;

  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    in.Next();
    c = in.Peek();
    // The words +INF, -INF, +NAN and -NAN: sign required, upper case.
    if (c == 'I' || c == 'N') {
      const char* word = c == 'I' ? "INF" : "NAN";
      int matched = 0;
      while (matched < 3 && in.Peek() == word[matched]) {
        in.Next();
        ++matched;
      }
      if (matched < 3) return false;
      float special = word[0] == 'I' ? std::numeric_limits<float>::infinity()
                                     : std::numeric_limits<float>::quiet_NaN();
      value = negative ? -special : special;
      return true;
    }
  }

  // The digits before and after the point as one run: leading zeros are
  // skipped, the next 18 make the mantissa and later ones are dropped; the
  // point's place relative to the last digit taken makes the power of ten.
  uint64_t mantissa = 0;
  int64_t nInt = 0, nDigits = 0, leadingZeros = 0;
  int taken = 0;
  auto digit = [&](int d) {
    if (taken == 0 && d == 0) {
      ++leadingZeros;
    } else if (taken < 18) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(d);
      ++taken;
    }
    ++nDigits;
  };
  while (IsDigitChar(c)) {
    digit(c - '0');
    in.Next();
    c = in.Peek();
  }
  nInt = nDigits;
  if (c == '.') {
    in.Next();
    c = in.Peek();
    while (IsDigitChar(c)) {
      digit(c - '0');
      in.Next();
      c = in.Peek();
    }
  }
  if (nDigits == 0) return false;  // sign and point stay consumed; the failing character does not
  int64_t exponent10 = nInt - (leadingZeros + taken);

  if (c == 'e' || c == 'E') {
    in.Next();
    c = in.Peek();
    bool exponentNegative = false;
    if (c == '+' || c == '-') {
      exponentNegative = c == '-';
      in.Next();
      c = in.Peek();
    }
    long exponent = 0;
    while (IsDigitChar(c)) {
      if (exponent < 100000) exponent = exponent * 10 + (c - '0');
      in.Next();
      c = in.Peek();
    }
    exponent10 += exponentNegative ? -exponent : exponent;
  }
  // Far outside float's range the value is 0 or infinity whatever the exponent.
  exponent10 = std::max<int64_t>(-1000000, std::min<int64_t>(1000000, exponent10));
  value = DecimalToFloat(mantissa, static_cast<long>(exponent10), negative);
  return true;
}

std::string ScanWordStart(TextInput& input, size_t most) {
  Cursor in(input);
  int c;
  while (IsSpaceChar(c = in.Peek())) in.Next();
  std::string word;
  while (word.size() < most && c != kEnd && !IsSpaceChar(c)) {
    word.push_back(static_cast<char>(c));
    in.Next();
    c = in.Peek();
  }
  return word;
}

bool ScanName(TextInput& input, std::string& value) {
  Cursor in(input);
  int c;
  while (IsSpaceChar(c = in.Peek())) in.Next();
  if (c == kEnd) return false;
  value.clear();
  bool kept = true;  // still inside the part of the token that is kept
  while (c != kEnd && !IsSpaceChar(c)) {
    if (c == 0 || value.size() == kNameKept) kept = false;
    if (kept) value.push_back(static_cast<char>(c));
    in.Next();
    c = in.Peek();
  }
  return true;
}

}  // namespace bpnet::detail
