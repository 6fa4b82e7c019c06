// bpnet-score: counts the patterns a classifier network gets right, run by
// run, from the results files a run file's runs wrote and the pattern files
// they read (with bpnet's own readers).
//
// Right means: for one-of-n targets (two outputs or more, every pattern's
// targets 0 but one 1) the largest output is on the target's unit; for
// other 0/1 targets every output is on its target's side of 0.5. The same
// rule gives bpnet-sweep's "right" columns.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/network_files.h"
#include "io/run_file.h"
#include "io/scan.h"
#include "cli/fail.h"
#include "size_limit.h"

using namespace bpnet::detail;

namespace {

// Reads the run file's records in order and, for each run wanted, gathers the targets from its
// pattern file, classes them with KindOf, then judges every results line with Right and prints one
// tally. The pattern number that begins a results line is what ties its outputs to a row of
// targets. Trouble in one run's files is reported through Problem and the next run still gets its
// turn, whereas a broken run file ends the program. Records carry no index, so the ones not wanted
// are read too, just to reach those behind them.
const char* const kHelp =
    "Usage: bpnet-score [--wide-counts] RUNFILE [RUN]...\n"
    "Count the patterns each run of RUNFILE gets right, once bpnet has made the\n"
    "runs: the run's results file against the targets of its pattern file.\n"
    "RUN (from 1) scores only those runs.\n"
    "\n"
    "      --wide-counts  read the run file's counts in 32 bits, as bpnet\n"
    "                     --wide-counts reads them\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "A pattern is right when, for one-of-n targets (every pattern's targets 0\n"
    "but one 1), its largest output is on the target's unit, and for other 0/1\n"
    "targets when every output is on its target's side of 0.5. Runs whose\n"
    "targets are not all 0 or 1 are not scored. Run it where bpnet ran: file\n"
    "names are taken from there.\n"
    "\n"
    "Exit status: 0 when every run asked for was scored, 1 when a run's files\n"
    "can't be read or don't fit it or the scores can't be written, 2 on bad\n"
    "arguments or a run file that can't be read.\n";

// Reports and returns, leaving the caller to give false, so one bad run doesn't stop the others.
void Problem(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", progname, message.c_str());
}

// The targets of the patterns a run reads, as bpnet reads them.
bool ReadTargets(const RunRecord& run, std::vector<std::vector<float>>& targets) {
  TextInput input;
  if (!TextInputOpen(run.szPattern, input)) {
    Problem("can't open file " + run.szPattern);
    return false;
  }
  std::vector<float> inputs(static_cast<size_t>(run.nInputNodes));
  std::vector<float> pattern(static_cast<size_t>(run.nOutputNodes));
  // nPatterns is an upper limit: a file that ends sooner just gives fewer targets, and ScoreRun
  // goes by the number really read.
  for (int p = 0; p < run.nPatterns; ++p) {
    // Cleared each time so that nothing of the previous pattern's targets stays in the buffer that
    // PatternRead fills.
    std::fill(pattern.begin(), pattern.end(), 0.0f);
    float id = 0.0f;
    if (!PatternRead(input, inputs.data(), run.nInputNodes, pattern.data(), run.nOutputNodes, id))
      break;
    targets.push_back(pattern);
  }
  // The loop ends the same way at the end of the data and on a read error, so only this test tells
  // them apart.
  if (TextInputReadFailed(input)) {
    Problem("can't open file " + run.szPattern);
    return false;
  }
  return true;
}

enum class TargetKind { kOneOfN, kZeroOne, kOther };

// One value other than 0 or 1 settles the whole file as kOther at once. One-of-n needs at least
// two targets and exactly one 1 in every pattern: rows 0 1 and 1 0 qualify, but adding a row 1 1
// makes the file kZeroOne. No patterns at all also gives kZeroOne.
TargetKind KindOf(const std::vector<std::vector<float>>& targets) {
  bool oneOfN = !targets.empty() && targets[0].size() >= 2;
  for (const std::vector<float>& pattern : targets) {
    int ones = 0;
    for (float t : pattern) {
      if (t != 0.0f && t != 1.0f) return TargetKind::kOther;
      ones += t == 1.0f;
    }
    oneOfN = oneOfN && ones == 1;
  }
  return oneOfN ? TargetKind::kOneOfN : TargetKind::kZeroOne;
}

bool Right(TargetKind kind, const std::vector<float>& outputs, const std::vector<float>& targets) {
  if (kind == TargetKind::kOneOfN) {
    size_t largest = 0, target = 0;
    for (size_t j = 0; j < outputs.size(); ++j) {
      // Strictly greater, so the first of equal outputs wins: 0.7 0.7 with the target on the
      // second unit counts as wrong.
      if (outputs[j] > outputs[largest]) largest = j;
      if (targets[j] == 1.0f) target = j;
    }
    return largest == target;
  }
  for (size_t j = 0; j < outputs.size(); ++j) {
    // The negated comparisons make an output of exactly 0.5, or a NaN, wrong for either target.
    if (targets[j] == 1.0f ? !(outputs[j] > 0.5f) : !(outputs[j] < 0.5f)) return false;
  }
  return true;
}

// Scores one run; false when its files can't be read or don't fit it.
bool ScoreRun(int number, const RunRecord& run) {
  const std::string label = "run " + std::to_string(number) + ", " + run.szResults;
  // Checked before any vector is sized: a negative count cast to size_t would ask for an enormous
  // one.
  if (run.nPatterns < 1 || run.nInputNodes < 1 || run.nOutputNodes < 1) {
    Problem(label + ": the run's counts make no network (bpnet-check tells more)");
    return false;
  }
  std::vector<std::vector<float>> targets;
  if (!ReadTargets(run, targets)) return false;
  const TargetKind kind = KindOf(targets);
  if (kind == TargetKind::kOther) {
    std::printf("%s: not scored: the targets in %s are not all 0 or 1\n", label.c_str(),
                run.szPattern.c_str());
    // Targets that can't be scored are no failure, so the exit status isn't affected.
    return true;
  }
  TextInput results;
  if (!TextInputOpen(run.szResults, results)) {
    Problem("can't open file " + run.szResults + " (has bpnet made run " + std::to_string(number) +
            "?)");
    return false;
  }
  TextInputCountLines(results);
  long right = 0, total = 0;
  std::vector<float> outputs(static_cast<size_t>(run.nOutputNodes));
  for (;;) {
    // Blank space is skipped before the end test, so a newline at the end of the file doesn't
    // start another line.
    ScanSkipSpace(results);
    if (TextInputPeek(results) < 0) break;
    const size_t line = TextInputLine(results);
    int32_t p = -1;
    bool read = ScanInt32(results, p);
    // Once one read fails, the && skips the remaining ones, and the line is refused below.
    for (float& o : outputs) read = read && ScanReal(results, o);
    float id;
    read = read && ScanReal(results, id);
    // Pattern numbers count from 0, so with 150 patterns 0 to 149 are valid. This test guards the
    // index into targets.
    if (!read || p < 0 || p >= static_cast<int32_t>(targets.size())) {
      Problem(run.szResults + " line " + std::to_string(line) + " is not a results line of " +
              std::to_string(run.nOutputNodes) + " outputs for the " +
              std::to_string(targets.size()) + " patterns of " + run.szPattern);
      return false;
    }
    right += Right(kind, outputs, targets[static_cast<size_t>(p)]);
    ++total;
  }
  if (TextInputReadFailed(results)) {
    Problem("can't open file " + run.szResults);
    return false;
  }
  // The total is the number of results lines, not of patterns: 45 right of 60 lines prints 75.0%.
  // An empty results file prints 0.0% without dividing by zero.
  std::printf("%s: %ld of %ld patterns right (%.1f%%)\n", label.c_str(), right, total,
              total ? 100.0 * static_cast<double>(right) / static_cast<double>(total) : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Set first, since the messages below and in Problem begin with it.
  progname = "bpnet-score";
  bpnet::tools::WritesFailAtSizeLimit();
  std::string runFileName;
  bool wideCounts = false;
  std::vector<long> asked;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "-h" || arg == "--help") ShowAndExit(kHelp);
    if (arg == "--version") ShowAndExit("bpnet-score " BPNET_VERSION "\n");
    if (arg == "--wide-counts") {
      wideCounts = true;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') FailBadArgument("unknown option '" + arg + "'");
    // The first word that is no option names the run file, and later ones are run numbers. Options
    // may stand anywhere among them.
    if (runFileName.empty()) {
      runFileName = arg;
      continue;
    }
    char* end = nullptr;
    const long run = std::strtol(arg.c_str(), &end, 10);
    if (*end != '\0' || run < 1 || run > INT32_MAX)
      FailBadArgument("a run is a number from 1, not '" + arg + "'");
    asked.push_back(run);
  }
  if (runFileName.empty()) FailBadArgument("no run file named");

  TextInput runFile;
  if (!TextInputOpen(runFileName, runFile))
    FailWith(2, "%s: can't open file %s\n", progname, runFileName.c_str());
  int nRuns;
  if (!ScanCount(runFile, wideCounts, nRuns) || TextInputReadFailed(runFile)) {
    FailWith(2, "%s: can't read run count in %s\n", progname, runFileName.c_str());
  }
  // All requested numbers are checked before any run is scored, so a bad one prints no partial
  // scores. A negative count is shown as 0 runs.
  for (long run : asked) {
    if (run > nRuns)
      FailBadArgument(runFileName + " has " + std::to_string(nRuns < 0 ? 0 : nRuns) + " runs, not " +
                  std::to_string(run));
  }
  bool allScored = true;
  RunRecord record;
  for (int r = 1; r <= nRuns; ++r) {
    // A record cut short ends the program with status 2, even when it isn't a wanted run or
    // earlier runs have already been scored.
    if (ScanRunRecord(runFile, record, nullptr, wideCounts) < kRunRecordFields ||
        TextInputReadFailed(runFile)) {
      FailWith(2, "%s: run record %d in %s is incomplete\n", progname, r, runFileName.c_str());
    }
    bool wanted = asked.empty();
    // Asking for the same run twice scores it once, and scores come in run file order, not in the
    // order asked.
    for (long run : asked) wanted = wanted || run == r;
    // ScoreRun stands left of the && so that it is still called after an earlier run has failed.
    if (wanted) allScored = ScoreRun(r, record) && allScored;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) FailCantWrite("(standard output)");
  return allScored ? 0 : 1;
}
