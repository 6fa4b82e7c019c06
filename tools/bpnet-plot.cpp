// bpnet-plot: draws bpnet error logs as learning curves in one SVG file;
// with --weights, pictures of a network instead (see the end of the file).
//
// An error log holds a line "ITERATION  ERROR" for every report, then an
// empty line and the closing line with the iteration at which training
// ended and the final error (and "  margin M" behind them when bpnet's
// margin rule ended it). Each log becomes one polyline; the closing line's
// point is marked with a circle.
//
// Its parts are in plot/: plot.h names them.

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
#include "plot/plot.h"
#include "size_limit.h"

using namespace bpnet::detail;
using namespace bpnet::plot;

namespace {

// Reads the command line, checks it and passes the work to NetworkSvg or to ReadErrorLog and Svg.
// One pass over the arguments fills the picture options and a list of plain file names; whether a
// weights file was given then decides which of two branches main takes, and in the network branch
// the plain names count as weights files too. Checks of how options fit together wait until that
// pass is over, since options may come in any order. In both branches the whole SVG is built as a
// string before WriteSvg puts it out.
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
  // The result of fputs isn't looked at: a failed write sets the stream's error flag, which ferror
  // still shows after a flush that succeeds.
  std::fputs(text, stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  FailCantWrite("(standard output)");
}

// A layer size of --shape.
int ParseSize(const std::string& text, const char* what, long long most) {
  // strtoll reports overflow only through errno and never clears it, hence the reset before the
  // call. Text after the digits leaves end short of the terminator, so '3x' is refused, and an
  // empty text needs its own test because there end already points at the terminator.
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > most) {
    FailWith(2, "%s: --shape: %s must be a whole number from 1 to %lld, not '%s' (try --help)\n", progname,
             what, most, text.c_str());
  }
  // The cast loses nothing as long as the caller's limit fits an int, since value is from 1 to
  // that limit here.
  return static_cast<int>(value);
}

// An empty output name stands for standard output. There a short fwrite or a failed flush gives
// false, the flush being needed because buffered text may fail to go out only then. Reporting the
// failure is left to the caller.
bool WriteSvg(const std::string& output, const std::string& svg) {
  return output.empty() ? std::fwrite(svg.data(), 1, svg.size(), stdout) == svg.size() && std::fflush(stdout) == 0
                        : WriteWholeFile(output, svg);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before anything that can fail, as the messages, the one for lack of memory included, print
  // it.
  progname = "bpnet-plot";
  bpnet::tools::WritesFailAtSizeLimit();
  // operator new calls its handler again and again until memory is found, so the handler has to
  // end the program rather than return.
  std::set_new_handler([] { Fail("%s: not enough memory\n", progname); });
  bool logScale = false, shapeGiven = false, unitGiven = false;
  std::string title, output;
  std::vector<std::string> names;
  NetworkPictureOptions pictures;
  std::vector<std::string> pictureOptions;  // the network options given, for the messages
  bool optionsEnded = false;
  for (int n = 1; n < argc; ++n) {
    std::string arg = argv[n];
    // A lone '-' and an empty argument count as file names, as does everything after '--', even if
    // it begins with a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      names.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    bool attached = false;
    size_t equals = arg.find('=');
    // Only the first '=' splits, so '--title=a=b' gives the name '--title' and the value 'a=b'.
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
      attached = true;
    } else if (arg[1] != '-' && arg.size() > 2) {
      // A short option takes the rest of its argument as its value: '-oa.svg' is -o with 'a.svg'.
      // Short options therefore can't be bundled; '-lt' is -l with the value 't', which noValue
      // refuses.
      name = arg.substr(0, 2);
      value = arg.substr(2);
      attached = true;
    }
    // Without an attached value this moves n on, so the loop doesn't read the value again as an
    // option or a file. The next argument is taken whatever it looks like: '-t -l' sets the title
    // to '-l'.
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
      // A next argument with a dash inside it, such as '2-3-1', is the joined form and is used up
      // here. One that starts with a dash is not, and goes on to the form with three separate
      // numbers.
      if (!attached && n + 1 < argc && std::strchr(argv[n + 1], '-') && argv[n + 1][0] != '-') {
        value = argv[++n];
        attached = true;
      }
      if (attached) {
        // For '2-3-1' the dashes are at 1 and 3, which gives '2', '3' and '1'. Fewer than two
        // dashes leave second at npos and a third dash is looked for after it, so '2-3' and
        // '2-3-1-4' are both refused. An empty part, as in '2--1', gets through to ParseSize,
        // which refuses it.
        const size_t first = value.find('-'), second = first == std::string::npos ? first : value.find('-', first + 1);
        if (second == std::string::npos || value.find('-', second + 1) != std::string::npos) {
          FailWith(2, "%s: --shape %s: the layer sizes are wanted as I-H-O (try --help)\n", progname, value.c_str());
        }
        sizes[0] = value.substr(0, first);
        sizes[1] = value.substr(first + 1, second - first - 1);
        sizes[2] = value.substr(second + 1);
      } else {
        // The last size would be argv[n + 3], so that index must be below argc before the three
        // are taken.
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
      // kCurves means here that no network picture has been chosen yet, so repeating the same
      // option passes and only a mix of the two is refused.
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
      // Only the general limit can be tested here, because --shape may still follow; the network's
      // own number of outputs is compared after the loop.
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
    // Files given with --weights come before the plain names, wherever they stood: 'b --weights a'
    // draws a, then b.
    pictures.weights.insert(pictures.weights.end(), names.begin(), names.end());
    if (!shapeGiven) FailWith(2, "%s: --weights needs the layer sizes: --shape I H O (try --help)\n", progname);
    if (logScale) FailWith(2, "%s: --log is for error logs, not for --weights (try --help)\n", progname);
    if (pictures.picture == Picture::kActivations && pictures.patterns.empty()) {
      FailWith(2, "%s: --activations needs the patterns: --patterns FILE (try --help)\n", progname);
    }
    // --surface passes with or without patterns; only --activations can't do without them.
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
    // Dividing the limit avoids a product that could overflow, and for whole numbers it gives the
    // same answer. The list isn't empty in this branch, so the divisor is at least 1. A 2-3-1
    // network has 3 * 3 + 1 * 4 = 13 weights, so two files count as 26 squares.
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
    // The pattern file isn't in the weights list, so the loop above doesn't cover it.
    if (!output.empty() && !pictures.patterns.empty() && SameRegularFile(pictures.patterns, output)) {
      FailCantWrite(output);
    }
    pictures.title = title;
    // NetworkSvg has finished before WriteSvg starts, so the output file isn't touched until the
    // picture is complete.
    if (!WriteSvg(output, NetworkSvg(pictures))) FailCantWrite(output.empty() ? "(standard output)" : output);
    return 0;
  }
  // Reached only without --weights. If --shape wasn't given, the list can't be empty here, so
  // front() is valid; it names the first such option on the command line.
  if (shapeGiven || !pictureOptions.empty()) {
    FailWith(2, "%s: %s draws a network: it needs --weights FILE (try --help)\n", progname,
             shapeGiven ? "--shape" : pictureOptions.front().c_str());
  }
  if (names.empty()) FailWith(2, "%s: no error log given (try --help)\n", progname);

  // The SVG would replace a log it is drawn from: refused before any is read.
  for (const std::string& name : names) {
    if (!output.empty() && SameRegularFile(name, output)) FailCantWrite(output);
  }
  // Sized once, so that logs[n] belongs to names[n] and Svg gets the logs in the order of the
  // command line.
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
