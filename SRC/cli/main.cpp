// bpnet: trains and tests three-layer feed-forward networks of logistic
// units by batch back-propagation with momentum, as a run file directs.
//
// The run driver: command line and settings, the run file, and the fixed
// sequence of steps of every run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "bpnet/bpnet.h"
#include "cli/fail.h"
#include "cli/help.h"
#include "cli/lanes.h"
#include "cli/make_run.h"
#include "cli/options.h"
#include "cli/run_files.h"
#include "cli/settings.h"
#include "cli/training_loop.h"
#include "io/network_files.h"
#include "io/run_file.h"
#include "io/scan.h"
#include "net/arrays.h"
#include "sys/console.h"
#include "sys/cpu.h"

namespace bpnet::detail {
namespace {

void Usage() {
  std::fprintf(stderr, "Usage:  %s {-en -df} runfilename\n", progname);
  std::fprintf(stderr, "   -en   =>  report error every n iterations\n");
  std::fprintf(stderr, "   -df   =>  done if sum squared error < f\n");
}

// The command line's settings besides the run's parameters.
struct CommandLine {
  int runFileArg = 0;       // index of the run file name, 0 if none
  bool wideCounts = false;  // --wide-counts
  bool lanes = false;       // --lanes
  int32_t interval = 100;   // -e as gathered, before its low 16 bits are taken
  std::string problem;      // the first extension option that was refused
};

// Scans the options into the run's parameters and `line`.
void ScanCommandLine(int argc, char* argv[], bpnet::TrainingOptions& parameters,
                     CommandLine& line) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.empty() || arg[0] != '-') {
      line.runFileArg = a;
      return;
    }
    // Only these exact words; every other option but -e, -d and the
    // extensions' is ignored.
    if (arg == "--help") HelpShowAndExit();
    if (arg == "--version") VersionShowAndExit();
    if (arg == "--cpus") CpusShowAndExit();
    std::string problem;
    const OptionRead read = ExtensionOptionRead(arg, parameters, line.wideCounts, problem,
                                                &line.lanes);
    if (read == OptionRead::kRefused && line.problem.empty()) line.problem = problem;
    if (read != OptionRead::kNotOurs || arg.size() < 2) continue;
    // A value that can't be converted leaves the setting as it was.
    TextInput value = TextInputFromString(arg.substr(2));
    if (arg[1] == 'd') ScanReal(value, parameters.threshold);
    if (arg[1] == 'e') ScanInt32(value, line.interval);
  }
}

}  // namespace
}  // namespace bpnet::detail

int main(int argc, char* argv[]) {
  using namespace bpnet::detail;
  StandardStreamsOpen();
  // Memory that can't be had, wherever it is asked for, ends the program
  // with the out-of-memory message (places that can go on with less ask
  // without the standard allocator's exception).
  std::set_new_handler([] { FailNoMemory(); });
  ConsoleSignalsSetUp(kSignalEnds);
  if (argc > 0 && argv[0]) progname = argv[0];

  // The defaults of the run's parameters are the library's: learning rate
  // 0.15, momentum 0.075 (replaced by every record), interval 100,
  // threshold 0.04, the thread count chosen per run.
  bpnet::TrainingOptions parameters;
  CommandLine line;
  ScanCommandLine(argc, argv, parameters, line);
  if (line.runFileArg == 0) {
    Usage();
    return 1;
  }
  if (!line.problem.empty()) Fail("%s: %s\n", progname, line.problem.c_str());
  const std::string together = ExtensionOptionsProblem(parameters);
  if (!together.empty()) Fail("%s: %s\n", progname, together.c_str());
  // The interval is a 16-bit count like every count of a classic run.
  parameters.report = line.wideCounts ? line.interval : LowBits16(line.interval);
  if (parameters.report == 0) Fail("%s: report interval must not be 0\n", progname);
  const char* threads = std::getenv("BPNET_THREADS");
  if (!ThreadsSettingRead(threads, parameters.threads)) {
    Fail("%s: BPNET_THREADS must be a positive whole number, not \"%s\"\n", progname, threads);
  }
  if (const char* simd = SimdSettingRefused()) {
    Fail("%s: BPNET_SIMD must be one of %s, not \"%s\"\n", progname, SimdLevelNamesOfBuild().c_str(),
         simd);
  }
  if (const char* block = GridBlockSettingRefused()) {
    Fail("%s: BPNET_BLOCK must be 4x2 or 6x2, not \"%s\"\n", progname, block);
  }
  bool syncResults = true, syncWeights = true;
  const char* sync = std::getenv("BPNET_SYNC");
  if (!SyncSettingRead(sync, syncResults, syncWeights)) {
    Fail("%s: BPNET_SYNC must be 0, 1 or none, not \"%s\"\n", progname, sync);
  }
  WeightsSaveSync(syncWeights);
  bool watched = true;
  const char* watchedSetting = std::getenv("BPNET_WATCHED");
  if (!WatchedSettingRead(watchedSetting, watched)) {
    Fail("%s: BPNET_WATCHED must be 0 or 1, not \"%s\"\n", progname, watchedSetting);
  }

  const std::string runFileName = argv[line.runFileArg];
  TextInput runFile;
  if (!TextInputOpen(runFileName, runFile)) FailCantOpen(runFileName);

  int nRuns;
  if (!ScanCount(runFile, line.wideCounts, nRuns) || TextInputReadFailed(runFile)) {
    Fail("%s: can't read run count in %s\n", progname, runFileName.c_str());
  }
  if (line.lanes) {
    RunsInLanes(runFile, nRuns, runFileName, line.wideCounts, syncResults, parameters);
    return 0;
  }
  RunRecord run;
  for (int r = 0; r < nRuns; ++r) {
    if (ScanRunRecord(runFile, run, nullptr, line.wideCounts) < 12 ||
        TextInputReadFailed(runFile)) {
      Fail("%s: run record %d in %s is incomplete\n", progname, r + 1, runFileName.c_str());
    }
    MakeRun(run, runFileName, line.wideCounts, syncResults, watched, parameters);
  }
  return 0;
}
