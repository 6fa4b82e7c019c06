// bpnet-plot: draws bpnet error logs as learning curves in one SVG file.
//
// An error log holds a line "ITERATION  ERROR" for every report, then an
// empty line and the closing line with the iteration at which training
// ended and the final error (and "  margin M" behind them when bpnet's
// margin rule ended it). Each log becomes one polyline; the closing line's
// point is marked with a circle.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "io/number_format.h"
#include "sys/fail.h"
#include "sys/save_file.h"

namespace {

const char* const kHelp =
    "Usage: bpnet-plot [OPTION]... ERRORLOG...\n"
    "Draw the error logs of bpnet runs as learning curves in one SVG file:\n"
    "iteration on the x axis, error on the y axis, one line per log with a\n"
    "legend, the point of each log's closing line (where training ended) marked.\n"
    "\n"
    "  -l, --log          logarithmic error axis (errors logged as 0.000000 are\n"
    "                     drawn on the bottom edge)\n"
    "  -t, --title TEXT   title above the plot (default: none)\n"
    "  -o, --output FILE  write the SVG to FILE instead of standard output\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Values a curve can't show (infinities, NaN, values below 0 or beyond a\n"
    "single-precision real) are left out, and its legend entry says how many.\n"
    "A log of any length is drawn from at most about 4000 of its points, the\n"
    "first, lowest, highest and last of each sliver of the plot's width.\n"
    "\n"
    "Exit status: 0 on success, 1 if the SVG can't be written or memory runs\n"
    "out, 2 on bad arguments or a log that can't be read, is empty or is not an\n"
    "error log.\n";

// --help and --version: the text on standard output, status 0 (1 if it
// can't be written).
int Show(const char* text) {
  std::fputs(text, stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  FailCantWrite("(standard output)");
}

struct LogPoint {
  long iteration;
  double error;
};

// A huge log is drawn from at most kMostBuckets × 4 points: the iterations
// are cut into kMostBuckets spans of `width` iterations (a power of two,
// doubled as the log goes on, so a span stays under about a pixel and a
// third of the finished plot), and each span keeps its first, lowest,
// highest and last point. The line through those has the same outline, to
// the eye, as the line through every point.
constexpr long long kMostBuckets = 1024;

struct Bucket {
  long long index;          // iteration / width
  LogPoint first, low, high, last;
};

class ThinnedCurve {
 public:
  void Add(const LogPoint& point) {
    while (point.iteration / width_ >= kMostBuckets) Widen();
    const long long index = point.iteration / width_;
    if (buckets_.empty() || buckets_.back().index != index) {
      buckets_.push_back(Bucket{index, point, point, point, point});
      return;
    }
    Bucket& b = buckets_.back();
    if (point.error < b.low.error) b.low = point;
    if (point.error > b.high.error) b.high = point;
    b.last = point;
  }

  // The kept points in iteration order.
  std::vector<LogPoint> Points() const {
    std::vector<LogPoint> points;
    for (const Bucket& b : buckets_) {
      const LogPoint* kept[] = {&b.first, &b.low, &b.high, &b.last};
      std::sort(std::begin(kept), std::end(kept),
                [](const LogPoint* x, const LogPoint* y) { return x->iteration < y->iteration; });
      for (const LogPoint* p : kept) {
        if (points.empty() || points.back().iteration != p->iteration) points.push_back(*p);
      }
    }
    return points;
  }

 private:
  // Twice the span per bucket: each pair of neighbours becomes one.
  void Widen() {
    width_ *= 2;
    std::vector<Bucket> merged;
    for (Bucket b : buckets_) {
      b.index /= 2;
      if (merged.empty() || merged.back().index != b.index) {
        merged.push_back(b);
        continue;
      }
      Bucket& m = merged.back();
      if (b.low.error < m.low.error) m.low = b.low;
      if (b.high.error > m.high.error) m.high = b.high;
      m.last = b.last;
    }
    buckets_.swap(merged);
  }

  long long width_ = 1;
  std::vector<Bucket> buckets_;
};

struct ErrorLogData {
  std::string name;
  ThinnedCurve reports;    // the report lines that can be drawn
  long lastReport = -1;    // the last report line's iteration (-1: none)
  long reportCount = 0;
  LogPoint closing;        // the line after the empty line
  bool closingDrawn = true;
  std::string closingText; // its error as the log has it
  std::string margin;      // the margin of a closing line "ITERATION  ERROR  margin M" (--stop-margin)
  long leftOut = 0;        // values that can't be drawn: not finite, below 0 or beyond a real's range
  // What the axes need, over every point drawn.
  long maxIteration = 0;
  double maxError = 0, minPositive = 0;
};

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

std::string Shorten(const std::string& line) {
  return line.size() > 40 ? line.substr(0, 40) + "..." : line;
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

// Plot geometry in SVG user units.
const double kWidth = 760, kHeight = 480;
const double kLeft = 84, kRight = 24, kTop = 44, kBottom = 60;
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                "#9467bd", "#8c564b", "#e377c2", "#17becf"};
constexpr size_t kColourCount = sizeof kColours / sizeof kColours[0];
// The first kColourCount curves are solid lines; the next ones take the
// colours again with a dash pattern each, so that up to 64 curves all look
// different.
const char* const kDashes[] = {"", "7 3", "2 2", "9 3 2 3", "1 3", "12 4", "5 2 1 2", "3 5"};
constexpr size_t kDashCount = sizeof kDashes / sizeof kDashes[0];

// The line style of curve n: its stroke and, past the solid ones, its dashes.
std::string CurveStyle(size_t n) {
  std::string style = std::string("stroke=\"") + kColours[n % kColourCount] + "\"";
  const char* dashes = kDashes[(n / kColourCount) % kDashCount];
  if (*dashes) style += std::string(" stroke-dasharray=\"") + dashes + "\"";
  return style;
}

struct Axes {
  double xMax;        // iterations from 0 to xMax
  double yLow, yHigh; // errors (linear), or their decimal logarithms (log scale)
  bool logScale;
  double X(double iteration) const {
    return kLeft + (kWidth - kLeft - kRight) * iteration / xMax;
  }
  double Y(double error) const {
    double value = error;
    if (logScale) value = error > 0 ? std::log10(error) : yLow;
    if (value < yLow) value = yLow;
    return kHeight - kBottom - (kHeight - kTop - kBottom) * (value - yLow) / (yHigh - yLow);
  }
};

Axes ChooseAxes(const std::vector<ErrorLogData>& logs, bool logScale) {
  Axes axes;
  axes.logScale = logScale;
  double maxIteration = 0, maxError = 0, minPositive = 0;
  for (const ErrorLogData& log : logs) {
    maxIteration = std::max(maxIteration, double(log.maxIteration));
    maxError = std::max(maxError, log.maxError);
    if (log.minPositive > 0 && (minPositive == 0 || log.minPositive < minPositive)) minPositive = log.minPositive;
  }
  if (maxIteration <= 0) maxIteration = 1;
  double xStep = TickStep(maxIteration, 6);
  axes.xMax = std::ceil(maxIteration / xStep - 1e-9) * xStep;
  if (logScale) {
    if (minPositive == 0) minPositive = maxError = 1e-6;
    axes.yLow = std::floor(std::log10(minPositive) + 1e-9);
    axes.yHigh = std::ceil(std::log10(maxError) - 1e-9);
    if (axes.yHigh <= axes.yLow) axes.yHigh = axes.yLow + 1;
  } else {
    if (maxError <= 0) maxError = 1;
    double yStep = TickStep(maxError, 5);
    axes.yLow = 0;
    axes.yHigh = std::ceil(maxError / yStep - 1e-9) * yStep;
  }
  return axes;
}

void AppendAxes(std::string& svg, const Axes& axes) {
  const double plotLeft = kLeft, plotRight = kWidth - kRight;
  const double plotTop = kTop, plotBottom = kHeight - kBottom;
  svg += "<g class=\"grid\" stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
  std::string ticks, labels;
  // x: iterations
  double xStep = TickStep(axes.xMax, 6);
  for (int k = 0; k * xStep <= axes.xMax * (1 + 1e-9); ++k) {
    double value = k * xStep, x = axes.X(value);
    AppendFormat(svg, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", x, plotTop, x,
           plotBottom);
    AppendFormat(ticks, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", x, plotBottom, x,
           plotBottom + 5);
    AppendFormat(labels, "<text class=\"xtick\" x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">%s</text>\n",
           x, plotBottom + 20, TickLabel(value).c_str());
  }
  // y: errors, or decades of them
  if (axes.logScale) {
    int decades = static_cast<int>(axes.yHigh - axes.yLow);
    int labelEvery = decades > 8 ? (decades + 7) / 8 : 1;
    for (int d = 0; d <= decades; ++d) {
      double value = std::pow(10.0, axes.yLow + d), y = axes.Y(value);
      AppendFormat(svg, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", plotLeft, y,
             plotRight, y);
      AppendFormat(ticks, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", plotLeft - 5, y,
             plotLeft, y);
      if (d % labelEvery == 0) {
        AppendFormat(labels,
               "<text class=\"ytick\" x=\"%.2f\" y=\"%.2f\" dy=\"4\" text-anchor=\"end\">%s</text>\n",
               plotLeft - 8, y, TickLabel(value).c_str());
      }
      for (int m = 2; d < decades && decades <= 6 && m <= 9; ++m) {
        double minor = axes.Y(value * m);
        AppendFormat(ticks, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", plotLeft - 3,
               minor, plotLeft, minor);
      }
    }
  } else {
    double yStep = TickStep(axes.yHigh, 5);
    for (int k = 0; k * yStep <= axes.yHigh * (1 + 1e-9); ++k) {
      double value = k * yStep, y = axes.Y(value);
      AppendFormat(svg, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", plotLeft, y,
             plotRight, y);
      AppendFormat(ticks, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", plotLeft - 5, y,
             plotLeft, y);
      AppendFormat(labels,
             "<text class=\"ytick\" x=\"%.2f\" y=\"%.2f\" dy=\"4\" text-anchor=\"end\">%s</text>\n",
             plotLeft - 8, y, TickLabel(value).c_str());
    }
  }
  svg += "</g>\n";
  svg += "<g class=\"axes\" stroke=\"#333333\" stroke-width=\"1\" fill=\"none\">\n";
  AppendFormat(svg, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"/>\n", plotLeft, plotTop,
         plotRight - plotLeft, plotBottom - plotTop);
  svg += ticks;
  svg += "</g>\n";
  svg += "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#333333\">\n";
  svg += labels;
  AppendFormat(svg, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\" font-size=\"14\">iteration</text>\n",
         (plotLeft + plotRight) / 2, kHeight - 16);
  AppendFormat(svg,
         "<text transform=\"translate(%.2f %.2f) rotate(-90)\" text-anchor=\"middle\" "
         "font-size=\"14\">%s</text>\n",
         20.0, (plotTop + plotBottom) / 2,
         axes.logScale ? "error (log scale)" : "error");
  svg += "</g>\n";
}

// The closing line's error as the legend and the mark show it: as bpnet's
// "%f" writes it, or as the log has it when it can't be drawn.
std::string FinalText(const ErrorLogData& log) {
  if (!log.closingDrawn) return Shorten(log.closingText);
  std::string text;
  AppendFormat(text, "%f", log.closing.error);
  return text;
}

void AppendCurves(std::string& svg, const Axes& axes, const std::vector<ErrorLogData>& logs) {
  for (size_t n = 0; n < logs.size(); ++n) {
    const char* colour = kColours[n % kColourCount];
    std::string points;
    for (const LogPoint& point : CurvePoints(logs[n])) {
      if (!points.empty()) points += ' ';
      AppendFormat(points, "%.2f,%.2f", axes.X(point.iteration), axes.Y(point.error));
    }
    AppendFormat(svg,
           "<polyline class=\"curve\" fill=\"none\" %s stroke-width=\"1.5\" "
           "stroke-linejoin=\"round\" points=\"%s\"/>\n",
           CurveStyle(n).c_str(), points.c_str());
    const LogPoint& closing = logs[n].closing;
    if (!logs[n].closingDrawn) continue;
    AppendFormat(svg,
           "<circle class=\"final\" cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"white\" stroke=\"%s\" "
           "stroke-width=\"2\"><title>%s: training ended at iteration %ld, error %s</title>"
           "</circle>\n",
           axes.X(closing.iteration), axes.Y(closing.error), colour,
           XmlEscaped(logs[n].name).c_str(), closing.iteration, FinalText(logs[n]).c_str());
  }
}

void AppendLegend(std::string& svg, const std::vector<ErrorLogData>& logs) {
  const double lineHeight = 18;
  std::vector<std::string> entries;
  size_t longest = 0;
  for (const ErrorLogData& log : logs) {
    std::string entry = XmlEscaped(log.name);
    AppendFormat(entry, "  (final %s at %ld", XmlEscaped(FinalText(log)).c_str(), log.closing.iteration);
    if (!log.margin.empty()) entry += ", every output within " + XmlEscaped(log.margin);
    if (!log.closingDrawn) entry += ", not drawn";
    if (log.leftOut > 0) {
      AppendFormat(entry, "; %ld value%s not drawn: not finite or out of range", log.leftOut,
                   log.leftOut == 1 ? "" : "s");
    }
    entry += ")";
    longest = std::max(longest, entry.size());
    entries.push_back(entry);
  }
  // Top right inside the plot, where learning curves have fallen away.
  double width = 40 + 6.8 * longest;
  double x = kWidth - kRight - width - 10, y = kTop + 10;
  if (x < kLeft + 10) x = kLeft + 10;
  svg += "<g class=\"legend\" font-family=\"sans-serif\" font-size=\"12\">\n";
  AppendFormat(svg,
         "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"white\" "
         "fill-opacity=\"0.85\" stroke=\"#999999\"/>\n",
         x, y, width, 8 + lineHeight * entries.size());
  for (size_t n = 0; n < entries.size(); ++n) {
    const char* colour = kColours[n % kColourCount];
    double rowY = y + 4 + lineHeight * (n + 0.5);
    AppendFormat(svg,
           "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" %s "
           "stroke-width=\"1.5\"/>\n",
           x + 8, rowY, x + 30, rowY, CurveStyle(n).c_str());
    AppendFormat(svg, "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"3\" fill=\"white\" stroke=\"%s\"/>\n", x + 30,
           rowY, colour);
    AppendFormat(svg, "<text class=\"label\" x=\"%.2f\" y=\"%.2f\" fill=\"#222222\">%s</text>\n", x + 38,
           rowY + 4, entries[n].c_str());
  }
  svg += "</g>\n";
}

std::string Svg(const std::vector<ErrorLogData>& logs, bool logScale, const std::string& title) {
  const Axes axes = ChooseAxes(logs, logScale);
  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  AppendFormat(svg,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
         "viewBox=\"0 0 %g %g\">\n",
         kWidth, kHeight, kWidth, kHeight);
  svg += "<title>" + XmlEscaped(title.empty() ? "learning curve" : title) + "</title>\n";
  AppendFormat(svg, "<rect width=\"%g\" height=\"%g\" fill=\"white\"/>\n", kWidth, kHeight);
  if (!title.empty()) {
    AppendFormat(svg,
           "<text x=\"%.2f\" y=\"26\" text-anchor=\"middle\" font-family=\"sans-serif\" "
           "font-size=\"16\" fill=\"#222222\">%s</text>\n",
           kWidth / 2, XmlEscaped(title).c_str());
  }
  AppendAxes(svg, axes);
  AppendCurves(svg, axes, logs);
  AppendLegend(svg, logs);
  svg += "</svg>\n";
  return svg;
}

}  // namespace

int main(int argc, char** argv) {
  progname = "bpnet-plot";
  std::set_new_handler([] { Fail("%s: not enough memory\n", progname); });
  bool logScale = false;
  std::string title, output;
  std::vector<std::string> names;
  bool optionsEnded = false;
  for (int n = 1; n < argc; ++n) {
    std::string arg = argv[n];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      names.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    bool attached = false;
    size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      attached = true;
    } else if (arg[1] != '-' && arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      attached = true;
    }
    auto takeValue = [&]() {
      if (attached) return value;
      if (n + 1 >= argc) FailWith(2, "%s: option %s needs a value (try --help)\n", progname, name.c_str());
      return std::string(argv[++n]);
    };
    if (name == "--") {
      optionsEnded = true;
    } else if (name == "-h" || name == "--help") {
      return Show(kHelp);
    } else if (name == "--version") {
      if (attached) FailWith(2, "%s: option %s takes no value (try --help)\n", progname, name.c_str());
      return Show("bpnet-plot " BPNET_VERSION "\n");
    } else if (name == "-l" || name == "--log") {
      if (attached) FailWith(2, "%s: option %s takes no value (try --help)\n", progname, name.c_str());
      logScale = true;
    } else if (name == "-t" || name == "--title") {
      title = takeValue();
    } else if (name == "-o" || name == "--output") {
      output = takeValue();
      if (output.empty()) FailWith(2, "%s: option %s needs a file name (try --help)\n", progname, name.c_str());
    } else {
      FailWith(2, "%s: unknown option '%s' (try --help)\n", progname, name.c_str());
    }
  }
  if (names.empty()) FailWith(2, "%s: no error log given (try --help)\n", progname);

  // The SVG would replace a log it is drawn from: refused before any is read.
  for (const std::string& name : names) {
    if (!output.empty() && SameRegularFile(name, output)) FailCantWrite(output);
  }
  std::vector<ErrorLogData> logs(names.size());
  for (size_t n = 0; n < names.size(); ++n) ReadErrorLog(names[n], logs[n]);
  const std::string svg = Svg(logs, logScale, title);

  const bool written =
      output.empty() ? std::fwrite(svg.data(), 1, svg.size(), stdout) == svg.size() && std::fflush(stdout) == 0
                     : WriteWholeFile(output, svg);
  if (!written) {
    std::fprintf(stderr, "bpnet-plot: can't write file %s\n",
                 output.empty() ? "(standard output)" : output.c_str());
    return 1;
  }
  return 0;
}
