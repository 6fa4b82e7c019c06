// The SVG text that bpnet-plot's pictures share: text made safe for XML,
// and the steps and labels of round ticks.

#include <cmath>
#include <cstdio>
#include <string>

#include "plot/plot.h"

namespace bpnet::plot {

// Text for XML: well-formed UTF-8 whatever the bytes. The markup characters
// become references; a byte that does not begin a valid UTF-8 sequence, and
// a character XML does not allow (control characters, surrogates, U+FFFE,
// U+FFFF), become U+FFFD.
std::string XmlEscaped(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += (c < 0x20 && c != '\t') || c == 0x7F ? kReplacement : std::string(1, static_cast<char>(c));
      }
      ++p;
      continue;
    }
    // The sequence's length and its least code point (shorter forms of a
    // code point are not valid).
    const int length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t code = length ? c & (0x7F >> length) : 0;
    int k = 1;
    for (; length && k < length && p + k < end && (p[k] & 0xC0) == 0x80; ++k) code = (code << 6) | (p[k] & 0x3F);
    const bool valid = length && k == length && code >= least[length] && code <= 0x10FFFF &&
                       !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
    if (valid) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
      p += length;
    } else {
      out += kReplacement;
      p += k > 1 ? k : 1;  // a cut sequence counts once
    }
  }
  return out;
}

// A round tick step (1, 2 or 5 times a power of ten) giving about `count` ticks.
double TickStep(double span, int count) {
  double raw = span / count;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double fraction = raw / magnitude;
  double nice = fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10;
  return nice * magnitude;
}

std::string TickLabel(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

}  // namespace bpnet::plot
