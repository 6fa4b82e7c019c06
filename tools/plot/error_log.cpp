// bpnet-plot's error logs: each read line by line into the points of its
// curve (a huge log thinned as it is read), its closing line and what its
// axes need, with a clear message for a line that is no report.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/fail.h"
#include "plot/plot.h"

using namespace bpnet::detail;

namespace bpnet::plot {

namespace {

// An error that a curve can show: bpnet logs reals of single precision, at
// or above 0.
bool Drawable(double error) { return std::isfinite(error) && error >= 0 && error <= FLT_MAX; }

// A number as a log may hold it: digits with an optional point and
// exponent, or an infinity or NaN word, with an optional sign.
bool LooksLikeNumber(const char* text, const char* end) {
  if (text < end && (*text == '+' || *text == '-')) ++text;
  std::string word(text, end);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  const char* p = text;
  bool digits = false;
  while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
  }
  if (!digits) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  return p == end;
}

// "ITERATION  ERROR" with optional trailing blanks; false if the line is
// not that. `errorText` gets the error as written.
bool ParseLogLine(const std::string& line, LogPoint& point, std::string& errorText) {
  const char* text = line.c_str();
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  point.iteration = std::strtol(text, &end, 10);
  if (errno != 0 || (*end != ' ' && *end != '\t')) return false;
  while (*end == ' ' || *end == '\t') ++end;
  const char* number = end;
  while (*end && *end != ' ' && *end != '\t') ++end;
  if (!LooksLikeNumber(number, end)) return false;
  errorText.assign(number, static_cast<size_t>(end - number));
  point.error = std::strtod(errorText.c_str(), nullptr);
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0' && end == line.c_str() + line.size();
}

// A closing line that names the margin which ended the training: the margin
// (as written) is taken off the line; empty when the line names none.
std::string TakeMargin(std::string& line) {
  static const std::string kWord = "  margin ";
  const size_t at = line.find(kWord);
  if (at == std::string::npos) return std::string();
  const std::string margin = line.substr(at + kWord.size());
  if (!LooksLikeNumber(margin.c_str(), margin.c_str() + margin.size())) return std::string();
  line.resize(at);
  return margin;
}

// No log line is longer than this; a longer one (an endless stream with no
// line end, say) is not a log, and reading it stops here.
constexpr size_t kLongestLine = 4096;

// Reads one line (without its line end, CR LF taken as one); false at the
// end of the file. A line longer than kLongestLine comes back cut there
// (which no log line parses).
bool ReadLine(std::FILE* fp, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(fp)) != EOF && c != '\n') {
    if (line.size() <= kLongestLine) line += static_cast<char>(c);
    else break;
  }
  if (c == EOF && line.empty()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void Widen(ErrorLogData& log, const LogPoint& point) {
  log.maxIteration = std::max(log.maxIteration, point.iteration);
  log.maxError = std::max(log.maxError, point.error);
  if (point.error > 0 && (log.minPositive == 0 || point.error < log.minPositive)) log.minPositive = point.error;
}

}  // namespace

std::string Shorten(const std::string& line) {
  return line.size() > 40 ? line.substr(0, 40) + "..." : line;
}

// Reads a log line by line, keeping only what the picture needs, so a log
// of any size costs the same memory.
void ReadErrorLog(const std::string& name, ErrorLogData& log) {
  std::FILE* fp = std::fopen(name.c_str(), "rb");
  if (!fp) FailWith(2, "%s: can't open file %s\n", progname, name.c_str());
  log.name = name;
  std::string line, errorText;
  size_t number = 0;
  bool closed = false, any = false;
  auto fail = [&](const char* format, auto... values) {
    std::fclose(fp);
    FailWith(2, format, progname, name.c_str(), values...);
  };
  while (ReadLine(fp, line)) {
    any = true;
    ++number;
    if (closed) fail("%s: %s:%zu: text after the closing line\n", number);
    LogPoint point;
    if (line.empty()) {
      // The empty line: the closing line comes next, and then the end.
      ++number;
      if (!ReadLine(fp, line)) {
        fail("%s: %s:%zu: no closing line (an empty line, then the final ITERATION ERROR)\n", number);
      }
      log.margin = TakeMargin(line);
      if (!ParseLogLine(line, log.closing, log.closingText)) {
        fail("%s: %s:%zu: not a closing line ITERATION ERROR: '%s'\n", number, Shorten(line).c_str());
      }
      if (log.lastReport >= 0 && log.closing.iteration < log.lastReport) {
        fail("%s: %s:%zu: closing iteration %ld is before the last report %ld\n", number, log.closing.iteration,
             log.lastReport);
      }
      closed = true;
      continue;
    }
    if (!ParseLogLine(line, point, errorText)) {
      fail("%s: %s:%zu: not an error log line ITERATION ERROR: '%s'\n", number, Shorten(line).c_str());
    }
    if (log.lastReport >= 0 && point.iteration <= log.lastReport) {
      fail("%s: %s:%zu: iteration %ld does not follow %ld\n", number, point.iteration, log.lastReport);
    }
    log.lastReport = point.iteration;
    ++log.reportCount;
    if (!Drawable(point.error)) {
      ++log.leftOut;
      continue;
    }
    log.reports.Add(point);
    Widen(log, point);
  }
  const bool readFailed = std::ferror(fp);
  std::fclose(fp);
  if (readFailed) FailWith(2, "%s: can't read file %s\n", progname, name.c_str());
  if (!any) FailWith(2, "%s: %s: empty error log\n", progname, name.c_str());
  if (!closed) {
    FailWith(2, "%s: %s:%zu: no closing line (an empty line, then the final ITERATION ERROR)\n", progname,
             name.c_str(), number + 1);
  }
  log.closingDrawn = Drawable(log.closing.error);
  if (log.closingDrawn) {
    Widen(log, log.closing);
  } else if (log.closing.iteration != log.lastReport) {
    ++log.leftOut;  // (the same value as the last report's is counted there)
  }
}

// The curve of a log: its reports, then the closing point unless a report
// already stands at that iteration (a run stopped by the error threshold).
std::vector<LogPoint> CurvePoints(const ErrorLogData& log) {
  std::vector<LogPoint> points = log.reports.Points();
  if (log.closingDrawn && log.closing.iteration != log.lastReport) points.push_back(log.closing);
  return points;
}

}  // namespace bpnet::plot
