// bpnet-plot: draws bpnet error logs as learning curves in one SVG file.
//
// An error log holds a line "ITERATION  ERROR" for every report, then an
// empty line and the closing line with the iteration at which training
// ended and the final error. Each log becomes one polyline; the closing
// line's point is marked with a circle.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    "Exit status: 0 on success, 1 if the SVG can't be written, 2 on bad\n"
    "arguments or a log that can't be read, is empty or is not an error log.\n";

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

struct ErrorLogData {
  std::string name;
  std::vector<LogPoint> reports;  // the report lines, in file order
  LogPoint closing;               // the line after the empty line
};

// "ITERATION  ERROR" with optional trailing blanks; false if the line is not that.
bool ParseLogLine(const std::string& line, LogPoint& point) {
  const char* text = line.c_str();
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  point.iteration = std::strtol(text, &end, 10);
  if (errno != 0 || (*end != ' ' && *end != '\t')) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (!((*end >= '0' && *end <= '9') || *end == '.')) return false;
  const char* number = end;
  point.error = std::strtod(number, &end);
  if (end == number || !std::isfinite(point.error)) return false;
  while (*end == ' ' || *end == '\t') ++end;
  return *end == '\0';
}

std::string Shorten(const std::string& line) {
  return line.size() > 40 ? line.substr(0, 40) + "..." : line;
}

ErrorLogData ReadErrorLog(const std::string& name) {
  std::FILE* fp = std::fopen(name.c_str(), "rb");
  if (!fp) FailWith(2, "%s: can't open file %s\n", progname, name.c_str());
  std::string text;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, fp)) > 0) text.append(buffer, got);
  bool readFailed = std::ferror(fp);
  std::fclose(fp);
  if (readFailed) FailWith(2, "%s: can't read file %s\n", progname, name.c_str());
  if (text.empty()) FailWith(2, "%s: %s: empty error log\n", progname, name.c_str());

  // Lines as bpnet writes them, or with DOS line ends.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }

  ErrorLogData log;
  log.name = name;
  size_t n = 0;
  for (; n < lines.size() && !lines[n].empty(); ++n) {
    LogPoint point;
    if (!ParseLogLine(lines[n], point)) {
      FailWith(2, "%s: %s:%zu: not an error log line ITERATION ERROR: '%s'\n", progname, name.c_str(), n + 1,
             Shorten(lines[n]).c_str());
    }
    if (!log.reports.empty() && point.iteration <= log.reports.back().iteration) {
      FailWith(2, "%s: %s:%zu: iteration %ld does not follow %ld\n", progname, name.c_str(), n + 1, point.iteration,
             log.reports.back().iteration);
    }
    log.reports.push_back(point);
  }
  // n is at the empty line before the closing line, or past the end.
  if (n + 1 >= lines.size()) {
    FailWith(2, "%s: %s:%zu: no closing line (an empty line, then the final ITERATION ERROR)\n", progname, name.c_str(),
           n < lines.size() ? n + 2 : n + 1);
  }
  if (!ParseLogLine(lines[n + 1], log.closing)) {
    FailWith(2, "%s: %s:%zu: not a closing line ITERATION ERROR: '%s'\n", progname, name.c_str(), n + 2,
           Shorten(lines[n + 1]).c_str());
  }
  if (!log.reports.empty() && log.closing.iteration < log.reports.back().iteration) {
    FailWith(2, "%s: %s:%zu: closing iteration %ld is before the last report %ld\n", progname, name.c_str(), n + 2,
           log.closing.iteration, log.reports.back().iteration);
  }
  if (n + 2 < lines.size()) {
    FailWith(2, "%s: %s:%zu: text after the closing line\n", progname, name.c_str(), n + 3);
  }
  return log;
}

// The curve of a log: its reports, then the closing point unless a report
// already stands at that iteration (a run stopped by the error threshold).
std::vector<LogPoint> CurvePoints(const ErrorLogData& log) {
  std::vector<LogPoint> points = log.reports;
  if (points.empty() || points.back().iteration < log.closing.iteration) {
    points.push_back(log.closing);
  }
  return points;
}

std::string XmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
          out += '?';
        } else {
          out += c;
        }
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
    for (const LogPoint& point : CurvePoints(log)) {
      maxIteration = std::max(maxIteration, double(point.iteration));
      maxError = std::max(maxError, point.error);
      if (point.error > 0 && (minPositive == 0 || point.error < minPositive)) {
        minPositive = point.error;
      }
    }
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

void AppendCurves(std::string& svg, const Axes& axes, const std::vector<ErrorLogData>& logs) {
  for (size_t n = 0; n < logs.size(); ++n) {
    const char* colour = kColours[n % (sizeof kColours / sizeof kColours[0])];
    std::string points;
    for (const LogPoint& point : CurvePoints(logs[n])) {
      if (!points.empty()) points += ' ';
      AppendFormat(points, "%.2f,%.2f", axes.X(point.iteration), axes.Y(point.error));
    }
    AppendFormat(svg,
           "<polyline class=\"curve\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" "
           "stroke-linejoin=\"round\" points=\"%s\"/>\n",
           colour, points.c_str());
    const LogPoint& closing = logs[n].closing;
    AppendFormat(svg,
           "<circle class=\"final\" cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"white\" stroke=\"%s\" "
           "stroke-width=\"2\"><title>%s: training ended at iteration %ld, error %f</title>"
           "</circle>\n",
           axes.X(closing.iteration), axes.Y(closing.error), colour,
           XmlEscaped(logs[n].name).c_str(), closing.iteration, closing.error);
  }
}

void AppendLegend(std::string& svg, const std::vector<ErrorLogData>& logs) {
  const double lineHeight = 18;
  std::vector<std::string> entries;
  size_t longest = 0;
  for (const ErrorLogData& log : logs) {
    std::string entry = log.name;
    AppendFormat(entry, "  (final %f at %ld)", log.closing.error, log.closing.iteration);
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
    const char* colour = kColours[n % (sizeof kColours / sizeof kColours[0])];
    double rowY = y + 4 + lineHeight * (n + 0.5);
    AppendFormat(svg,
           "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"%s\" "
           "stroke-width=\"1.5\"/>\n",
           x + 8, rowY, x + 30, rowY, colour);
    AppendFormat(svg, "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"3\" fill=\"white\" stroke=\"%s\"/>\n", x + 30,
           rowY, colour);
    AppendFormat(svg, "<text class=\"label\" x=\"%.2f\" y=\"%.2f\" fill=\"#222222\">%s</text>\n", x + 38,
           rowY + 4, XmlEscaped(entries[n]).c_str());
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

  std::vector<ErrorLogData> logs;
  for (const std::string& name : names) logs.push_back(ReadErrorLog(name));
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
