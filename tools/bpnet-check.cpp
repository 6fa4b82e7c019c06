// bpnet-check: reads a run file and every file it names the way bpnet
// reads them, runs nothing and writes nothing, and reports each thing that
// would make a run do other than the files seem to say: counts that wrap,
// weights and pattern files that don't fit the network, words that stop a
// file's numbers, targets the outputs can't reach, outputs that would
// replace inputs or each other, files and folders that aren't there.
//
// Every rule comes from bpnet's own readers (io/): the run file's records,
// the token conversions and the pattern reader are the same code, so what
// is checked is what a run will read.

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define access _access
#define W_OK 2
#else
#include <unistd.h>
#endif

#include "bpnet/bpnet.h"
#include "cli/options.h"
#include "net/arrays.h"
#include "io/network_files.h"
#include "io/run_file.h"
#include "io/scan.h"
#include "cli/fail.h"
#include "sys/save_file.h"

using namespace bpnet::detail;

namespace {

const char* const kHelp =
    "Usage: bpnet-check [-en] [-df] RUNFILE\n"
    "Check a run file before bpnet runs it: read it and every file it names as\n"
    "bpnet would, run nothing, write nothing, and report each trap on a line\n"
    "RUNFILE:LINE: run K: what bpnet will do\n"
    "\n"
    "  -en, -df       bpnet's options (report interval, error threshold), read\n"
    "                 as bpnet reads them: before RUNFILE (bpnet ignores what\n"
    "                 follows it, and so the check reports it)\n"
    "  --wide-counts  the counts are read as bpnet --wide-counts reads them (32-bit);\n"
    "                 bpnet's other double-dash options are checked for a value\n"
    "                 bpnet refuses\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Run it in the folder bpnet will run in: file names are taken from there.\n"
    "It reports counts whose 16-bit value is not what is written, weights files\n"
    "with too few or too many numbers, pattern files that are not a whole number\n"
    "of patterns or hold fewer than the run asks for, words that stop a file's\n"
    "numbers early, infinities and NaN, targets outside 0..1, outputs that are\n"
    "inputs of their run or the run file, two runs writing one file that no run\n"
    "reads in between, an earlier run's output read as patterns, a later run's\n"
    "output replacing the patterns an earlier run read, output folders that\n"
    "don't exist or can't be written, names longer than the file system takes,\n"
    "input files that don't exist and that no earlier run writes, a learning\n"
    "rate of 0 or less or a momentum of 1 or more in a training run, records\n"
    "cut short, and more after the last record. A note (no finding) tells of a\n"
    "run whose output replaces its own or an earlier run's weights, so that the\n"
    "run file run again starts from other weights.\n"
    "\n"
    "Exit status: 0 when nothing is found (notes aside), 1 when something is, 2\n"
    "when the run file can't be read, the report can't be written, the memory\n"
    "runs out or the arguments are wrong.\n";

// The findings, on standard output as they are found. A note tells what a
// run does that may well be meant (a training that goes on from its own
// weights) and is no finding: it leaves the status 0.
struct Findings {
  std::string runFileName;
  int count = 0;
  int notes = 0;

  void Say(const std::string& where, const std::string& text) {
    ++count;
    std::printf("%s: %s\n", where.c_str(), text.c_str());
  }
  void AtLine(size_t line, const std::string& text) {
    Say(runFileName + ":" + std::to_string(line), text);
  }
  void AtRun(size_t line, int run, const std::string& text) {
    AtLine(line, "run " + std::to_string(run) + ": " + text);
  }
  void NoteAtRun(size_t line, int run, const std::string& text) {
    ++notes;
    std::printf("%s:%zu: run %d: note: %s\n", runFileName.c_str(), line, run, text.c_str());
  }
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A word as it can be shown on one line, from ScanWordStart(input,
// kWordShown): unprintable bytes as \xNN, long words cut.
constexpr size_t kWordShown = 25;

std::string Shown(const std::string& word) {
  std::string shown;
  for (unsigned char c : word.substr(0, kWordShown - 1)) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  if (word.size() >= kWordShown) shown += "...";
  return shown;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A real as bpnet's messages and files show one ("%g").
std::string Real(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string GigabytesShown(double gigabytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", gigabytes);
  return text;
}

std::string Network(const RunRecord& run) {
  return std::to_string(run.nInputNodes) + "-" + std::to_string(run.nHiddenNodes) + "-" +
         std::to_string(run.nOutputNodes) + " network";
}

// ---- the command line ------------------------------------------------------

struct CommandLine {
  std::string runFileName;
  int nReportErrors = 100;
  float ErrorLevel = 0.04f;
  bool wideCounts = false;  // --wide-counts: the counts are read in 32 bits
};

// bpnet's option rules: -e and -d followed directly by their number, other
// words that begin with '-' ignored. What bpnet would silently do other
// than the words say is reported.
CommandLine ScanArguments(int argc, char** argv, Findings& findings) {
  CommandLine line;
  bool runFileSeen = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--help" || arg == "-h") ShowAndExit(kHelp);
    if (arg == "--version") ShowAndExit("bpnet-check " BPNET_VERSION "\n");
  }
  // (Before -e is read, which it widens; like every option, only before the
  // run file name.)
  for (int a = 1; a < argc && argv[a][0] == '-'; ++a) {
    if (std::string(argv[a]) == "--wide-counts") line.wideCounts = true;
  }
  // bpnet's double-dash extensions: a value bpnet refuses is said; the
  // others change nothing that is checked here but the counts' width.
  bpnet::TrainingOptions extensions;
  bool wide = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (runFileSeen) {
      std::string text = "bpnet reads nothing after the run file name " +
                         Quoted(line.runFileName) + ": " + Quoted(arg) + " is ignored";
      if (!arg.empty() && arg[0] == '-') {
        text += " (an option goes before the run file name: bpnet " + arg + " " +
                line.runFileName + ")";
      }
      findings.Say("command line", text);
      continue;
    }
    if (arg.empty() || arg[0] != '-') {
      line.runFileName = arg;
      runFileSeen = true;
      continue;
    }
    std::string problem;
    const OptionRead extension = ExtensionOptionRead(arg, extensions, wide, problem);
    if (extension == OptionRead::kRefused) {
      findings.Say("command line", "bpnet stops at once with \"bpnet: " + problem + "\"");
    }
    if (extension != OptionRead::kNotOurs) continue;
    const char letter = arg.size() > 1 ? arg[1] : '\0';
    if (letter != 'e' && letter != 'd') {
      findings.Say("command line", "bpnet ignores " + Quoted(arg) +
                                       ": its options are -en and -df, the number right after "
                                       "the letter");
      continue;
    }
    TextInput value = TextInputFromString(arg.substr(2));
    int32_t written = 0;
    float real = 0.0f;
    const bool read = letter == 'e' ? ScanInt32(value, written) : ScanReal(value, real);
    const char* setting = letter == 'e' ? "report interval 100" : "error threshold 0.04";
    if (!read) {
      std::string next = a + 1 < argc ? argv[a + 1] : "";
      std::string text = "bpnet reads no number in " + Quoted(arg) + " and keeps the " + setting;
      if (arg.size() == 2 && !next.empty() && next[0] != '-' && !runFileSeen) {
        text += ", and takes " + Quoted(next) + " for the run file name (write " + arg + next +
                ", with no blank)";
      }
      findings.Say("command line", text);
      continue;
    }
    if (value.pos < value.end) {
      const std::string rest = arg.substr(2 + value.pos);
      findings.Say("command line", "bpnet reads " + Quoted(arg) + " as " +
                                       Quoted(arg.substr(0, 2 + value.pos)) + " and ignores " +
                                       Quoted(rest) +
                                       (rest[0] == ',' ? " (a decimal point is a \".\")" : ""));
    }
    if (letter == 'd') line.ErrorLevel = real;
    if (letter == 'e') {
      line.nReportErrors = line.wideCounts ? written : LowBits16(written);
      if (line.nReportErrors != written) {
        findings.Say("command line", Quoted(arg) + " is read as -e" +
                                         std::to_string(line.nReportErrors) +
                                         ": bpnet keeps the low 16 bits of a count "
                                         "(-32768 to 32767)");
      }
      if (line.nReportErrors == 0) {
        findings.Say("command line",
                     "a report interval of 0 is refused: bpnet stops at once with "
                     "\"bpnet: report interval must not be 0\"");
      }
    }
  }
  if (!runFileSeen) FailBadArgument("no run file named");
  const std::string together = ExtensionOptionsProblem(extensions);
  if (!together.empty()) {
    findings.Say("command line", "bpnet stops at once with \"bpnet: " + together + "\"");
  }
  return line;
}

// ---- files on disk ---------------------------------------------------------

// What the disk says of each name, asked once: nothing is written while
// the check runs, so a name's key and its file stay as they were, and a run
// file of many runs costs each name it spells once, not once for every
// comparison it takes part in (a key resolves every folder of the path).
struct NameFacts {
  bool keyKnown = false;
  std::string key;
  bool statKnown = false;
  bool found = false;
  struct stat info;
};

NameFacts& FactsOf(const std::string& name) {
  static std::map<std::string, NameFacts> facts;
  return facts[name];
}

// The name's file as stat finds it, or nullptr when there is none.
const struct stat* StatOf(const std::string& name) {
  NameFacts& facts = FactsOf(name);
  if (!facts.statKnown) {
    facts.statKnown = true;
    facts.found = ::stat(name.c_str(), &facts.info) == 0;
  }
  return facts.found ? &facts.info : nullptr;
}

// The same file whatever the spelling: "w.txt", "./w.txt" and a path
// through a symbolic link are one key.
const std::string& FileKey(const std::string& name) {
  NameFacts& facts = FactsOf(name);
  if (!facts.keyKnown) {
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::weakly_canonical(std::filesystem::absolute(name, error), error);
    facts.key = error ? name : path.lexically_normal().string();
    facts.keyKnown = true;
  }
  return facts.key;
}

// The same regular file by any name or link, as bpnet tells its inputs and
// outputs apart (a name ends at its first NUL, as bpnet's saves take it).
bool SameRegular(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return SameRegularFile(a, b);
#else
  const std::string first = SaveName(a), second = SaveName(b);
  const struct stat* one = StatOf(first);
  if (!one || !S_ISREG(one->st_mode)) return false;
  if (first == second) return true;
  const struct stat* other = StatOf(second);
  return other && one->st_dev == other->st_dev && one->st_ino == other->st_ino;
#endif
}

// One file, as bpnet tells files apart before a run (the same regular file
// by any name or link), or, for a file an earlier run has yet to write, the
// same name by its key.
bool OneFile(const std::string& a, const std::string& b) {
  return SameRegular(a, b) || FileKey(a) == FileKey(b);
}

// A device or a FIFO, such as /dev/null: written in place, never replaced.
bool IsSpecial(const std::string& name) {
  const struct stat* info = StatOf(name);
  return info && !S_ISREG(info->st_mode) && !S_ISDIR(info->st_mode);
}

bool IsFolder(const std::string& name) {
  struct stat info;
  return ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The system's reason, as every message gives it: in parentheses.
std::string Because(int error) { return " (" + std::string(std::strerror(error)) + ")"; }

// Why an input file can't be read, or "" when it can, and then `input` holds
// it open for the checks of its numbers: a file is opened once, as bpnet
// opens it once (what a FIFO holds can be read only once).
std::string WhyNotReadable(const std::string& name, TextInput& input) {
  struct stat info;
  if (::stat(name.c_str(), &info) != 0)
    return errno == ENOENT ? "doesn't exist" : "can't be read" + Because(errno);
  if (S_ISDIR(info.st_mode)) return "is a folder";
  errno = 0;
  if (!TextInputOpen(name, input)) return "can't be read" + Because(errno ? errno : EIO);
  return "";
}

// Why an output file can't be written, or "" when it can.
std::string WhyNotWritable(const std::string& name) {
  // Another user's file, FIFO or link in a sticky folder that everyone may
  // write (/tmp): bpnet writes nothing through it, since it may have been
  // put there to catch what is written.
  if (PlantedInSharedFolder(name)) {
    return "is another user's, in a folder that everyone may write (sticky, such as /tmp)";
  }
  struct stat info;
  if (::stat(name.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return "is a folder";
    return access(name.c_str(), W_OK) == 0 ? "" : "can't be written" + Because(errno);
  }
  // Nothing there yet (or a folder of its path isn't one): the folder must
  // take a new file. Any other reason, such as a name longer than the file
  // system takes, is the system's.
  if (errno != ENOENT && errno != ENOTDIR) return "can't be written" + Because(errno);
  std::filesystem::path folder = std::filesystem::path(name).parent_path();
  const std::string shown = folder.empty() ? "." : folder.string();
  if (folder.empty()) folder = ".";
  if (::stat(folder.string().c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return "is in the folder " + shown + ", which can't be reached" + Because(errno);
    }
    return "is in the folder " + shown + ", which doesn't exist";
  }
  if (!S_ISDIR(info.st_mode)) return "is in " + shown + ", which is not a folder";
  if (access(folder.string().c_str(), W_OK) != 0) {
    return "is in the folder " + shown + ", where no file can be made" + Because(errno);
  }
  return "";
}

// ---- numbers in a file -----------------------------------------------------

// What stopped a walk through a file's numbers: its end, or a word that no
// number begins with, which stops every later number of the file.
struct NumbersEnd {
  bool stopped = false;
  std::string word;
  size_t line = 0;
};

bool CanBeginNumber(int c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Walks a file's numbers the way successive "%f" reads take them: each
// item is a number, or a sign or point with no digits (a read that fails
// but consumes it, so the next read goes on behind it). visit(item, value,
// line, first) is called for each; item counts from 0, first is the
// item's first character, and a failed one is marked by ok false.
// The walk ends after `most` items, where the reading must end as bpnet's
// does (a FIFO or a device: its rest may never end).
template <class Visit>
NumbersEnd WalkNumbers(TextInput& input, Visit visit, int64_t most = INT64_MAX) {
  NumbersEnd end;
  for (int64_t item = 0; item < most; ++item) {
    ScanSkipSpace(input);
    const int first = TextInputPeek(input);
    if (first < 0) return end;
    const size_t line = TextInputLine(input);
    float value = 0.0f;
    if (ScanReal(input, value)) {
      visit(item, true, value, line, first);
    } else if (CanBeginNumber(first)) {
      visit(item, false, value, line, first);
    } else {
      end.stopped = true;
      end.line = line;
      end.word = ScanWordStart(input, kWordShown);
      return end;
    }
  }
  return end;
}

std::string FileLine(const std::string& name, size_t line) {
  return name + " line " + std::to_string(line);
}

std::string StopWord(const NumbersEnd& end) {
  std::string text = Quoted(Shown(end.word)) + " is no number";
  const char c = end.word.empty() ? '\0' : end.word[0];
  if (c == 'I' || c == 'N' || c == 'i' || c == 'n') text += " (bpnet reads +INF, -INF, +NAN, -NAN)";
  if (c == ',' || c == ';') {
    text += " (numbers are separated by blanks or line ends, and a decimal point is a \".\")";
  }
  return text;
}

// ---- one run ---------------------------------------------------------------

enum FileKind { kResults, kErrorLog, kPatterns, kWeights, kWeightsOut };

const char* KindName(FileKind kind) {
  static const char* const names[] = {"results file", "error log", "pattern file", "weights file",
                                      "final weights file"};
  return names[kind];
}

// A file that an earlier run writes.
struct Written {
  int run;
  FileKind kind;
  size_t line;          // of its name in the run file
  int64_t weights;      // the numbers a final weights file holds
  std::string network;  // its network, for messages
  bool readSince = false;
  int64_t numbers = -1;  // the numbers the file holds as the run leaves it (-1: not known)
};

// A weights or pattern file as it is before the run file runs: read by a
// run before any run writes it.
struct ReadFirst {
  int run;
  FileKind kind;
  size_t line;  // of its name in the run file
};

struct RunCheck {
  Findings& findings;
  const CommandLine& command;
  std::map<std::string, Written>& written;
  std::map<std::string, ReadFirst>& readFirst;
  int run;  // from 1
  const RunRecord& record;
  const RunRecordSource& source;
  int64_t patternsRead = -1;  // as bpnet reads them (-1: not known)

  size_t FieldLine(int field) const { return source.line[field]; }
  void Say(int field, const std::string& text) { findings.AtRun(FieldLine(field), run, text); }

  bool NetworkValid() const {
    const int most = command.wideCounts ? INT_MAX : 32767;
    return record.nInputNodes >= 1 && record.nHiddenNodes >= 1 && record.nOutputNodes >= 1 &&
           record.nInputNodes < most && record.nHiddenNodes < most;
  }

  void CheckFieldsEndWords();
  bool CheckCounts();
  void CheckWeights();
  void CheckWeightsNumbers(const std::string& name, TextInput& input);
  void CheckPatterns();
  void ReadPatterns(const std::string& name, TextInput& input, std::vector<std::string>& told);
  void CheckPatternsWritten(const Written& writer);
  void RecordInputs();
  void CheckOutputs();
  void CheckReplacedInput(int field, FileKind kind, const std::string& key,
                          const std::string& what);
  bool CheckReadable(int field, FileKind kind, const std::string& name, TextInput& input);
};

// A pattern file as runs of one network and count read it: its findings
// and the patterns read.
struct PatternsSeen {
  bool known = false;
  std::vector<std::string> told;
  int64_t patterns = -1;
};

PatternsSeen& PatternsSeenOf(const std::string& name, const RunRecord& record) {
  static std::map<std::tuple<std::string, int, int, int>, PatternsSeen> seen;
  return seen[{name, record.nInputNodes, record.nOutputNodes, record.nPatterns}];
}

const char* const kFieldNames[kRunRecordFields] = {
    "results file",           "error log",
    "pattern file",           "weights file",
    "final weights file",     "number of patterns",
    "number of iterations",   "number of input units",
    "number of hidden units", "number of output units",
    "learning rate",          "momentum"};

// A count or real that stops inside its word: the next field starts there.
void RunCheck::CheckFieldsEndWords() {
  const int counts[kRunRecordCounts] = {record.nPatterns, record.nIterations, record.nInputNodes,
                                        record.nHiddenNodes, record.nOutputNodes};
  for (int field = kRunRecordNames; field < kRunRecordFields; ++field) {
    const int after = source.after[field];
    if (after < 0 || after == ' ' || (after >= '\t' && after <= '\r')) continue;
    const std::string value = field < kRunRecordNames + kRunRecordCounts
                                  ? std::to_string(counts[field - kRunRecordNames])
                                  : Real(field == kRunRecordFields - 2 ? record.eta : record.alpha);
    const std::string next = field + 1 < kRunRecordFields
                                 ? std::string("the ") + kFieldNames[field + 1]
                                 : std::string("the next record");
    const std::string stop = Quoted(Shown(std::string(1, static_cast<char>(after))));
    Say(field, std::string("the ") + kFieldNames[field] + " is read as " + value +
                   " from a word that goes on with " + stop + ": bpnet starts " + next +
                   " at the " + stop);
  }
}

// The five counts: what each becomes, and counts no network can have; the
// learning rate and momentum of a run that trains. False when the network
// can't be made: bpnet stops at this run before it reads a file.
bool RunCheck::CheckCounts() {
  static const char* const what[kRunRecordCounts] = {"patterns", "iterations", "input units",
                                                     "hidden units", "output units"};
  const int counts[kRunRecordCounts] = {record.nPatterns, record.nIterations, record.nInputNodes,
                                        record.nHiddenNodes, record.nOutputNodes};
  for (int c = 0; c < kRunRecordCounts; ++c) {
    const int field = kRunRecordNames + c;
    const int32_t written = source.countWritten[c];
    const int value = counts[c];
    if (value == written && value >= 1) continue;
    std::string text;
    if (value != written) {
      text = std::to_string(written) + " " + what[c] + " is read as " + std::to_string(value) +
             " (bpnet keeps the low 16 bits of a count: -32768 to 32767)";
    } else {
      text = std::to_string(value) + " " + what[c];
    }
    if (c == 1) {
      if (value <= 0) {
        text +=
            ": this run is a test that runs no iteration: its results are all 0.000000 and its "
            "final weights are its initial ones";
      } else if (value == 1) {
        text += ": this run is a test (one iteration)";
      } else {
        text += ": this run trains for at most " + std::to_string(value) + " iterations";
      }
    } else if (value < 1) {
      text +=
          ": bpnet stops at this run with \"Sorry! Not enough memory for nodes\" (a count must "
          "be at least 1)";
    }
    Say(field, text);
  }
  for (int c : {2, 3}) {
    if (counts[c] == 32767 && !command.wideCounts) {
      Say(kRunRecordNames + c, std::string("32767 ") + what[c] +
                                   " is one too many (at most 32766: the weight rows of one more "
                                   "wrap): bpnet stops at this run with \"Sorry! Not enough memory "
                                   "for nodes\"");
    }
  }
  // The learning rate and the momentum matter to a run that trains (an
  // infinite or NaN one to a test too: its one update makes the weights so).
  const double eta = record.eta, alpha = record.alpha;
  const int etaField = kRunRecordFields - 2, alphaField = kRunRecordFields - 1;
  if (record.nIterations >= 1 && (!std::isfinite(eta) || !std::isfinite(alpha))) {
    const bool etaBad = !std::isfinite(eta);
    const double bad = etaBad ? eta : alpha;
    Say(etaBad ? etaField : alphaField,
        std::string("the ") + (etaBad ? "learning rate" : "momentum") + " is " +
            (std::isnan(bad) ? "NaN" : "infinite") +
            ": bpnet stops at this run with \"bpnet: arithmetic overflow in iteration 0\"");
  } else if (record.nIterations > 1) {
    if (!(eta > 0.0)) {
      Say(etaField, "the learning rate is " + Real(eta) + ": " +
                        (eta == 0.0 ? std::string("the training changes no weight")
                                    : std::string("the training can't bring the error down with "
                                                  "it")));
    }
    if (alpha >= 1.0) {
      Say(alphaField, "the momentum is " + Real(alpha) +
                          ", 1 or more: each weight change carries on all of the one before and "
                          "more, so the changes grow without end");
    } else if (alpha < 0.0) {
      Say(alphaField, "the momentum is " + Real(alpha) +
                          ", below 0: each weight change takes back part of the one before");
    }
  }
  if (record.nPatterns < 1 || !NetworkValid()) return false;
  const bool fits = command.wideCounts
                        ? NetworkFitsWide(record.nPatterns, record.nInputNodes,
                                          record.nHiddenNodes, record.nOutputNodes)
                        : NetworkFits(record.nPatterns, record.nInputNodes, record.nHiddenNodes,
                                      record.nOutputNodes);
  if (!fits) {
    const double gigabytes = NetworkBytes(record.nPatterns, record.nInputNodes, record.nHiddenNodes,
                                          record.nOutputNodes) /
                             1e9;
    Say(kRunRecordNames, "a " + Network(record) + " with " + std::to_string(record.nPatterns) +
                             " patterns needs about " + GigabytesShown(gigabytes) +
                             " GB, more than this machine lets bpnet have: bpnet stops at this run "
                             "with \"Sorry! Not enough memory for nodes\"");
    return false;
  }
  return true;
}

// An input file of the run: there, or written by an earlier run. Returns
// true when its contents can be checked now (it exists and no earlier run
// replaces it), and then `input` holds it open.
bool RunCheck::CheckReadable(int field, FileKind kind, const std::string& name,
                             TextInput& input) {
  const std::string key = FileKey(name);
  auto earlier = written.find(key);
  if (earlier != written.end()) {
    earlier->second.readSince = true;
    return false;
  }
  const std::string why = WhyNotReadable(name, input);
  if (why.empty()) return true;
  std::string text = std::string("the ") + KindName(kind) + " " + name + " " + why;
  if (why == "doesn't exist" && run > 1) text += ", and no earlier run writes it";
  text += ": bpnet stops at this run with \"bpnet: can't open file " + name + "\"";
  if (kind == kWeights && why == "doesn't exist" && NetworkValid()) {
    text += " (bpnet-init " + std::to_string(record.nInputNodes) + " " +
            std::to_string(record.nHiddenNodes) + " " + std::to_string(record.nOutputNodes) +
            " -o " + name + " makes one)";
  }
  Say(field, text);
  return false;
}

void RunCheck::CheckWeights() {
  const std::string& name = record.szWeights;
  const int field = 3;
  const int64_t needed =
      NetworkValid() ? WeightsInFile(record.nInputNodes, record.nHiddenNodes, record.nOutputNodes)
                     : 0;
  auto earlier = written.find(FileKey(name));
  if (earlier != written.end() && NetworkValid()) {
    const Written& writer = earlier->second;
    const std::string by = name + " is written by run " + std::to_string(writer.run);
    if (writer.kind != kWeightsOut) {
      Say(field, by + " as its " + KindName(writer.kind) +
                     ", not as weights: bpnet reads its "
                     "numbers as this run's weights all the same");
    } else if (writer.weights != needed) {
      std::string text = by + " for a " + writer.network + " (" + std::to_string(writer.weights) +
                         " numbers), but this run's " + Network(record) + " has " +
                         std::to_string(needed) + " weights: ";
      text += writer.weights < needed
                  ? "the last " + std::to_string(needed - writer.weights) + " start at 0"
                  : "bpnet uses the first " + std::to_string(needed) + " and ignores the other " +
                        std::to_string(writer.weights - needed);
      Say(field, text + " (are the layer sizes right?)");
    }
  }
  TextInput input;
  if (!CheckReadable(field, kWeights, name, input) || !NetworkValid()) return;
  CheckWeightsNumbers(name, input);
}

void RunCheck::CheckWeightsNumbers(const std::string& name, TextInput& input) {
  const int field = 3;
  const int64_t needed = WeightsInFile(record.nInputNodes, record.nHiddenNodes, record.nOutputNodes);
  TextInputCountLines(input);
  int64_t numbers = 0, items = 0;
  bool strayTold = false, infiniteTold = false;
  const NumbersEnd end =
      WalkNumbers(input, [&](int64_t item, bool ok, float value, size_t line, int first) {
        items = item + 1;
        if (ok) ++numbers;
        if (item >= needed) return;
        if (!ok && !strayTold) {
          strayTold = true;
          Say(field,
              FileLine(name, line) + ": a " + Quoted(std::string(1, static_cast<char>(first))) +
                  " with no digits is no number: bpnet leaves weight " + std::to_string(item + 1) +
                  " at 0, and each number after it lands one "
                  "weight further on");
        }
        if (ok && !std::isfinite(value) && !infiniteTold) {
          infiniteTold = true;
          Say(field,
              FileLine(name, line) + ": weight " + std::to_string(item + 1) + " is " +
                  (std::isnan(value) ? "NaN" : "infinite") +
                  ": bpnet stops at this run with \"bpnet: arithmetic overflow in iteration 0\"");
        }
      },
      // A FIFO or a device: as far as bpnet reads, so more weights than the
      // network has are not seen.
      IsSpecial(name) ? needed : INT64_MAX);
  if (TextInputReadFailed(input)) {
    Say(field, "the weights file " + name +
                   " can't be read to its end: bpnet stops at this run "
                   "with \"bpnet: can't open file " +
                   name + "\"");
    return;
  }
  const std::string sizes =
      ", but the " + Network(record) + " has " + std::to_string(needed) + " weights";
  if (end.stopped && items < needed) {
    Say(field, FileLine(name, end.line) + ": " + StopWord(end) +
                   ", and bpnet reads no further: " + std::to_string(items) + " of the " +
                   std::to_string(needed) + " weights are read, the other " +
                   std::to_string(needed - items) + " start at 0");
  } else if (items < needed) {
    Say(field, name + " holds " + Plural(numbers, "number", "numbers") + sizes + ": the last " +
                   std::to_string(needed - items) +
                   " start at 0, without a word from bpnet "
                   "(are the layer sizes right?)");
  } else if (numbers > needed) {
    Say(field, name + " holds " + std::to_string(numbers) + " numbers" + sizes +
                   ": bpnet uses the first " + std::to_string(needed) + " and ignores the other " +
                   std::to_string(numbers - needed) + " (are the layer sizes right?)");
  }
}

std::string PatternLayout(const RunRecord& record) {
  const int nIn = record.nInputNodes, nOut = record.nOutputNodes;
  return std::to_string(static_cast<int64_t>(nIn) + nOut + 1) + " numbers (" +
         Plural(nIn, "input", "inputs") + ", " + Plural(nOut, "target", "targets") +
         " and an identifier)";
}

// What bpnet says of a pattern file that holds fewer patterns than asked for.
std::string FewerPatterns(int64_t read, const RunRecord& record) {
  if (read == 0) {
    return "bpnet stops at this run with \"bpnet: no patterns in file " + record.szPattern + "\"";
  }
  return "bpnet says \"bpnet:  " + std::to_string(read) + " out of " +
         std::to_string(record.nPatterns) + " patterns read\" and trains on " +
         std::to_string(read);
}

// A pattern file that an earlier run writes as one of its outputs: what
// this run reads is that output, in place of any patterns there now.
void RunCheck::CheckPatternsWritten(const Written& writer) {
  const std::string& name = record.szPattern;
  const std::string of = "run " + std::to_string(writer.run) + "'s " + KindName(writer.kind);
  std::string text = "the pattern file " + name + " is " + of + " (line " +
                     std::to_string(writer.line) + "): ";
  struct stat info;
  if (::stat(name.c_str(), &info) == 0) {
    text += "run " + std::to_string(writer.run) +
            " replaces the file there now before this run reads it, and ";
  }
  text += "bpnet reads " + of + " as this run's patterns all the same";
  if (writer.numbers >= 0) {
    const int64_t perPattern =
        static_cast<int64_t>(record.nInputNodes) + record.nOutputNodes + 1;
    const int64_t whole = writer.numbers / perPattern;
    text += "; it holds " + Plural(writer.numbers, "number", "numbers");
    if (writer.numbers % perPattern != 0) {
      text += ", not a whole number of patterns of " + PatternLayout(record);
    }
    if (whole < record.nPatterns) {
      text += ", " + Plural(whole, "pattern", "patterns") + " where the run asks for " +
              std::to_string(record.nPatterns) + ": " + FewerPatterns(whole, record);
    }
  }
  Say(2, text);
}

void RunCheck::CheckPatterns() {
  const std::string& name = record.szPattern;
  const int field = 2;
  auto earlier = written.find(FileKey(name));
  if (earlier != written.end() && NetworkValid() && record.nPatterns >= 1) {
    CheckPatternsWritten(earlier->second);
  }
  // The patterns as bpnet reads them, with the pattern reader itself.
  TextInput input;
  if (!CheckReadable(field, kPatterns, name, input) || !NetworkValid() || record.nPatterns < 1)
    return;
  // What a pattern file gives a run depends on the file, the network and the
  // count alone, and nothing is written while the check runs: a file that
  // many runs read alike (a sweep's shared patterns) is read for the first
  // of them, and what it gave is told again for the others. (A FIFO or a
  // device is read each time, as bpnet reads it.)
  const bool special = IsSpecial(name);
  PatternsSeen& seen = PatternsSeenOf(name, record);
  if (special || !seen.known) {
    seen.told.clear();
    ReadPatterns(name, input, seen.told);
    seen.patterns = patternsRead;
    seen.known = !special;
  }
  patternsRead = seen.patterns;
  for (const std::string& text : seen.told) Say(field, text);
}

// The findings of a pattern file as this run reads it, into `told`; the
// patterns read into patternsRead.
void RunCheck::ReadPatterns(const std::string& name, TextInput& input,
                            std::vector<std::string>& told) {
  const int nIn = record.nInputNodes, nOut = record.nOutputNodes;
  const int64_t perPattern = static_cast<int64_t>(nIn) + nOut + 1;
  const std::string layout = PatternLayout(record);
  TextInputCountLines(input);
  std::vector<float> inputs(static_cast<size_t>(nIn)), targets(static_cast<size_t>(nOut));
  int p = 0;
  int64_t outside = 0;
  double floor = 0.0;  // the part of the error no output can remove
  std::string firstOutside;
  bool infiniteTold = false;
  while (p < record.nPatterns) {
    std::fill(inputs.begin(), inputs.end(), 0.0f);
    std::fill(targets.begin(), targets.end(), 0.0f);
    float id = 0.0f;
    ScanSkipSpace(input);
    const size_t line = TextInputLine(input);
    if (!PatternRead(input, inputs.data(), nIn, targets.data(), nOut, id)) break;
    ++p;
    for (int i = 0; i < nIn && !infiniteTold; ++i) {
      if (!std::isfinite(inputs[i])) {
        infiniteTold = true;
        told.push_back(
            FileLine(name, line) + ": input " + std::to_string(i + 1) + " of pattern " +
                std::to_string(p) + " is " + (std::isnan(inputs[i]) ? "NaN" : "infinite") +
                ": bpnet stops at this run with \"bpnet: arithmetic overflow in iteration 0\"");
      }
    }
    for (int j = 0; j < nOut; ++j) {
      const float t = targets[j];
      if (!std::isfinite(t)) {
        if (!infiniteTold) {
          infiniteTold = true;
          told.push_back( FileLine(name, line) + ": target " + std::to_string(j + 1) + " of pattern " +
                         std::to_string(p) + " is " + (std::isnan(t) ? "NaN" : "infinite") +
                         ": bpnet stops at this run with \"bpnet: arithmetic overflow in "
                         "iteration 0\"");
        }
        continue;
      }
      if (t >= 0.0f && t <= 1.0f) continue;
      const double gap = t < 0.0f ? -static_cast<double>(t) : static_cast<double>(t) - 1.0;
      floor += gap * gap;
      if (outside++ == 0) {
        firstOutside = FileLine(name, line) + ": target " + std::to_string(j + 1) + " of pattern " +
                       std::to_string(p) + " is " + Real(t);
      }
    }
  }
  const bool readFailed = TextInputReadFailed(input);
  patternsRead = p;
  // Why the reading ended before the run's count: what the next read meets.
  NumbersEnd cut;
  if (p < record.nPatterns) {
    ScanSkipSpace(input);
    const int next = TextInputPeek(input);
    if (next >= 0 && !CanBeginNumber(next)) {
      cut.stopped = true;
      cut.line = TextInputLine(input);
      cut.word = ScanWordStart(input, kWordShown);
    } else if (next >= 0) {
      cut.line = TextInputLine(input);
    }
  }
  if (readFailed) {
    told.push_back( "the pattern file " + name +
                   " can't be read to its end: bpnet stops at this run "
                   "with \"bpnet: can't open file " +
                   name + "\"");
    return;
  }
  if (outside > 0) {
    floor /= p;
    std::string text = firstOutside + ", outside 0..1";
    if (outside > 1) text += " (" + std::to_string(outside) + " targets in all)";
    text +=
        ", where the network's outputs (logistic units, between 0 and 1) never reach: the "
        "error can't fall below " +
        Real(floor);
    if (floor >= command.ErrorLevel) {
      text += ", so this run can't stop at the error threshold " + Real(command.ErrorLevel) +
              " and trains all its iterations";
    }
    told.push_back( text);
  }

  if (p < record.nPatterns) {
    std::string text;
    if (cut.stopped) {
      text = FileLine(name, cut.line) + ": " + StopWord(cut) +
             ", and bpnet reads no further: " + Plural(p, "pattern is", "patterns are") + " read";
    } else if (cut.line > 0) {
      text = FileLine(name, cut.line) + ": an input of pattern " + std::to_string(p + 1) +
             " is a sign or point with no digits, and bpnet reads no further: " +
             Plural(p, "pattern is", "patterns are") + " read";
    } else {
      text = name + " holds " + Plural(p, "pattern", "patterns") + " of " + layout;
    }
    text += ", but the run asks for " + std::to_string(record.nPatterns) + ": " +
            FewerPatterns(p, record);
    told.push_back( text);
  }

  // The file to its end: a whole number of patterns of this network? (Not
  // for a FIFO or a device, which is read once and only as far as bpnet
  // reads it.)
  if (IsSpecial(name)) return;
  TextInput whole;
  if (!TextInputOpen(name, whole)) return;
  TextInputCountLines(whole);
  int64_t numbers = 0;
  const NumbersEnd end =
      WalkNumbers(whole, [&](int64_t, bool ok, float, size_t, int) { numbers += ok; });
  // A word that stops the numbers leaves the rest unread: then only what
  // bpnet reads counts, and that is told above.
  if (!end.stopped && numbers % perPattern != 0) {
    told.push_back( name + " holds " + Plural(numbers, "number", "numbers") +
                   ", not a whole number of patterns of " + layout + ": bpnet reads " +
                   std::to_string(perPattern) +
                   " at a time all the same, so the patterns after "
                   "the first may be read out of step (are the layer sizes right?)");
  }
}

// The weights and pattern files as they are before the run file runs, by
// the first run that reads each: an output of a later run (or of this run)
// that replaces one is told in CheckReplacedInput.
void RunCheck::RecordInputs() {
  const std::pair<FileKind, const std::string*> inputs[] = {{kWeights, &record.szWeights},
                                                            {kPatterns, &record.szPattern}};
  for (const auto& [kind, name] : inputs) {
    const std::string key = FileKey(*name);
    if (IsSpecial(*name) || written.count(key) || readFirst.count(key)) continue;
    readFirst[key] = ReadFirst{run, kind, FieldLine(kind == kWeights ? 3 : 2)};
  }
}

// An output that replaces a weights or pattern file as it was before the
// run file ran. Weights: the run file run again starts from other weights,
// which may well be meant (a training that goes on), so it is a note.
// Patterns: they are lost.
void RunCheck::CheckReplacedInput(int field, FileKind kind, const std::string& key,
                                  const std::string& what) {
  auto first = readFirst.find(key);
  if (first == readFirst.end()) return;
  const ReadFirst reader = first->second;
  readFirst.erase(first);
  // This run's own pattern file, or its weights as its results or log, are
  // refused by bpnet, and told above.
  if (reader.run == run && (reader.kind == kPatterns || kind != kWeightsOut)) return;
  const std::string reading = reader.run == run ? "this run" : "run " + std::to_string(reader.run);
  const std::string whose =
      reader.run == run ? "this run's"
                        : reading + "'s " + std::string(KindName(reader.kind)) + " (line " +
                              std::to_string(reader.line) + ")";
  if (reader.kind == kPatterns) {
    Say(field, what + " is also " + whose +
                   ": it replaces the patterns there once " + reading +
                   " has read them, so they are lost, and running the run file again gives " +
                   reading + " this " + KindName(kind) + " as its patterns");
    return;
  }
  std::string text = what + " is also " +
                     (reader.run == run ? "this run's weights file" : whose) + ": ";
  if (kind == kWeightsOut) {
    text += "the trained weights replace the weights there, so running the run file again "
            "starts " + reading + " from them";
  } else {
    text += "it replaces the weights there, so running the run file again gives " + reading +
            " this " + KindName(kind) + " as its weights";
  }
  findings.NoteAtRun(FieldLine(field), run, text);
}

void RunCheck::CheckOutputs() {
  struct Output {
    int field;
    FileKind kind;
    const std::string& name;
  };
  const Output outputs[] = {{4, kWeightsOut, record.szWeightsOut},
                            {1, kErrorLog, record.szError},
                            {0, kResults, record.szResults}};
  std::vector<const Output*> done;
  for (const Output& out : outputs) {
    // What is written to a device or a FIFO replaces nothing (another
    // user's FIFO in a shared folder is not written at all: told below).
    if (IsSpecial(out.name) && !PlantedInSharedFolder(out.name)) continue;
    const std::string key = FileKey(out.name);
    const std::string what = std::string("the ") + KindName(out.kind) + " " + out.name;
    // The inputs of this run, and the run file.
    // (bpnet refuses such a run before it writes anything.)
    const std::string refused =
        ": bpnet stops at this run, before it writes anything, with \"bpnet: "
        "can't write file " +
        out.name + "\"";
    if (OneFile(out.name, command.runFileName)) {
      Say(out.field, what + " is the run file itself" + refused);
    } else if (OneFile(out.name, record.szPattern)) {
      Say(out.field, what + " is also this run's pattern file" + refused);
    } else if (out.kind != kWeightsOut && OneFile(out.name, record.szWeights)) {
      Say(out.field, what + " is also this run's weights file" + refused);
    }
    // The outputs before it in this run.
    for (const Output* before : done) {
      if (OneFile(before->name, out.name)) {
        Say(out.field, what + " is also this run's " + KindName(before->kind) + ": the " +
                           KindName(out.kind) + " replaces it");
      }
    }
    // Where a signal has bpnet save the weights, which bpnet refuses as it
    // refuses an output that is an input.
    const std::string interrupted = InterruptedWeightsName(out.name);
    const bool interruptedIsRunFile =
        out.kind == kWeightsOut && OneFile(interrupted, command.runFileName);
    if (interruptedIsRunFile || (out.kind == kWeightsOut && OneFile(interrupted, record.szPattern))) {
      Say(out.field, "the weights of an interrupted run, " + interrupted + ", would replace " +
                         (interruptedIsRunFile ? "the run file itself" : "this run's pattern file") +
                         ": bpnet stops at this run, before it writes anything, with \"bpnet: can't "
                         "write file " + interrupted + "\"");
    }
    done.push_back(&out);
    CheckReplacedInput(out.field, out.kind, key, what);
    // An earlier run's output that no run has read since.
    auto earlier = written.find(key);
    if (earlier != written.end() && !earlier->second.readSince) {
      Say(out.field, what + " is also written by run " + std::to_string(earlier->second.run) +
                         " (its " + KindName(earlier->second.kind) + ", line " +
                         std::to_string(earlier->second.line) +
                         "), and no run reads it in "
                         "between: run " +
                         std::to_string(earlier->second.run) + "'s is lost");
    }
    const std::string why = WhyNotWritable(out.name);
    if (!why.empty()) {
      std::string text = what + " " + why + ": ";
      if (out.kind == kResults) {
        text += "bpnet says \"bpnet: can't write file " + out.name +
                "\" after the training and writes the results to the console instead";
      } else if (out.kind == kErrorLog) {
        text += "bpnet stops at this run, before training, with \"bpnet: can't open file " +
                out.name + "\"";
      } else {
        text += "bpnet trains, then can't save the weights (\"bpnet: can't write file " + out.name +
                "\"), puts them in a rescue file and stops";
      }
      Say(out.field, text);
    }
  }
  // Recorded after the checks, so a run's own outputs don't meet themselves.
  for (const Output& out : outputs) {
    if (IsSpecial(out.name)) continue;
    Written w{run, out.kind, FieldLine(out.field), 0, "", false};
    if (out.kind == kWeightsOut && NetworkValid()) {
      w.weights = WeightsInFile(record.nInputNodes, record.nHiddenNodes, record.nOutputNodes);
      w.network = Network(record);
      w.numbers = w.weights;
    }
    // A line per pattern read: its number, the outputs and its identifier.
    if (out.kind == kResults && NetworkValid() && patternsRead >= 0) {
      w.numbers = patternsRead * (static_cast<int64_t>(record.nOutputNodes) + 2);
    }
    written[FileKey(out.name)] = w;
  }
}

}  // namespace

int main(int argc, char** argv) {
  progname = "bpnet-check";
  // Memory that runs out (a run file of very many runs under a small
  // address space) ends the check with one line, not an abort.
  std::set_new_handler([] { FailWith(2, "%s: not enough memory\n", progname); });
  Findings findings;
  const CommandLine command = ScanArguments(argc, argv, findings);
  findings.runFileName = command.runFileName;
  const std::string& runFileName = command.runFileName;

  TextInput runFile;
  errno = 0;
  if (IsFolder(runFileName) || !TextInputOpen(runFileName, runFile)) {
    const int why = IsFolder(runFileName) ? EISDIR : errno ? errno : EIO;
    FailWith(2, "%s: can't open file %s (%s)\n", progname, runFileName.c_str(),
             std::strerror(why));
  }
  TextInputCountLines(runFile);
  int32_t runsWritten;
  if (!ScanInt32(runFile, runsWritten) || TextInputReadFailed(runFile)) {
    FailWith(2, "%s: can't read run count in %s\n", progname, runFileName.c_str());
  }
  const size_t countLine = TextInputLine(runFile);
  const int nRuns = command.wideCounts ? runsWritten : LowBits16(runsWritten);
  if (nRuns != runsWritten) {
    findings.AtLine(countLine, "the run count " + std::to_string(runsWritten) + " is read as " +
                                   std::to_string(nRuns) +
                                   " (bpnet keeps the low 16 bits of a count: -32768 to 32767)");
  }
  if (nRuns <= 0)
    findings.AtLine(countLine,
                    "the run count is " + std::to_string(nRuns) + ": bpnet makes no run");

  std::map<std::string, Written> written;
  std::map<std::string, ReadFirst> readFirst;
  RunRecord record;
  int r = 0;
  for (; r < nRuns; ++r) {
    RunRecordSource source;
    const int fields = ScanRunRecord(runFile, record, &source, command.wideCounts);
    if (TextInputReadFailed(runFile)) {
      FailWith(2, "%s: can't read run record %d in %s\n", progname, r + 1, runFileName.c_str());
    }
    if (fields < kRunRecordFields) {
      const std::string word = ScanWordStart(runFile, kWordShown);
      const size_t line = fields > 0 ? source.line[fields - 1] : countLine;
      std::string text = "the record has " + std::to_string(fields) + " of its 12 fields: ";
      if (!word.empty()) {
        text += Quoted(Shown(word)) + " can't be read as the " + kFieldNames[fields];
      } else {
        text += "the run file ends (its run count says " + std::to_string(nRuns) + " runs)";
      }
      text += "; bpnet ";
      if (r > 0)
        text += r == 1 ? "makes run 1, then " : "makes runs 1 to " + std::to_string(r) + ", then ";
      text += "stops with \"bpnet: run record " + std::to_string(r + 1) + " in " + runFileName +
              " is incomplete\"";
      findings.AtRun(line, r + 1, text);
      break;
    }
    RunCheck check{findings, command, written, readFirst, r + 1, record, source};
    check.CheckFieldsEndWords();
    if (check.CheckCounts()) {
      check.CheckWeights();
      check.CheckPatterns();
    }
    check.RecordInputs();
    check.CheckOutputs();
  }
  if (r == nRuns && nRuns > 0) {
    ScanSkipSpace(runFile);
    const size_t line = TextInputLine(runFile);
    const std::string word = ScanWordStart(runFile, kWordShown);
    if (!word.empty()) {
      findings.AtLine(line, "more follows the last record (" + Quoted(Shown(word)) +
                                "), but the run count says " + Plural(nRuns, "run", "runs") +
                                ": bpnet makes " + std::to_string(nRuns) + " and reads no further");
    }
  }

  const std::string notes =
      findings.notes > 0 ? " (" + Plural(findings.notes, "note", "notes") + ")" : "";
  if (findings.count == 0) {
    std::printf("%s: %s, nothing found%s\n", runFileName.c_str(),
                Plural(nRuns > 0 ? nRuns : 0, "run", "runs").c_str(), notes.c_str());
  } else {
    std::printf("%s: %s%s\n", runFileName.c_str(),
                Plural(findings.count, "finding", "findings").c_str(), notes.c_str());
  }
  // A report that can't be written is no answer: status 2, never the 1 of
  // "something found" or the 0 of "nothing".
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    FailWith(2, "%s: can't write file (standard output)\n", progname);
  }
  return findings.count == 0 ? 0 : 1;
}
