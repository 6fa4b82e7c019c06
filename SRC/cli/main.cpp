// bpnet: trains and tests three-layer feed-forward networks of logistic
// units by batch back-propagation with momentum, as a run file directs.
//
// The run driver: command line and settings, the run file, and the fixed
// sequence of steps of every run.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "net/arrays.h"
#include "sys/console.h"
#include "sys/fail.h"
#include "cli/help.h"
#include "cli/training_loop.h"
#include "io/network_files.h"
#include "io/run_file.h"
#include "io/scan.h"
#include "cli/settings.h"

namespace {

void Usage() {
  std::fprintf(stderr, "Usage:  %s {-en -df} runfilename\n", progname);
  std::fprintf(stderr, "   -en   =>  report error every n iterations\n");
  std::fprintf(stderr, "   -df   =>  done if sum squared error < f\n");
}

// Scans the options; returns the index of the run file name, or 0 if none.
int ScanCommandLine(int argc, char* argv[]) {
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg.empty() || arg[0] != '-') return a;
    // Only these two exact words; every other option but -e and -d is ignored.
    if (arg == "--help") HelpShowAndExit();
    if (arg == "--version") VersionShowAndExit();
    if (arg.size() < 2) continue;
    // A value that can't be converted leaves the setting as it was.
    TextInput value = TextInputFromString(arg.substr(2));
    if (arg[1] == 'd') ScanReal(value, ErrorLevel);
    if (arg[1] == 'e') ScanInt(value, nReportErrors);
  }
  return 0;
}

void MakeRun(const RunRecord& run) {
  // Each record's learning rate and momentum replace the settings.
  eta = run.eta;
  alpha = run.alpha;
  Network net;
  NetworkAllocate(net, run.nPatterns, run.nInputNodes, run.nHiddenNodes, run.nOutputNodes);
  WeightsLoad(net, run.szWeights);
  PatternsLoad(net, run.szPattern);
  ErrorLog log;
  ErrorLogOpen(log, run.szError);
  std::fputs(run.nIterations > 1 ? "Training...\n" : "Testing\n", stderr);
  TrainingLoop(net, run.nIterations, log, run.szWeightsOut);
  WeightsSave(net, run.szWeightsOut);
  ResultsWrite(net, run.szResults);
  NetworkFree(net);
}

}  // namespace

int main(int argc, char* argv[]) {
  StandardStreamsOpen();
  // Memory that can't be had, wherever it is asked for, ends the program
  // with the out-of-memory message (places that can go on with less ask
  // without the standard allocator's exception).
  std::set_new_handler([] { FailNoMemory(); });
  ConsoleSignalsSetUp();
  SettingsDefaults();
  if (argc > 0 && argv[0]) progname = argv[0];

  const int runFileArg = ScanCommandLine(argc, argv);
  if (runFileArg == 0) {
    Usage();
    return 1;
  }
  if (nReportErrors == 0) Fail("%s: report interval must not be 0\n", progname);
  const char* threads = std::getenv("BPNET_THREADS");
  if (!ThreadsSettingRead(threads)) {
    Fail("%s: BPNET_THREADS must be a positive whole number, not \"%s\"\n", progname, threads);
  }

  const std::string runFileName = argv[runFileArg];
  TextInput runFile;
  if (!TextInputOpen(runFileName, runFile)) FailCantOpen(runFileName);

  Count nRuns;
  if (!ScanInt(runFile, nRuns) || TextInputReadFailed(runFile)) {
    Fail("%s: can't read run count in %s\n", progname, runFileName.c_str());
  }
  RunRecord run;
  for (int r = 0; r < nRuns; ++r) {
    if (ScanRunRecord(runFile, run) < 12 || TextInputReadFailed(runFile)) {
      Fail("%s: run record %d in %s is incomplete\n", progname, r + 1, runFileName.c_str());
    }
    MakeRun(run);
  }
  return 0;
}
