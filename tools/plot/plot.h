// The parts of bpnet-plot: the error logs read and thinned, the SVG text
// both kinds of picture share, the learning curves, and the pictures of a
// network. Each part's file says what it holds; bpnet-plot.cpp reads the
// command line and writes the picture.
#ifndef BPNET_TOOLS_PLOT_PLOT_H
#define BPNET_TOOLS_PLOT_PLOT_H

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace bpnet::plot {

// ---- error logs ------------------------------------------------------------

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
inline constexpr long long kMostBuckets = 1024;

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

// A line of a log as a message shows it: cut after 40 characters.
std::string Shorten(const std::string& line);

// Reads a log line by line, keeping only what the picture needs, so a log
// of any size costs the same memory.
void ReadErrorLog(const std::string& name, ErrorLogData& log);

// The curve of a log: its reports, then the closing point unless a report
// already stands at that iteration (a run stopped by the error threshold).
std::vector<LogPoint> CurvePoints(const ErrorLogData& log);

// ---- SVG text --------------------------------------------------------------

// Text for XML: well-formed UTF-8 whatever the bytes. The markup characters
// become references; a byte that does not begin a valid UTF-8 sequence, and
// a character XML does not allow (control characters, surrogates, U+FFFE,
// U+FFFF), become U+FFFD.
std::string XmlEscaped(const std::string& text);

// A round tick step (1, 2 or 5 times a power of ten) giving about `count` ticks.
double TickStep(double span, int count);

// A tick's label, as "%g" shows its value.
std::string TickLabel(double value);

// ---- learning curves -------------------------------------------------------

// The learning curves of the logs in one SVG file.
std::string Svg(const std::vector<ErrorLogData>& logs, bool logScale, const std::string& title);

// ---- pictures of a network -------------------------------------------------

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
inline constexpr long long kMostSquares = 250000;

// The picture of the options' weights files, one panel each, as one SVG
// file; a file that can't be read or doesn't fit ends the program with its
// message.
std::string NetworkSvg(const NetworkPictureOptions& options);

}  // namespace bpnet::plot

#endif  // BPNET_TOOLS_PLOT_PLOT_H
