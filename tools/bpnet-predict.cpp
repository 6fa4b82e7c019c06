// bpnet-predict: a trained network's outputs for each pattern of a pattern
// file, in the results file's lines, with no weight changed (a test run of
// bpnet applies one update to the weights it saves); or, with
// --hidden-outputs, its hidden units' outputs in the same layout.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <bpnet/bpnet.h>

#include "size_limit.h"

namespace {

// Walks the arguments once to collect three layer sizes, an optional pattern limit, a mode flag
// and two file names, and refuses an incomplete or bad set before opening either file. It then
// loads the network, reads patterns of matching widths, computes one layer's outputs and builds
// the whole text in memory before writing it. Argument faults end in BadArgument with status 2,
// while errors thrown by the library are caught in main and give status 1.
const char* const kHelp =
    "Usage: bpnet-predict [OPTION]... WEIGHTS PATTERNS\n"
    "Prints the outputs of the network in the weights file WEIGHTS for each\n"
    "pattern of the pattern file PATTERNS, one line per pattern as bpnet's results\n"
    "file has it (the pattern's number, its outputs, its identifier), and changes\n"
    "nothing. The files are read as bpnet reads them.\n"
    "\n"
    "  --inputs N, --hidden N, --outputs N   the network's layer sizes (needed)\n"
    "  --patterns N   read at most N patterns (default: all)\n"
    "  --hidden-outputs   print the hidden units' outputs instead of the outputs\n"
    "                 (the same line per pattern, a column per hidden unit)\n"
    "  -h, --help     show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if a file can't be read or the outputs can't be\n"
    "written, 2 on bad arguments.\n";

const char* progname = "bpnet-predict";

[[noreturn]] void BadArgument(const std::string& message) {
  std::fprintf(stderr, "%s: %s (try --help)\n", progname, message.c_str());
  std::exit(2);
}

// Flushes before exiting because output is buffered: a full disk may show only at the flush, and
// ferror also catches a failure in the fputs before it.
void ShowAndExit(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: can't write file (standard output)\n", progname);
    std::exit(1);
  }
  std::exit(0);
}

// Returns only for a complete decimal number in 1..highest, so main can let a size of 0 mean "not
// given". Empty text leaves end at text, "12x" leaves it at the x, and overflow is seen through
// errno, which is cleared first because strtol doesn't reset it.
int ParseCount(const std::string& what, const char* text, int highest) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 1 || value > highest) {
    BadArgument(what + " must be a whole number from 1 to " + std::to_string(highest) +
                ", not '" + text + "'");
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  bpnet::tools::WritesFailAtSizeLimit();
  // sizes, names and highest share one index: 0 inputs, 1 hidden, 2 outputs. The calls after the
  // argument loop rely on that order.
  int sizes[3] = {0, 0, 0};
  const char* const names[3] = {"inputs", "hidden", "outputs"};
  const int highest[3] = {bpnet::kMostUnits, bpnet::kMostUnits, bpnet::kMostOutputs};
  int most = bpnet::kMostPatterns;
  std::string files[2];
  int nFiles = 0;
  bool hiddenOutputs = false;
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    if (arg == "-h" || arg == "--help") ShowAndExit(kHelp);
    if (arg == "--version") ShowAndExit(std::string("bpnet-predict ") + bpnet::Version() + "\n");
    // Must come before the general double-dash branch, which would take the next word as this
    // flag's value and so swallow a file name.
    if (arg == "--hidden-outputs") {
      hiddenOutputs = true;
      continue;
    }
    if (arg.compare(0, 17, "--hidden-outputs=") == 0) BadArgument("--hidden-outputs takes no value");
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2), value;
      const size_t equals = name.find('=');
      if (equals != std::string::npos) {
        // The value is copied before resize cuts it off: "--inputs=4" gives the value "4", then
        // the name "inputs".
        value = name.substr(equals + 1);
        name.resize(equals);
      } else if (a + 1 < argc) {
        // Stepping a here keeps the value from being read as a file name on the next turn.
        value = argv[++a];
      } else {
        BadArgument("--" + name + " needs a value");
      }
      bool known = false;
      for (int k = 0; k < 3; ++k) {
        if (name == names[k]) {
          sizes[k] = ParseCount("--" + name, value.c_str(), highest[k]);
          known = true;
        }
      }
      if (name == "patterns") {
        most = ParseCount("--patterns", value.c_str(), bpnet::kMostPatterns);
        known = true;
      }
      if (!known) BadArgument("unknown option '--" + name + "'");
      continue;
    }
    // A bare "--" ends up here and is refused, while a single "-" passes as a file name.
    if (arg.size() > 1 && arg[0] == '-') BadArgument("unknown option '" + arg + "'");
    if (nFiles == 2) BadArgument("more than two files named");
    files[nFiles++] = arg;
  }
  for (int k = 0; k < 3; ++k) {
    if (sizes[k] == 0) BadArgument(std::string("the number of ") + names[k] + " is missing (--" +
                                   names[k] + " N)");
  }
  if (nFiles < 2) BadArgument("the weights file and the pattern file are wanted");

  try {
    const bpnet::Network net = bpnet::Network::Load(files[0], sizes[0], sizes[1], sizes[2]);
    const bpnet::Patterns patterns = bpnet::ReadPatterns(files[1], sizes[0], sizes[2], most);
    // The column count must match the layer chosen: sizes[1] for hidden units, sizes[2] for
    // outputs. Building the text first means a library error leaves standard output empty.
    const std::string text =
        hiddenOutputs
            ? bpnet::ResultsText(bpnet::HiddenOutputs(net, patterns.input), patterns.id, sizes[1])
            : bpnet::ResultsText(bpnet::Predict(net, patterns.input), patterns.id, sizes[2]);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "%s: can't write file (standard output)\n", progname);
      return 1;
    }
  } catch (const bpnet::Error& e) {
    // The arguments were checked above: what fails now is in the files
    // (weights that are not finite numbers too) or the memory.
    std::fprintf(stderr, "%s: %s\n", progname, e.what());
    return 1;
  }
  return 0;
}
