// How bpnet-check words what it finds: words of a file as they can be
// shown on one line, counts with their nouns, reals as bpnet shows them,
// places in a file and the words that stop its numbers.

#include <cstdio>

#include "check/check.h"

namespace bpnet::check {

std::string Shown(const std::string& word) {
  std::string shown;
  for (unsigned char c : word.substr(0, kWordShown - 1)) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  if (word.size() >= kWordShown) shown += "...";
  return shown;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A real as bpnet's messages and files show one ("%g").
std::string Real(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string GigabytesShown(double gigabytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", gigabytes);
  return text;
}

std::string Network(const RunRecord& run) {
  return std::to_string(run.nInputNodes) + "-" + std::to_string(run.nHiddenNodes) + "-" +
         std::to_string(run.nOutputNodes) + " network";
}

std::string FileLine(const std::string& name, size_t line) {
  return name + " line " + std::to_string(line);
}

std::string StopWord(const NumbersEnd& end) {
  std::string text = Quoted(Shown(end.word)) + " is no number";
  const char c = end.word.empty() ? '\0' : end.word[0];
  if (c == 'I' || c == 'N' || c == 'i' || c == 'n') text += " (bpnet reads +INF, -INF, +NAN, -NAN)";
  if (c == ',' || c == ';') {
    text += " (numbers are separated by blanks or line ends, and a decimal point is a \".\")";
  }
  return text;
}

}  // namespace bpnet::check
