// bpnet-check's command line: its help, and bpnet's options read as bpnet
// reads them, with what bpnet would do other than they say reported.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bpnet/bpnet.h"
#include "check/check.h"
#include "cli/fail.h"
#include "cli/options.h"

namespace bpnet::check {

namespace {

// Turns the argument list into a CommandLine and reports, as findings, each word that bpnet would
// ignore, refuse or read differently. ScanArguments makes three passes: help and version anywhere,
// then --wide-counts, then every word in order. Options on the third pass go first to
// ExtensionOptionRead, and those it doesn't claim are read as -e or -d. Findings don't stop the
// walk, so one call reports all it meets; only a missing run file name ends the program here.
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

}  // namespace

// bpnet's option rules: -e and -d followed directly by their number, other
// words that begin with '-' ignored. What bpnet would silently do other
// than the words say is reported.
CommandLine ScanArguments(int argc, char** argv, Findings& findings) {
  // Starts from the defaults, interval 100 and threshold 0.04, which stay when no -e or -d gives a
  // readable number. A repeated option overrides the earlier one.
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
    // Each word behind the run file name gets its own finding, and none of them changes a setting.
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
    // An empty word also counts as the run file name, which is why runFileSeen is kept apart from
    // the name itself.
    if (arg.empty() || arg[0] != '-') {
      line.runFileName = arg;
      runFileSeen = true;
      continue;
    }
    std::string problem;
    const OptionRead extension = ExtensionOptionRead(arg, extensions, wide, problem);
    if (extension == OptionRead::kRefused) {
      // A refused option is not kNotOurs, so the next test moves on to the following word.
      findings.Say("command line", "bpnet stops at once with \"bpnet: " + problem + "\"");
    }
    if (extension != OptionRead::kNotOurs) continue;
    // A lone "-" has no letter; the NUL sends it to the finding for ignored words.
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
    // The interval is read as a whole number and the threshold as a real, so "-e2.5" reads 2 and
    // leaves ".5" for the check of unread text below.
    const bool read = letter == 'e' ? ScanInt32(value, written) : ScanReal(value, real);
    const char* setting = letter == 'e' ? "report interval 100" : "error threshold 0.04";
    if (!read) {
      std::string next = a + 1 < argc ? argv[a + 1] : "";
      std::string text = "bpnet reads no number in " + Quoted(arg) + " and keeps the " + setting;
      // For "-e 50 runs.txt" this suggests "-e50". The walk then takes "50" as the run file name,
      // as bpnet would, and reports runs.txt as ignored.
      if (arg.size() == 2 && !next.empty() && next[0] != '-' && !runFileSeen) {
        text += ", and takes " + Quoted(next) + " for the run file name (write " + arg + next +
                ", with no blank)";
      }
      findings.Say("command line", text);
      continue;
    }
    // Text is left behind the number. pos counts from behind the letter, hence the 2 added:
    // "-d0,04" stops at pos 1, so "-d0" is shown as read and ",04" as ignored, with the hint about
    // the decimal point.
    if (value.pos < value.end) {
      const std::string rest = arg.substr(2 + value.pos);
      findings.Say("command line", "bpnet reads " + Quoted(arg) + " as " +
                                       Quoted(arg.substr(0, 2 + value.pos)) + " and ignores " +
                                       Quoted(rest) +
                                       (rest[0] == ',' ? " (a decimal point is a \".\")" : ""));
    }
    if (letter == 'd') line.ErrorLevel = real;
    if (letter == 'e') {
      // Without --wide-counts, "-e70000" becomes 70000 - 65536 = 4464 and "-e40000" becomes
      // -25536. The comparison with written below reports either change.
      line.nReportErrors = line.wideCounts ? written : LowBits16(written);
      if (line.nReportErrors != written) {
        findings.Say("command line", Quoted(arg) + " is read as -e" +
                                         std::to_string(line.nReportErrors) +
                                         ": bpnet keeps the low 16 bits of a count "
                                         "(-32768 to 32767)");
      }
      // Tested on the value after narrowing, so "-e65536", whose low 16 bits are 0, gets this
      // finding as well as the one above.
      if (line.nReportErrors == 0) {
        findings.Say("command line",
                     "a report interval of 0 is refused: bpnet stops at once with "
                     "\"bpnet: report interval must not be 0\"");
      }
    }
  }
  if (!runFileSeen) FailBadArgument("no run file named");
  // Asked after the walk, when extensions holds every option given, because this check concerns
  // the options as a set rather than one word.
  const std::string together = ExtensionOptionsProblem(extensions);
  if (!together.empty()) {
    findings.Say("command line", "bpnet stops at once with \"bpnet: " + together + "\"");
  }
  return line;
}

}  // namespace bpnet::check
