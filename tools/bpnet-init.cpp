// bpnet-init: writes an initial weights file for a network of given layer
// sizes, in the layout and number form that bpnet saves its weights in.
//
// The weights are uniform random numbers from the program's own generator
// (splitmix64), so the same seed gives the same file on every platform.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include "net/arrays.h"
#include "cli/fail.h"
#include "io/network_files.h"
#include "sys/memory.h"
#include "sys/save_file.h"
#include "size_limit.h"

using namespace bpnet::detail;

namespace {

const char* const kHelp =
    "Usage: bpnet-init [OPTION]... [INPUTS HIDDEN OUTPUTS]\n"
    "Write an initial weights file for a network of INPUTS input, HIDDEN hidden\n"
    "and OUTPUTS output units, in the layout bpnet reads and saves: for each\n"
    "hidden unit its weights from the inputs then its bias, then for each output\n"
    "unit its weights from the hidden units then its bias.\n"
    "\n"
    "  -i, --inputs N    input units (1 to 32766)\n"
    "  -H, --hidden N    hidden units (1 to 32766)\n"
    "  -O, --outputs N   output units (1 to 32767)\n"
    "  -r, --range R     draw every weight uniformly from [-R, R] (default 0.5)\n"
    "  -f, --fan-in      scale the range by 1/sqrt(fan-in) per layer: weights into\n"
    "                    the hidden units (their biases included) from\n"
    "                    [-R/sqrt(INPUTS), R/sqrt(INPUTS)], weights into the output\n"
    "                    units from [-R/sqrt(HIDDEN), R/sqrt(HIDDEN)]\n"
    "  -s, --seed S      seed of the random numbers, 0 to 2^64-1 (default 1);\n"
    "                    the same seed and sizes give the same file everywhere\n"
    "  -o, --output FILE write to FILE instead of standard output\n"
    "  -m, --many LIST   write a file for each line 'SEED FILE' of LIST (- for\n"
    "                    standard input), as --seed SEED --output FILE would; the\n"
    "                    files are left to the system to flush to the disk; a\n"
    "                    list that fails removes the files it made\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "The sizes may be given as options or as three numbers, not both.\n"
    "Random numbers: splitmix64 seeded with S gives one 64-bit number per weight,\n"
    "in file order; its top 24 bits k (0 to 2^24-1) become the weight\n"
    "(float)(R' * (2k + 1 - 2^24) / 2^24), with R' the layer's range.\n"
    "Exit status: 0 on success, 1 if a file can't be written or the network\n"
    "needs more memory than the process may have, 2 on bad arguments or a bad\n"
    "line of LIST.\n";

// splitmix64: one 64-bit number per call from a 64-bit state.
uint64_t NextRandom(uint64_t& state) {
  // The state itself only moves by this constant, wrapping modulo 2^64; the mixing below works on
  // a copy and never feeds back. The step comes before the mixing, so a seed of 0 is as usable as
  // any other.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The top 24 bits as an odd multiple of 2^-24 in (-1, 1), exact in double,
// then scaled by the range and rounded once to the stored real.
float RandomWeight(uint64_t& state, double range) {
  const int64_t k = static_cast<int64_t>(NextRandom(state) >> 40);
  // The + 1 keeps the values symmetric and off zero: k = 0 gives -(2^24 - 1)/2^24, k = 2^24 - 1
  // gives the same with a plus sign, and k = 2^23 gives 1/2^24.
  const double unit = static_cast<double>(2 * k + 1 - (int64_t(1) << 24)) / 16777216.0;
  return static_cast<float>(range * unit);
}

// Accepts the text only if strtol used all of it: "12x" stops at the x, an empty text has no
// digits, and a number too large for a long shows up in errno, which is why errno is cleared
// first. `what` names the size in the message.
long ParseCount(const std::string& what, const char* text, long highest) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value < 1 || value > highest) {
    FailBadArgument(what + " must be a whole number from 1 to " + std::to_string(highest) +
                ", not '" + text + "'");
  }
  return value;
}

double ParseRange(const char* text) {
  char* end = nullptr;
  // No errno check is needed: an overflowing text such as 1e999 comes back as infinity and fails
  // the upper bound. The test below is written as a negated "in range" so that NaN, for which
  // every comparison is false, is refused too.
  double value = std::strtod(text, &end);
  // The weights are single-precision reals, so the range must be one too.
  if (*text == '\0' || *end != '\0' || !(value >= 0 && value <= 3e38)) {
    FailBadArgument(std::string("range must be a number from 0 to 3e38, not '") + text + "'");
  }
  return value;
}

uint64_t ParseSeed(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  // The first character must be a digit because strtoull would also take a sign and wrap "-1"
  // round to 2^64-1. errno catches numbers from 2^64 upwards.
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0) {
    FailBadArgument(std::string("seed must be a whole number from 0 to 2^64-1, not '") + text + "'");
  }
  return value;
}

struct InitSettings {
  long nInputNodes = 0;
  long nHiddenNodes = 0;
  long nOutputNodes = 0;
  double range = 0.5;
  bool fanIn = false;
  uint64_t seed = 1;
  bool seedGiven = false;
  std::string output;  // empty: standard output
  std::string many;    // --many LIST: "-" for standard input, empty: not given
};

// The option with its value, in the forms --name VALUE, --name=VALUE,
// -x VALUE and -xVALUE.
struct OptionScan {
  int argc;
  char** argv;
  // Index of the first argument not yet used; it starts at 1 to pass over the program name.
  int next = 1;
};

const char* OptionValue(OptionScan& scan, const std::string& name, const char* attached) {
  if (attached) return attached;
  if (scan.next >= scan.argc) FailBadArgument("option " + name + " needs a value");
  return scan.argv[scan.next++];
}

InitSettings ParseArguments(int argc, char** argv) {
  InitSettings settings;
  OptionScan scan{argc, argv};
  const char* sizes[3];
  int nSizes = 0;
  bool sizeOptions = false;
  bool optionsEnded = false;
  while (scan.next < argc) {
    const char* arg = argv[scan.next++];
    if (optionsEnded || arg[0] != '-' || arg[1] == '\0') {
      if (nSizes == 3) FailBadArgument(std::string("unexpected argument '") + arg + "'");
      sizes[nSizes++] = arg;
      continue;
    }
    std::string name;
    const char* attached = nullptr;
    if (arg[1] == '-') {
      if (arg[2] == '\0') {
        optionsEnded = true;
        continue;
      }
      const char* equals = std::strchr(arg, '=');
      name = equals ? std::string(arg, equals) : std::string(arg);
      if (equals) attached = equals + 1;
    } else {
      name = std::string(arg, 2);
      if (arg[2] != '\0') attached = arg + 2;
    }
    auto is = [&](const char* shortName, const char* longName) {
      return name == shortName || name == longName;
    };
    if (is("-h", "--help")) {
      ShowAndExit(kHelp);
    } else if (name == "--version") {
      if (attached) FailBadArgument("option " + name + " takes no value");
      ShowAndExit("bpnet-init " BPNET_VERSION "\n");
    } else if (is("-f", "--fan-in")) {
      if (attached) FailBadArgument("option " + name + " takes no value");
      settings.fanIn = true;
    } else if (is("-i", "--inputs")) {
      settings.nInputNodes = ParseCount("inputs", OptionValue(scan, name, attached), 32766);
      sizeOptions = true;
    } else if (is("-H", "--hidden")) {
      settings.nHiddenNodes = ParseCount("hidden", OptionValue(scan, name, attached), 32766);
      sizeOptions = true;
    } else if (is("-O", "--outputs")) {
      settings.nOutputNodes = ParseCount("outputs", OptionValue(scan, name, attached), 32767);
      sizeOptions = true;
    } else if (is("-r", "--range")) {
      settings.range = ParseRange(OptionValue(scan, name, attached));
    } else if (is("-s", "--seed")) {
      settings.seed = ParseSeed(OptionValue(scan, name, attached));
      settings.seedGiven = true;
    } else if (is("-o", "--output")) {
      settings.output = OptionValue(scan, name, attached);
      if (settings.output.empty()) FailBadArgument("option " + name + " needs a file name");
    } else if (is("-m", "--many")) {
      settings.many = OptionValue(scan, name, attached);
      if (settings.many.empty()) FailBadArgument("option " + name + " needs a file name");
    } else {
      FailBadArgument("unknown option '" + name + "'");
    }
  }
  if (nSizes > 0) {
    if (sizeOptions) FailBadArgument("give the sizes either as options or as three numbers");
    if (nSizes != 3) FailBadArgument("three sizes needed: INPUTS HIDDEN OUTPUTS");
    settings.nInputNodes = ParseCount("inputs", sizes[0], 32766);
    settings.nHiddenNodes = ParseCount("hidden", sizes[1], 32766);
    settings.nOutputNodes = ParseCount("outputs", sizes[2], 32767);
  }
  if (settings.nInputNodes == 0) FailBadArgument("the number of inputs is missing (--inputs N)");
  if (settings.nHiddenNodes == 0) FailBadArgument("the number of hidden units is missing (--hidden N)");
  if (settings.nOutputNodes == 0) FailBadArgument("the number of outputs is missing (--outputs N)");
  if (!settings.many.empty() && (settings.seedGiven || !settings.output.empty())) {
    FailBadArgument("--many takes the seeds and files from its list, not --seed or --output");
  }
  return settings;
}

// The longest a weight and its separator can be in the file's form
// ("-1.23457e-05 ").
constexpr double kLongestWeightText = 13;

[[noreturn]] void FailNoRoom(const InitSettings& settings) {
  Fail("%s: not enough memory for a network of %ld-%ld-%ld\n", progname, settings.nInputNodes,
       settings.nHiddenNodes, settings.nOutputNodes);
}

// The weights of a seed into the network's arrays, in file order.
void DrawWeights(Network& net, uint64_t seed, double hiddenRange, double outputRange) {
  uint64_t state = seed;
  for (int h = 0; h < net.nHiddenNodes; ++h) {
    for (int i = 0; i <= net.nInputNodes; ++i) net.w1[h][i] = RandomWeight(state, hiddenRange);
  }
  for (int j = 0; j < net.nOutputNodes; ++j) {
    for (int h = 0; h <= net.nHiddenNodes; ++h) net.w2[j][h] = RandomWeight(state, outputRange);
  }
}

// One line of a --many list: "SEED FILE", the seed in digits, one space, and
// the file's name to the line's end (blanks included).
struct ManyLine {
  uint64_t seed;
  std::string output;
};

std::string ListName(const std::string& list) {
  return list == "-" ? std::string("(standard input)") : list;
}

ManyLine ParseManyLine(const std::string& list, long number, const std::string& line) {
  const std::string where = ListName(list) + ":" + std::to_string(number);
  // A list saved with CRLF line ends would name every file with a carriage
  // return at its end, which no one means and no listing shows.
  if (!line.empty() && line.back() == '\r') {
    FailBadArgument(where + ": the line ends in a carriage return (a list with CRLF line ends?)");
  }
  const size_t space = line.find(' ');
  if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
    FailBadArgument(where + ": expected 'SEED FILE'");
  }
  const std::string seed = line.substr(0, space);
  errno = 0;
  const unsigned long long value = std::strtoull(seed.c_str(), nullptr, 10);
  if (seed.find_first_not_of("0123456789") != std::string::npos || errno != 0) {
    FailBadArgument(where + ": seed must be a whole number from 0 to 2^64-1, not '" + seed + "'");
  }
  return {value, line.substr(space + 1)};
}


// The files of a --many list that were not there before it wrote them:
// removed again when the list can't be written to its end (a file that
// can't be written, a signal that ends the program, memory that runs out),
// so that a list that fails leaves none of them. A file that was there
// before holds the weights the list gave it, whole. (Names of the list's
// lines, room for all of them asked for first: nothing to allocate when
// memory runs out.)
std::vector<const std::string*> made;

void RemoveMade() {
  for (auto name = made.rbegin(); name != made.rend(); ++name) std::remove((*name)->c_str());
  made.clear();
}

bool Exists(const std::string& name) {
  struct stat info;
#ifdef _WIN32
  return stat(name.c_str(), &info) == 0 || errno != ENOENT;
#else
  // (A symbolic link with nothing at its end is there: a save writes through it.)
  return lstat(name.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
#endif
}

#ifndef _WIN32
// While the list is written, what would end or stop the program waits
// between two files: one that would end it is told (true), one that would
// stop it (a Ctrl-Z) is let through at once. Signals the program was
// started with blocked stay so.
bool EndingSignalWaits(const sigset_t& blockedBefore) {
  sigset_t waiting, stops;
  if (sigpending(&waiting) != 0) return false;
  sigemptyset(&stops);
  bool stopped = false;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&waiting, s) != 1 || sigismember(&blockedBefore, s) == 1) continue;
    if (s == SIGTSTP || s == SIGTTIN || s == SIGTTOU) {
      sigaddset(&stops, s);
      stopped = true;
    } else if (s != SIGCHLD && s != SIGCONT && s != SIGURG && s != SIGWINCH) {
      return true;
    }
  }
  if (stopped) {
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
  }
  return false;
}
#endif

// Writes the file of every line of the list, in its order; the whole list
// is read and checked first, so that a bad line writes nothing.
void WriteMany(const InitSettings& settings, Network& net, double hiddenRange,
               double outputRange) {
  std::FILE* in = settings.many == "-" ? stdin : std::fopen(settings.many.c_str(), "rb");
  if (!in) FailCantOpen(settings.many);
  std::vector<ManyLine> lines;
  std::string line;
  long number = 0;
  for (int c; (c = std::getc(in)) != EOF;) {
    if (c == '\n') {
      lines.push_back(ParseManyLine(settings.many, ++number, line));
      line.clear();
    } else if (c == '\0') {
      FailBadArgument(ListName(settings.many) + ":" + std::to_string(number + 1) + ": a NUL byte");
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  const bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) FailCantOpen(settings.many);
  if (!line.empty()) lines.push_back(ParseManyLine(settings.many, ++number, line));
  made.reserve(lines.size());
#ifndef _WIN32
  sigset_t blockedBefore;
  sigprocmask(SIG_BLOCK, nullptr, &blockedBefore);
  std::optional<SaveHold> held(std::in_place);
#endif
  for (const ManyLine& each : lines) {
    DrawWeights(net, each.seed, hiddenRange, outputRange);
    const bool isNew = !Exists(each.output);
    // Weights made from a seed can be made again: no rescue file, and no
    // flush to the disk for each of many files.
    if (!WriteWholeFile(each.output, WeightsText(net), nullptr, "", SaveSync::kCached)) {
      RemoveMade();
      FailCantWrite(each.output);
    }
    if (isNew) made.push_back(&each.output);
#ifndef _WIN32
    if (EndingSignalWaits(blockedBefore)) {
      RemoveMade();
      held.reset();  // (the signal ends the program here)
      std::_Exit(1);
    }
#endif
  }
  made.clear();
}

}  // namespace

int main(int argc, char** argv) {
  progname = "bpnet-init";
  bpnet::tools::WritesFailAtSizeLimit();
  std::set_new_handler([] {
    RemoveMade();
    Fail("%s: not enough memory\n", progname);
  });
  const InitSettings settings = ParseArguments(argc, argv);

  // The weights and their text at once, asked for up front: the system
  // grants large blocks lazily and would end the program later.
  const double weights = double(settings.nHiddenNodes) * double(settings.nInputNodes + 1) +
                         double(settings.nOutputNodes) * double(settings.nHiddenNodes + 1);
  const double rows = double(settings.nHiddenNodes + settings.nOutputNodes);
  if (weights * (sizeof(float) + kLongestWeightText) + rows * sizeof(PFLOAT) > double(MemoryLimit())) {
    FailNoRoom(settings);
  }

  Network net;
  net.nInputNodes = static_cast<Count>(settings.nInputNodes);
  net.nHiddenNodes = static_cast<Count>(settings.nHiddenNodes);
  net.nOutputNodes = static_cast<Count>(settings.nOutputNodes);
  if (!MatrixAllocate(net, &net.w1, net.nHiddenNodes, static_cast<Count>(net.nInputNodes + 1)) ||
      !MatrixAllocate(net, &net.w2, net.nOutputNodes, static_cast<Count>(net.nHiddenNodes + 1))) {
    FailNoMemory();
  }

  const double hiddenRange =
      settings.fanIn ? settings.range / std::sqrt(double(net.nInputNodes)) : settings.range;
  const double outputRange =
      settings.fanIn ? settings.range / std::sqrt(double(net.nHiddenNodes)) : settings.range;
  if (!settings.many.empty()) {
    WriteMany(settings, net, hiddenRange, outputRange);
    MatrixFree(net.w1, net.nHiddenNodes);
    MatrixFree(net.w2, net.nOutputNodes);
    return 0;
  }
  DrawWeights(net, settings.seed, hiddenRange, outputRange);

  const std::string text = WeightsText(net);
  if (settings.output.empty()) {
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written) FailCantWrite("(standard output)");
  } else {
    // Weights made from a seed can be made again: no rescue file.
    if (!WriteWholeFile(settings.output, text)) FailCantWrite(settings.output);
  }
  MatrixFree(net.w1, net.nHiddenNodes);
  MatrixFree(net.w2, net.nOutputNodes);
  return 0;
}
