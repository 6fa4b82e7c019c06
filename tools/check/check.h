// The parts of bpnet-check: the findings and how they are worded, the
// command line, the files on disk, the numbers of a file and the checks of
// one run. Each part's file says what it holds; bpnet-check.cpp reads the
// run file and checks its runs in turn.
#ifndef BPNET_TOOLS_CHECK_CHECK_H
#define BPNET_TOOLS_CHECK_CHECK_H

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "io/run_file.h"
#include "io/scan.h"

namespace bpnet::check {

using namespace bpnet::detail;

// ---- findings -------------------------------------------------------------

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

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A word as it can be shown on one line, from ScanWordStart(input,
// kWordShown): unprintable bytes as \xNN, long words cut.
inline constexpr size_t kWordShown = 25;

std::string Shown(const std::string& word);

std::string Plural(int64_t n, const char* one, const char* many);

// A real as bpnet's messages and files show one ("%g").
std::string Real(double value);

std::string GigabytesShown(double gigabytes);

std::string Network(const RunRecord& run);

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
CommandLine ScanArguments(int argc, char** argv, Findings& findings);

// ---- files on disk ---------------------------------------------------------

// The same file whatever the spelling: "w.txt", "./w.txt" and a path
// through a symbolic link are one key.
const std::string& FileKey(const std::string& name);

// One file, as bpnet tells files apart before a run (the same regular file
// by any name or link), or, for a file an earlier run has yet to write, the
// same name by its key.
bool OneFile(const std::string& a, const std::string& b);

// A device or a FIFO, such as /dev/null: written in place, never replaced.
bool IsSpecial(const std::string& name);

bool IsFolder(const std::string& name);

// Why an input file can't be read, or "" when it can, and then `input` holds
// it open for the checks of its numbers: a file is opened once, as bpnet
// opens it once (what a FIFO holds can be read only once).
std::string WhyNotReadable(const std::string& name, TextInput& input);

// Why an output file can't be written, or "" when it can.
std::string WhyNotWritable(const std::string& name);

// ---- numbers in a file -----------------------------------------------------

// What stopped a walk through a file's numbers: its end, or a word that no
// number begins with, which stops every later number of the file.
struct NumbersEnd {
  bool stopped = false;
  std::string word;
  size_t line = 0;
};

inline bool CanBeginNumber(int c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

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

std::string FileLine(const std::string& name, size_t line);

std::string StopWord(const NumbersEnd& end);

enum FileKind { kResults, kErrorLog, kPatterns, kWeights, kWeightsOut };

const char* KindName(FileKind kind);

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

// The fields of a run record, as messages name them.
extern const char* const kFieldNames[kRunRecordFields];

}  // namespace bpnet::check

#endif  // BPNET_TOOLS_CHECK_CHECK_H
