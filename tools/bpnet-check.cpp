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
//
// Its parts are in check/: check.h names them.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "check/check.h"
#include "cli/fail.h"
#include "io/run_file.h"
#include "io/scan.h"
#include "size_limit.h"

using namespace bpnet::check;

int main(int argc, char** argv) {
  progname = "bpnet-check";
  // A report beyond the file size limit is one that can't be written, as on
  // a full disk: status 2.
  bpnet::tools::WritesFailAtSizeLimit();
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
