// bpnet-plot's pictures of a network: its weights as a Hinton diagram, its
// hidden units' outputs per pattern, and its output over the input square,
// every number from the library's reader and forward pass.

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

#include <sys/stat.h>

#include <bpnet/bpnet.h>

#include "io/number_format.h"
#include "io/scan.h"
#include "cli/fail.h"
#include "sys/save_file.h"
#include "plot/plot.h"

using namespace bpnet::detail;

namespace bpnet::plot {

namespace {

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

}  // namespace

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

}  // namespace bpnet::plot
