// bpnet-plot: draws bpnet error logs as learning curves in one SVG file;
// with --weights, pictures of a network instead (see the end of the file).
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

#include <sys/stat.h>

#include <bpnet/bpnet.h>

#include "io/number_format.h"
#include "io/scan.h"
#include "cli/fail.h"
#include "sys/save_file.h"

using namespace bpnet::detail;

namespace {

const char* const kHelp =
    "Usage: bpnet-plot [OPTION]... ERRORLOG...\n"
    "  or:  bpnet-plot --weights WEIGHTS --shape I H O [OPTION]... [WEIGHTS]...\n"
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
    "Pictures of a network, one panel per weights file (read as bpnet reads it),\n"
    "in the order given, on one scale:\n"
    "  --weights FILE     a weights file (more may follow as further arguments)\n"
    "  --shape I H O      the network's layer sizes (also --shape I-H-O)\n"
    "                     alone: a Hinton diagram, a square per weight (area by\n"
    "                     magnitude, white positive, black negative), biases apart\n"
    "  --activations      the hidden units' outputs, a row per pattern of --patterns\n"
    "  --surface          for 2 inputs: the output over the input square as a heat\n"
    "                     map, the line where it crosses 0.5, the patterns marked\n"
    "  --patterns FILE    the pattern file of --activations and --surface\n"
    "  --unit K           the output unit --surface draws (default 1)\n"
    "\n"
    "Exit status: 0 on success, 1 if the SVG can't be written or memory runs\n"
    "out, 2 on bad arguments or a file that can't be read, is empty or is not\n"
    "what it should be.\n";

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

// ---------------------------------------------------------------------------
// Pictures of a network: its weights as a Hinton diagram, its hidden units'
// outputs per pattern, and for two inputs its output over the input square.
// Every number behind them comes from the library's own reader and forward
// pass, so a picture shows what bpnet and bpnet-predict compute.

enum class Picture { kCurves, kWeights, kActivations, kSurface };

struct NetworkPictureOptions {
  Picture picture = Picture::kCurves;
  int inputs = 0, hidden = 0, outputs = 0;  // --shape
  std::vector<std::string> weights;          // one panel each, in this order
  std::string patterns;                      // --patterns
  int unit = 1;                              // --unit: the output unit of a surface
  std::string title;
};

// No picture is drawn from more squares than this (a bigger one is tens of
// megabytes that no viewer shows well).
constexpr long long kMostSquares = 250000;

std::string WeightText(float weight) {
  std::string text;
  AppendWeightG(text, weight);
  return text;
}

// "%f", as the results file and bpnet-predict print an output.
std::string SixDecimals(float value) {
  std::string text;
  AppendFormat(text, "%f", static_cast<double>(value));
  return text;
}

// The library's failures, as this program reports a file it can't use:
// status 2, or 1 when memory runs out.
[[noreturn]] void FailOnLibraryError(const bpnet::Error& e, const std::string& name) {
  const std::string what = e.what();
  const bool named = what.find(name) != std::string::npos;
  FailWith(e.kind() == bpnet::ErrorKind::kMemory ? 1 : 2, "%s: %s%s%s\n", progname,
           named ? "" : name.c_str(), named ? "" : ": ", what.c_str());
}

struct Panel {
  std::string name;
  bpnet::Network net;
};

// The numbers bpnet reads from a weights file, up to one past `most`: where
// a file holds fewer than the network has weights, the rest are 0, and a
// file that holds more is of another network. Either way the picture is
// what bpnet would train, but the layer sizes may well be wrong.
// Only a regular file is read again (what a FIFO or a device held is gone);
// anything else counts as `most`, what the picture needs.
uint64_t NumbersInWeightsFile(const std::string& name, uint64_t most) {
  struct stat info;
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return most;
  TextInput input;
  if (!TextInputOpen(name, input)) return most;
  uint64_t count = 0;
  float value;
  while (count <= most && ScanReal(input, value)) ++count;
  return count;
}

std::vector<Panel> LoadPanels(const NetworkPictureOptions& options) {
  std::vector<Panel> panels;
  for (const std::string& name : options.weights) {
    try {
      panels.push_back(Panel{name, bpnet::Network::Load(name, options.inputs, options.hidden,
                                                        options.outputs)});
    } catch (const bpnet::Error& e) {
      FailOnLibraryError(e, name);
    }
    const uint64_t weights = panels.back().net.WeightCount();
    const uint64_t numbers = NumbersInWeightsFile(name, weights);
    if (numbers < weights) {
      std::fprintf(stderr,
                   "%s: note: %s holds %llu numbers, but a %d-%d-%d network has %llu weights: the last "
                   "%llu are drawn as 0, as bpnet reads them (are the layer sizes right?)\n",
                   progname, name.c_str(), static_cast<unsigned long long>(numbers), options.inputs,
                   options.hidden, options.outputs, static_cast<unsigned long long>(weights),
                   static_cast<unsigned long long>(weights - numbers));
    } else if (numbers > weights) {
      std::fprintf(stderr,
                   "%s: note: %s holds more numbers than the %llu weights of a %d-%d-%d network: the "
                   "rest are not drawn, as bpnet doesn't read them (are the layer sizes right?)\n",
                   progname, name.c_str(), static_cast<unsigned long long>(weights), options.inputs,
                   options.hidden, options.outputs);
    }
  }
  return panels;
}

// A label every `step` units, so that labels of small cells don't overlap.
int LabelStep(double cell) { return cell >= 14 ? 1 : static_cast<int>(std::ceil(14 / cell)); }

void AppendText(std::string& svg, double x, double y, const char* anchor, const std::string& text,
                const char* extra = "") {
  AppendFormat(svg, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"%s\"%s>%s</text>\n", x, y, anchor,
               extra, XmlEscaped(text).c_str());
}

// One block of a Hinton diagram: a row per unit of the upper layer, a
// column per unit of the lower one and, apart, the bias column. w(r, c) is
// the weight (c == columns: the bias).
template <typename WeightAt>
void AppendHintonBlock(std::string& svg, double x0, double y0, double cell, int rows, int columns,
                       const char* rowName, const char* columnName, double largest,
                       const WeightAt& w) {
  const double gap = cell * 0.6, biasX = x0 + columns * cell + gap;
  AppendFormat(svg, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"#808080\"/>\n",
               x0, y0, columns * cell, rows * cell);
  AppendFormat(svg, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"#808080\"/>\n",
               biasX, y0, cell, rows * cell);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c <= columns; ++c) {
      const float weight = w(r, c);
      const double side = largest > 0 ? cell * 0.92 * std::sqrt(std::fabs(weight) / largest) : 0;
      const double cx = (c < columns ? x0 + c * cell : biasX) + cell / 2, cy = y0 + r * cell + cell / 2;
      std::string from = c < columns ? std::string(columnName) + " " + std::to_string(c + 1) : "bias";
      AppendFormat(svg,
                   "<rect class=\"weight\" x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\" "
                   "fill=\"%s\"><title>%s %d from %s: %s</title></rect>\n",
                   cx - side / 2, cy - side / 2, side, side, weight < 0 ? "#000000" : "#ffffff",
                   rowName, r + 1, from.c_str(), WeightText(weight).c_str());
    }
  }
  // Labels: the lower layer's units above the columns, the upper layer's
  // left of the rows.
  svg += "<g font-family=\"sans-serif\" font-size=\"11\" fill=\"#333333\">\n";
  const int step = LabelStep(cell);
  for (int c = 0; c < columns; c += step) {
    AppendText(svg, x0 + c * cell + cell / 2, y0 - 5, "middle", std::to_string(c + 1));
  }
  AppendText(svg, biasX + cell / 2, y0 - 5, "middle", "bias");
  for (int r = 0; r < rows; r += step) {
    AppendText(svg, x0 - 5, y0 + r * cell + cell / 2 + 4, "end", std::to_string(r + 1));
  }
  svg += "</g>\n";
}

struct PanelSize {
  double width, height;
};

// The Hinton diagram of one network: the hidden units' weights from the
// inputs on the left, the output units' weights from the hidden units on
// the right, each with its bias column apart.
struct HintonLayout {
  double cell, leftX, rightX, top;
};

HintonLayout HintonPlaces(int inputs, int hidden) {
  HintonLayout at;
  at.cell = std::max(3.0, std::min(28.0, 860.0 / (inputs + hidden + 3.2)));
  at.leftX = 60;
  at.top = 64;
  // Room for each block's heading, however narrow the block.
  at.rightX = at.leftX + std::max((inputs + 1.6) * at.cell, 110.0) + 60;
  return at;
}

PanelSize HintonGeometry(int inputs, int hidden, int outputs) {
  const HintonLayout at = HintonPlaces(inputs, hidden);
  return PanelSize{at.rightX + std::max((hidden + 1.6) * at.cell, 110.0) + 30,
                   at.top + std::max(hidden, outputs) * at.cell + 20};
}

void AppendHintonPanel(std::string& svg, const bpnet::Network& net, double largest) {
  const int nIn = net.inputs(), nHid = net.hidden(), nOut = net.outputs();
  const std::vector<float>& w = net.weights();
  const size_t outputStart = static_cast<size_t>(nHid) * (nIn + 1);
  const HintonLayout at = HintonPlaces(nIn, nHid);
  svg += "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#222222\">\n";
  AppendText(svg, at.leftX, at.top - 26, "start", "input \xE2\x86\x92 hidden");
  AppendText(svg, at.rightX, at.top - 26, "start", "hidden \xE2\x86\x92 output");
  svg += "</g>\n";
  AppendHintonBlock(svg, at.leftX, at.top, at.cell, nHid, nIn, "hidden", "input", largest, [&](int r, int c) {
    return w[static_cast<size_t>(r) * (nIn + 1) + c];
  });
  AppendHintonBlock(svg, at.rightX, at.top, at.cell, nOut, nHid, "output", "hidden", largest, [&](int r, int c) {
    return w[outputStart + static_cast<size_t>(r) * (nHid + 1) + c];
  });
}

// Grey for an output from 0 (white) to 1 (black).
std::string Grey(float value) {
  const double v = std::isfinite(value) ? std::min(1.0, std::max(0.0, double(value))) : 0;
  const int level = static_cast<int>(std::lround(255 * (1 - v)));
  std::string text;
  AppendFormat(text, "#%02x%02x%02x", level, level, level);
  return text;
}

// Patterns by hidden units: a row per pattern, a column per hidden unit,
// each cell as dark as the unit's output (0 white, 1 black), with its value
// written in when the cell has room.
PanelSize ActivationGeometry(int hidden, int count, double& cell) {
  cell = std::max(2.0, std::min({40.0, 800.0 / hidden, 1400.0 / count}));
  return PanelSize{std::max(420.0, 100 + hidden * cell + 40), 60 + count * cell + 30};
}

void AppendActivationPanel(std::string& svg, const bpnet::Network& net, const bpnet::Patterns& patterns,
                           double cell) {
  const int nHid = net.hidden(), count = patterns.count();
  std::vector<float> outputs;
  try {
    outputs = bpnet::HiddenOutputs(net, patterns.input);
  } catch (const bpnet::Error& e) {
    FailOnLibraryError(e, "the hidden outputs");
  }
  const double x0 = 90, y0 = 60;
  svg += "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#222222\">\n";
  AppendText(svg, x0, y0 - 30, "start", "hidden units (columns), patterns (rows)");
  svg += "</g>\n";
  const bool writeValues = cell >= 30;
  for (int p = 0; p < count; ++p) {
    for (int h = 0; h < nHid; ++h) {
      const float value = outputs[static_cast<size_t>(p) * nHid + h];
      std::string id;
      AppendFormat(id, "%.0f", static_cast<double>(patterns.id[p]));
      AppendFormat(svg,
                   "<rect class=\"activation\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" "
                   "fill=\"%s\" stroke=\"#cccccc\" stroke-width=\"0.5\"><title>pattern %d (%s), "
                   "hidden %d: %s</title></rect>\n",
                   x0 + h * cell, y0 + p * cell, cell, cell, Grey(value).c_str(), p, id.c_str(), h + 1,
                   SixDecimals(value).c_str());
      if (writeValues) {
        std::string shown;
        AppendFormat(shown, "%.2f", static_cast<double>(value));
        AppendFormat(svg,
                     "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\" font-family=\"sans-serif\" "
                     "font-size=\"10\" fill=\"%s\">%s</text>\n",
                     x0 + h * cell + cell / 2, y0 + p * cell + cell / 2 + 3.5,
                     value > 0.5f ? "#ffffff" : "#000000", shown.c_str());
      }
    }
  }
  svg += "<g font-family=\"sans-serif\" font-size=\"11\" fill=\"#333333\">\n";
  const int step = LabelStep(cell);
  for (int h = 0; h < nHid; h += step) {
    AppendText(svg, x0 + h * cell + cell / 2, y0 - 6, "middle", std::to_string(h + 1));
  }
  for (int p = 0; p < count; p += step) {
    std::string label;
    AppendFormat(label, "%d (%.0f)", p, static_cast<double>(patterns.id[p]));
    AppendText(svg, x0 - 6, y0 + p * cell + cell / 2 + 4, "end", label);
  }
  svg += "</g>\n";
}

// The surface's colours: an output of 0 blue, 0.5 white, 1 red.
std::string Diverging(double v) {
  v = std::isfinite(v) ? std::min(1.0, std::max(0.0, v)) : 0.5;
  const double low[3] = {33, 102, 172}, mid[3] = {247, 247, 247}, high[3] = {178, 24, 43};
  const double t = v < 0.5 ? v * 2 : (v - 0.5) * 2;
  const double* a = v < 0.5 ? low : mid;
  const double* b = v < 0.5 ? mid : high;
  std::string text;
  AppendFormat(text, "#%02x%02x%02x", static_cast<int>(std::lround(a[0] + (b[0] - a[0]) * t)),
               static_cast<int>(std::lround(a[1] + (b[1] - a[1]) * t)),
               static_cast<int>(std::lround(a[2] + (b[2] - a[2]) * t)));
  return text;
}

constexpr int kSurfaceCells = 50;  // cells per side of the heat map
const double kSurfaceSide = 400, kSurfaceLeft = 70, kSurfaceTop = 50;

struct Square {
  double low, high;  // both inputs from low to high
};

// The input square: [0, 1], widened to a round range that holds every
// pattern's inputs.
Square InputSquare(const bpnet::Patterns* patterns) {
  double low = 0, high = 1;
  if (patterns) {
    for (float v : patterns->input) {
      low = std::min(low, double(v));
      high = std::max(high, double(v));
    }
  }
  if (low < 0 || high > 1) {
    const double step = TickStep(high - low, 5);
    low = std::floor(low / step) * step;
    high = std::ceil(high / step) * step;
  }
  return Square{low, high};
}

PanelSize SurfaceGeometry() { return PanelSize{kSurfaceLeft + kSurfaceSide + 120, kSurfaceTop + kSurfaceSide + 60}; }

// The line where the output crosses 0.5, through the cells' centres by
// marching squares: a segment across each square of four neighbouring
// centres whose outputs lie on both sides.
std::string BoundaryPath(const std::vector<float>& out, int unit, int nOut, double cell) {
  const int n = kSurfaceCells;
  auto at = [&](int i, int j) {  // column i (x1), row j (x2, upwards)
    return double(out[(static_cast<size_t>(j) * n + i) * nOut + unit]) - 0.5;
  };
  auto px = [&](double i) { return kSurfaceLeft + (i + 0.5) * cell; };
  auto py = [&](double j) { return kSurfaceTop + kSurfaceSide - (j + 0.5) * cell; };
  std::string path;
  for (int j = 0; j + 1 < n; ++j) {
    for (int i = 0; i + 1 < n; ++i) {
      // Corners counterclockwise from (i, j); a crossing on each edge whose
      // ends differ in sign.
      const double v[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
      const double ci[4] = {0, 1, 1, 0}, cj[4] = {0, 0, 1, 1};
      double xs[4], ys[4];
      int found = 0;
      for (int e = 0; e < 4; ++e) {
        const int f = (e + 1) % 4;
        if ((v[e] < 0) == (v[f] < 0)) continue;
        const double t = v[e] / (v[e] - v[f]);
        xs[found] = px(i + ci[e] + (ci[f] - ci[e]) * t);
        ys[found] = py(j + cj[e] + (cj[f] - cj[e]) * t);
        ++found;
      }
      for (int k = 0; k + 1 < found; k += 2) {
        AppendFormat(path, "M%.2f %.2fL%.2f %.2f", xs[k], ys[k], xs[k + 1], ys[k + 1]);
      }
    }
  }
  return path;
}

void AppendSurfacePanel(std::string& svg, const bpnet::Network& net, const bpnet::Patterns* patterns,
                        int unit) {
  const int n = kSurfaceCells, nOut = net.outputs();
  const Square square = InputSquare(patterns);
  const double span = square.high - square.low, cell = kSurfaceSide / n;
  // Each cell's centre, as the single-precision inputs bpnet would read.
  std::vector<float> inputs(static_cast<size_t>(n) * n * 2);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      inputs[(static_cast<size_t>(j) * n + i) * 2] = static_cast<float>(square.low + span * (i + 0.5) / n);
      inputs[(static_cast<size_t>(j) * n + i) * 2 + 1] = static_cast<float>(square.low + span * (j + 0.5) / n);
    }
  }
  std::vector<float> out, marked;
  try {
    out = bpnet::Predict(net, inputs);
    if (patterns) marked = bpnet::Predict(net, patterns->input);
  } catch (const bpnet::Error& e) {
    FailOnLibraryError(e, "the outputs");
  }
  const int u = unit - 1;
  svg += "<g class=\"surface\" shape-rendering=\"crispEdges\">\n";
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(j) * n + i;
      const float value = out[k * nOut + u];
      std::string x1, x2;
      AppendWeightG(x1, inputs[k * 2]);
      AppendWeightG(x2, inputs[k * 2 + 1]);
      // A hair wider than the cell, so that no seam shows between cells.
      AppendFormat(svg,
                   "<rect class=\"cell\" x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" "
                   "fill=\"%s\"><title>%s %s: %s</title></rect>\n",
                   kSurfaceLeft + i * cell, kSurfaceTop + kSurfaceSide - (j + 1) * cell, cell + 0.1,
                   cell + 0.1, Diverging(value).c_str(), x1.c_str(), x2.c_str(), SixDecimals(value).c_str());
    }
  }
  svg += "</g>\n";
  const std::string boundary = BoundaryPath(out, u, nOut, cell);
  if (!boundary.empty()) {
    AppendFormat(svg,
                 "<path class=\"boundary\" d=\"%s\" fill=\"none\" stroke=\"#222222\" stroke-width=\"1.2\" "
                 "stroke-dasharray=\"4 2\"><title>output 0.5</title></path>\n",
                 boundary.c_str());
  }
  // Axes with round ticks over the input square.
  auto X = [&](double v) { return kSurfaceLeft + kSurfaceSide * (v - square.low) / span; };
  auto Y = [&](double v) { return kSurfaceTop + kSurfaceSide - kSurfaceSide * (v - square.low) / span; };
  AppendFormat(svg,
               "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" stroke=\"#333333\"/>\n",
               kSurfaceLeft, kSurfaceTop, kSurfaceSide, kSurfaceSide);
  svg += "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#333333\">\n";
  const double step = TickStep(span, 5);
  for (int k = 0; square.low + k * step <= square.high + step * 1e-9; ++k) {
    const double v = square.low + k * step;
    AppendText(svg, X(v), kSurfaceTop + kSurfaceSide + 16, "middle", TickLabel(std::fabs(v) < step * 1e-9 ? 0 : v),
               " class=\"xtick\"");
    AppendText(svg, kSurfaceLeft - 6, Y(v) + 4, "end", TickLabel(std::fabs(v) < step * 1e-9 ? 0 : v),
               " class=\"ytick\"");
  }
  AppendText(svg, kSurfaceLeft + kSurfaceSide / 2, kSurfaceTop + kSurfaceSide + 36, "middle", "input 1",
             " font-size=\"14\"");
  AppendFormat(svg,
               "<text transform=\"translate(%.2f %.2f) rotate(-90)\" text-anchor=\"middle\" "
               "font-size=\"14\">input 2</text>\n",
               kSurfaceLeft - 40, kSurfaceTop + kSurfaceSide / 2);
  svg += "</g>\n";
  // The colour bar.
  const double barX = kSurfaceLeft + kSurfaceSide + 24, barW = 16;
  for (int k = 0; k < 50; ++k) {
    AppendFormat(svg, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n", barX,
                 kSurfaceTop + kSurfaceSide * (49 - k) / 50, barW, kSurfaceSide / 50 + 0.05,
                 Diverging((k + 0.5) / 50).c_str());
  }
  svg += "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#333333\">\n";
  for (double v : {0.0, 0.5, 1.0}) {
    AppendText(svg, barX + barW + 5, kSurfaceTop + kSurfaceSide * (1 - v) + 4, "start", TickLabel(v));
  }
  AppendFormat(svg,
               "<text transform=\"translate(%.2f %.2f) rotate(-90)\" text-anchor=\"middle\">output %d</text>\n",
               barX + barW + 44, kSurfaceTop + kSurfaceSide / 2, unit);
  svg += "</g>\n";
  if (!patterns) return;
  // The patterns, filled with their target's colour.
  const int nIn = 2, nTargets = patterns->outputs;
  for (int p = 0; p < patterns->count(); ++p) {
    const float a = patterns->input[static_cast<size_t>(p) * nIn], b = patterns->input[static_cast<size_t>(p) * nIn + 1];
    const float target = patterns->target[static_cast<size_t>(p) * nTargets + u];
    std::string id;
    AppendFormat(id, "%.0f", static_cast<double>(patterns->id[p]));
    AppendFormat(svg,
                 "<circle class=\"pattern\" cx=\"%.2f\" cy=\"%.2f\" r=\"6\" fill=\"%s\" stroke=\"#000000\" "
                 "stroke-width=\"1.5\"><title>pattern %d (%s): inputs %s %s, target %s, output %s</title>"
                 "</circle>\n",
                 X(a), Y(b), Diverging(target).c_str(), p, id.c_str(), WeightText(a).c_str(),
                 WeightText(b).c_str(), WeightText(target).c_str(),
                 SixDecimals(marked[static_cast<size_t>(p) * nOut + u]).c_str());
  }
}

std::string NetworkSvg(const NetworkPictureOptions& options) {
  const std::vector<Panel> panels = LoadPanels(options);
  bpnet::Patterns patterns;
  const bool havePatterns = !options.patterns.empty();
  if (havePatterns) {
    try {
      patterns = bpnet::ReadPatterns(options.patterns, options.inputs, options.outputs);
    } catch (const bpnet::Error& e) {
      FailOnLibraryError(e, options.patterns);
    }
    // An input no forward pass takes (nor a square holds): refused with
    // its place in the file.
    for (size_t k = 0; k < patterns.input.size(); ++k) {
      if (!std::isfinite(patterns.input[k])) {
        FailWith(2, "%s: %s: input %zu of pattern %zu is not a finite number\n", progname, options.patterns.c_str(),
                 k % options.inputs, k / options.inputs);
      }
    }
  }
  // The size of each panel, and what the whole picture would hold (`cell`:
  // the side of an activation's cell).
  double cell = 0;
  PanelSize size{0, 0};
  long long squares = 0;
  const char* what = "";
  switch (options.picture) {
    case Picture::kWeights:
      size = HintonGeometry(options.inputs, options.hidden, options.outputs);
      squares = static_cast<long long>(bpnet::Network::WeightCount(options.inputs, options.hidden, options.outputs));
      what = "weights";
      break;
    case Picture::kActivations:
      size = ActivationGeometry(options.hidden, patterns.count(), cell);
      squares = static_cast<long long>(options.hidden) * patterns.count();
      what = "hidden outputs";
      break;
    case Picture::kSurface:
      size = SurfaceGeometry();
      squares = kSurfaceCells * kSurfaceCells + (havePatterns ? patterns.count() : 0);
      what = "cells and patterns";
      break;
    case Picture::kCurves:
      break;
  }
  if (squares > kMostSquares / static_cast<long long>(panels.size())) {
    FailWith(2, "%s: %lld %s in each of %zu picture%s are too many to draw (at most %lld in all)\n", progname,
             squares, what, panels.size(), panels.size() == 1 ? "" : "s", kMostSquares);
  }
  // One scale for every panel of a series, so that they compare.
  double largest = 0;
  for (const Panel& panel : panels) {
    for (float w : panel.net.weights()) largest = std::max(largest, std::fabs(double(w)));
  }
  const double heading = 28, top = options.title.empty() ? 10 : 44;
  const double width = std::max(size.width, 480.0), height = top + panels.size() * (heading + size.height) + 10;
  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  AppendFormat(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n",
               std::ceil(width), std::ceil(height), std::ceil(width), std::ceil(height));
  const char* kind = options.picture == Picture::kWeights ? "weights"
                     : options.picture == Picture::kActivations ? "hidden outputs"
                                                                : "output surface";
  svg += "<title>" + XmlEscaped(options.title.empty() ? kind : options.title) + "</title>\n";
  AppendFormat(svg, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", std::ceil(width), std::ceil(height));
  if (!options.title.empty()) {
    AppendFormat(svg,
                 "<text x=\"%.2f\" y=\"26\" text-anchor=\"middle\" font-family=\"sans-serif\" "
                 "font-size=\"16\" fill=\"#222222\">%s</text>\n",
                 width / 2, XmlEscaped(options.title).c_str());
  }
  for (size_t k = 0; k < panels.size(); ++k) {
    const double y = top + k * (heading + size.height);
    AppendFormat(svg, "<g class=\"panel\" transform=\"translate(0 %.2f)\">\n", y);
    std::string caption = panels[k].name;
    AppendFormat(caption, ", %d-%d-%d", options.inputs, options.hidden, options.outputs);
    if (havePatterns) {
      caption += ", patterns " + options.patterns;
    }
    AppendFormat(svg,
                 "<text class=\"caption\" x=\"16\" y=\"18\" font-family=\"sans-serif\" font-size=\"13\" "
                 "fill=\"#222222\">%s</text>\n",
                 XmlEscaped(caption).c_str());
    if (options.picture == Picture::kWeights) {
      AppendFormat(svg,
                   "<text class=\"scale\" x=\"16\" y=\"36\" font-family=\"sans-serif\" font-size=\"11\" "
                   "fill=\"#444444\">square area by |weight|, the largest %s; white positive, black "
                   "negative</text>\n",
                   WeightText(static_cast<float>(largest)).c_str());
    }
    AppendFormat(svg, "<g transform=\"translate(0 %.2f)\">\n", heading);
    switch (options.picture) {
      case Picture::kWeights: AppendHintonPanel(svg, panels[k].net, largest); break;
      case Picture::kActivations: AppendActivationPanel(svg, panels[k].net, patterns, cell); break;
      case Picture::kSurface:
        AppendSurfacePanel(svg, panels[k].net, havePatterns ? &patterns : nullptr, options.unit);
        break;
      case Picture::kCurves: break;
    }
    svg += "</g>\n</g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

// A layer size of --shape.
int ParseSize(const std::string& text, const char* what, long long most) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > most) {
    FailWith(2, "%s: --shape: %s must be a whole number from 1 to %lld, not '%s' (try --help)\n", progname,
             what, most, text.c_str());
  }
  return static_cast<int>(value);
}

bool WriteSvg(const std::string& output, const std::string& svg) {
  return output.empty() ? std::fwrite(svg.data(), 1, svg.size(), stdout) == svg.size() && std::fflush(stdout) == 0
                        : WriteWholeFile(output, svg);
}

}  // namespace

int main(int argc, char** argv) {
  progname = "bpnet-plot";
  std::set_new_handler([] { Fail("%s: not enough memory\n", progname); });
  bool logScale = false, shapeGiven = false, unitGiven = false;
  std::string title, output;
  std::vector<std::string> names;
  NetworkPictureOptions pictures;
  std::vector<std::string> pictureOptions;  // the network options given, for the messages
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
    auto noValue = [&]() {
      if (attached) FailWith(2, "%s: option %s takes no value (try --help)\n", progname, name.c_str());
    };
    if (name == "--") {
      optionsEnded = true;
    } else if (name == "-h" || name == "--help") {
      return Show(kHelp);
    } else if (name == "--version") {
      noValue();
      return Show("bpnet-plot " BPNET_VERSION "\n");
    } else if (name == "-l" || name == "--log") {
      noValue();
      logScale = true;
    } else if (name == "-t" || name == "--title") {
      title = takeValue();
    } else if (name == "-o" || name == "--output") {
      output = takeValue();
      if (output.empty()) FailWith(2, "%s: option %s needs a file name (try --help)\n", progname, name.c_str());
    } else if (name == "--weights") {
      const std::string file = takeValue();
      if (file.empty()) FailWith(2, "%s: option %s needs a file name (try --help)\n", progname, name.c_str());
      pictures.weights.push_back(file);
    } else if (name == "--shape") {
      // --shape I H O, or --shape=I-H-O as the layer sizes are written.
      std::string sizes[3];
      if (!attached && n + 1 < argc && std::strchr(argv[n + 1], '-') && argv[n + 1][0] != '-') {
        value = argv[++n];
        attached = true;
      }
      if (attached) {
        const size_t first = value.find('-'), second = first == std::string::npos ? first : value.find('-', first + 1);
        if (second == std::string::npos || value.find('-', second + 1) != std::string::npos) {
          FailWith(2, "%s: --shape %s: the layer sizes are wanted as I-H-O (try --help)\n", progname, value.c_str());
        }
        sizes[0] = value.substr(0, first);
        sizes[1] = value.substr(first + 1, second - first - 1);
        sizes[2] = value.substr(second + 1);
      } else {
        if (n + 3 >= argc) FailWith(2, "%s: option --shape needs three layer sizes I H O (try --help)\n", progname);
        for (std::string& size : sizes) size = argv[++n];
      }
      pictures.inputs = ParseSize(sizes[0], "inputs", bpnet::kMostUnits);
      pictures.hidden = ParseSize(sizes[1], "hidden units", bpnet::kMostUnits);
      pictures.outputs = ParseSize(sizes[2], "outputs", bpnet::kMostOutputs);
      shapeGiven = true;
    } else if (name == "--activations" || name == "--surface") {
      noValue();
      const Picture picture = name == "--surface" ? Picture::kSurface : Picture::kActivations;
      if (pictures.picture != Picture::kCurves && pictures.picture != picture) {
        FailWith(2, "%s: --activations and --surface are different pictures: give one (try --help)\n", progname);
      }
      pictures.picture = picture;
      pictureOptions.push_back(name);
    } else if (name == "--patterns") {
      pictures.patterns = takeValue();
      if (pictures.patterns.empty()) {
        FailWith(2, "%s: option %s needs a file name (try --help)\n", progname, name.c_str());
      }
      pictureOptions.push_back(name);
    } else if (name == "--unit") {
      const std::string text = takeValue();
      char* end = nullptr;
      errno = 0;
      const long unit = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || unit < 1 || unit > bpnet::kMostOutputs) {
        FailWith(2, "%s: --unit must be a whole number from 1 to the number of outputs, not '%s' (try --help)\n",
                 progname, text.c_str());
      }
      pictures.unit = static_cast<int>(unit);
      unitGiven = true;
      pictureOptions.push_back(name);
    } else {
      FailWith(2, "%s: unknown option '%s' (try --help)\n", progname, name.c_str());
    }
  }

  if (!pictures.weights.empty()) {
    // A picture of the network: every file named is a weights file.
    if (pictures.picture == Picture::kCurves) pictures.picture = Picture::kWeights;
    pictures.weights.insert(pictures.weights.end(), names.begin(), names.end());
    if (!shapeGiven) FailWith(2, "%s: --weights needs the layer sizes: --shape I H O (try --help)\n", progname);
    if (logScale) FailWith(2, "%s: --log is for error logs, not for --weights (try --help)\n", progname);
    if (pictures.picture == Picture::kActivations && pictures.patterns.empty()) {
      FailWith(2, "%s: --activations needs the patterns: --patterns FILE (try --help)\n", progname);
    }
    if (pictures.picture == Picture::kWeights && !pictures.patterns.empty()) {
      FailWith(2, "%s: --patterns is for --activations and --surface (try --help)\n", progname);
    }
    if (pictures.picture == Picture::kSurface && pictures.inputs != 2) {
      FailWith(2, "%s: --surface draws networks of 2 inputs, not %d (try --help)\n", progname, pictures.inputs);
    }
    if (unitGiven && pictures.picture != Picture::kSurface) {
      FailWith(2, "%s: --unit is for --surface (try --help)\n", progname);
    }
    if (pictures.unit > pictures.outputs) {
      FailWith(2, "%s: --unit %d: the network has %d output%s (try --help)\n", progname, pictures.unit,
               pictures.outputs, pictures.outputs == 1 ? "" : "s");
    }
    // (Counted in 64 bits, which 32-bit sizes can't overflow.)
    const unsigned long long weightCount =
        static_cast<unsigned long long>(pictures.hidden) * (pictures.inputs + 1ULL) +
        static_cast<unsigned long long>(pictures.outputs) * (pictures.hidden + 1ULL);
    if (pictures.picture == Picture::kWeights &&
        weightCount > static_cast<unsigned long long>(kMostSquares) / pictures.weights.size()) {
      FailWith(2, "%s: a %d-%d-%d network's %llu weights in %zu picture%s are too many to draw (at most %lld in all)\n",
               progname, pictures.inputs, pictures.hidden, pictures.outputs, weightCount,
               pictures.weights.size(), pictures.weights.size() == 1 ? "" : "s", kMostSquares);
    }
    // The SVG would replace a file it is drawn from: refused before any is read.
    for (const std::string& name : pictures.weights) {
      if (!output.empty() && SameRegularFile(name, output)) FailCantWrite(output);
    }
    if (!output.empty() && !pictures.patterns.empty() && SameRegularFile(pictures.patterns, output)) {
      FailCantWrite(output);
    }
    pictures.title = title;
    if (!WriteSvg(output, NetworkSvg(pictures))) FailCantWrite(output.empty() ? "(standard output)" : output);
    return 0;
  }
  if (shapeGiven || !pictureOptions.empty()) {
    FailWith(2, "%s: %s draws a network: it needs --weights FILE (try --help)\n", progname,
             shapeGiven ? "--shape" : pictureOptions.front().c_str());
  }
  if (names.empty()) FailWith(2, "%s: no error log given (try --help)\n", progname);

  // The SVG would replace a log it is drawn from: refused before any is read.
  for (const std::string& name : names) {
    if (!output.empty() && SameRegularFile(name, output)) FailCantWrite(output);
  }
  std::vector<ErrorLogData> logs(names.size());
  for (size_t n = 0; n < names.size(); ++n) ReadErrorLog(names[n], logs[n]);
  const std::string svg = Svg(logs, logScale, title);

  if (!WriteSvg(output, svg)) {
    std::fprintf(stderr, "bpnet-plot: can't write file %s\n",
                 output.empty() ? "(standard output)" : output.c_str());
    return 1;
  }
  return 0;
}
