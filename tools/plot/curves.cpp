// bpnet-plot's learning curves: the axes over every log, a line per log
// with its closing point marked, and the legend.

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

#include "io/number_format.h"
#include "plot/plot.h"

using namespace bpnet::detail;

namespace bpnet::plot {

namespace {

// Plot geometry in SVG user units.
const double kWidth = 760, kHeight = 480;

// The margins leave a plot rectangle from x = 84 to 736 and from y = 44 to 420, so 652 by 376
// units. The labels of the ticks and axes go outside it, to the left and below.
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
  // The colour changes with each curve and the dash pattern after every kColourCount of them:
  // curve 10 takes colour 10 % 8 = 2 and dashes 10 / 8 = 1, "7 3". From curve 64 on the styles
  // repeat.
  std::string style = std::string("stroke=\"") + kColours[n % kColourCount] + "\"";
  const char* dashes = kDashes[(n / kColourCount) % kDashCount];
  // The first pattern is empty and stands for a solid line, so no attribute is written for it.
  if (*dashes) style += std::string(" stroke-dasharray=\"") + dashes + "\"";
  return style;
}

// Maps iterations and errors to SVG coordinates inside the plot rectangle. X and Y divide by xMax
// and by yHigh - yLow, so ChooseAxes must leave both above 0.
struct Axes {
  double xMax;        // iterations from 0 to xMax
  double yLow, yHigh; // errors (linear), or their decimal logarithms (log scale)
  bool logScale;
  double X(double iteration) const {
    return kLeft + (kWidth - kLeft - kRight) * iteration / xMax;
  }
  // SVG's y grows downwards, so the height is taken off the bottom edge. On a linear axis from 0
  // to 0.5, an error of 0.25 lands at 420 - 376 * 0.5 = 232.
  double Y(double error) const {
    double value = error;
    // Zero has no logarithm, so on a log scale it is drawn on the bottom edge.
    if (logScale) value = error > 0 ? std::log10(error) : yLow;
    if (value < yLow) value = yLow;
    return kHeight - kBottom - (kHeight - kTop - kBottom) * (value - yLow) / (yHigh - yLow);
  }
};

// Takes the extremes over all logs, so that the curves share one pair of axes, and rounds them
// outwards to whole ticks or decades.
Axes ChooseAxes(const std::vector<ErrorLogData>& logs, bool logScale) {
  Axes axes;
  axes.logScale = logScale;
  double maxIteration = 0, maxError = 0, minPositive = 0;
  for (const ErrorLogData& log : logs) {
    maxIteration = std::max(maxIteration, double(log.maxIteration));
    maxError = std::max(maxError, log.maxError);
    // A minPositive of 0 means that no positive error has been seen, both in a log and in the
    // running minimum, so it must not win the comparison.
    if (log.minPositive > 0 && (minPositive == 0 || log.minPositive < minPositive)) minPositive = log.minPositive;
  }
  // Logs that hold nothing past iteration 0 would otherwise give an axis of no length and a
  // division by zero in X.
  if (maxIteration <= 0) maxIteration = 1;
  double xStep = TickStep(maxIteration, 6);
  // With a step of 200, a maximum of 950 gives ceil(4.75) * 200 = 1000. The 1e-9 keeps a maximum
  // that lies on a tick from being pushed to the next one by rounding error.
  axes.xMax = std::ceil(maxIteration / xStep - 1e-9) * xStep;
  if (logScale) {
    // With no positive error in any log there is no logarithm to take. Both ends become 1e-6, and
    // the check below then opens the range to one decade, -6 to -5.
    if (minPositive == 0) minPositive = maxError = 1e-6;
    // Whole decades hold the data: errors from 0.003 to 0.7 have logarithms of about -2.52 and
    // -0.15, so the axis runs from -3 to 0.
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

// Grid lines go straight into the picture, while ticks and labels are gathered in strings during
// the same loops, because they belong to later groups with other strokes and fills.
void AppendAxes(std::string& svg, const Axes& axes) {
  const double plotLeft = kLeft, plotRight = kWidth - kRight;
  const double plotTop = kTop, plotBottom = kHeight - kBottom;
  svg += "<g class=\"grid\" stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
  std::string ticks, labels;
  // x: iterations
  double xStep = TickStep(axes.xMax, 6);
  // Multiplying k by the step avoids the error that repeated adding would build up, and the small
  // tolerance keeps a last tick that falls on xMax.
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
    // ChooseAxes made both ends whole numbers, so the cast loses nothing.
    int decades = static_cast<int>(axes.yHigh - axes.yLow);
    // Rounding up keeps the labels to nine at most: 20 decades give 27 / 8 = 3, so decades 0, 3, 6
    // up to 18 are labelled.
    int labelEvery = decades > 8 ? (decades + 7) / 8 : 1;
    for (int d = 0; d <= decades; ++d) {
      // Y takes the logarithm itself, so it must be given the error and not its exponent.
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
      // Short ticks at 2 to 9 times each decade, left out when more than six decades would crowd
      // them. The top decade gets none, as they would lie above the plot.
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
  // The log's own text may be of any length, so it is cut for display.
  if (!log.closingDrawn) return Shorten(log.closingText);
  std::string text;
  AppendFormat(text, "%f", log.closing.error);
  return text;
}

// Curve n takes its style from its place in `logs`, as its legend row does, so both must go
// through the logs in the same order.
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
    // A closing error that can't be drawn has no place on the axes, so only the line is left. The
    // check comes after the polyline so that the reports still show.
    if (!logs[n].closingDrawn) continue;
    // Written after its own line, so the white disc covers the line's end. FinalText needs no
    // escaping here, since a drawn closing error is always formatted as a number.
    AppendFormat(svg,
           "<circle class=\"final\" cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"white\" stroke=\"%s\" "
           "stroke-width=\"2\"><title>%s: training ended at iteration %ld, error %s</title>"
           "</circle>\n",
           axes.X(closing.iteration), axes.Y(closing.error), colour,
           XmlEscaped(logs[n].name).c_str(), closing.iteration, FinalText(logs[n]).c_str());
  }
}

// The entries are built before anything is drawn, because the box behind them is sized by the
// longest one and by their count.
void AppendLegend(std::string& svg, const std::vector<ErrorLogData>& logs) {
  const double lineHeight = 18;
  std::vector<std::string> entries;
  size_t longest = 0;
  for (const ErrorLogData& log : logs) {
    std::string entry = XmlEscaped(log.name);
    // The closing text can come straight from the log here, so it is escaped, unlike in the mark's
    // tooltip.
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
  // The width is an estimate of 6.8 units a character plus 40 for the sample line and padding. A
  // longest entry of 50 gives 380, so x = 736 - 380 - 10 = 346.
  double x = kWidth - kRight - width - 10, y = kTop + 10;
  // From 88 characters on, the box would start too far left, so its left edge stays at 94 and it
  // extends to the right instead.
  if (x < kLeft + 10) x = kLeft + 10;
  svg += "<g class=\"legend\" font-family=\"sans-serif\" font-size=\"12\">\n";
  AppendFormat(svg,
         "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"white\" "
         "fill-opacity=\"0.85\" stroke=\"#999999\"/>\n",
         x, y, width, 8 + lineHeight * entries.size());
  for (size_t n = 0; n < entries.size(); ++n) {
    const char* colour = kColours[n % kColourCount];
    // The middle of the row, below 4 units of padding: the first row is at 54 + 4 + 9 = 67. The
    // box's height counts the same padding twice.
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

}  // namespace

// Builds the whole document in memory. Later elements cover earlier ones, so the order is
// background, axes, curves and then the legend on top.
std::string Svg(const std::vector<ErrorLogData>& logs, bool logScale, const std::string& title) {
  const Axes axes = ChooseAxes(logs, logScale);
  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  AppendFormat(svg,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" "
         "viewBox=\"0 0 %g %g\">\n",
         kWidth, kHeight, kWidth, kHeight);
  // The document's title falls back to a fixed text, while the visible heading below is left out
  // when no title is given.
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

}  // namespace bpnet::plot
