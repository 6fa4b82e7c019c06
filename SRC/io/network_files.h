// The files a run reads and writes besides the run file: weights, patterns,
// error log and results.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "net/arrays.h"
#include "io/scan.h"

namespace bpnet::detail {

// Fills w1 and w2 from a weights file and clears delw1 and delw2. Missing or
// unreadable numbers leave weights at 0. False if the file can't be opened
// or read (cli/run_files.h: WeightsLoad ends the program then).
bool WeightsReadFile(Network& net, const std::string& szWeights);
// The same from text already read: the reading part of WeightsReadFile.
void WeightsRead(Network& net, TextInput& input);
// The numbers a weights file holds for these layer sizes (in 64 bits: 32-bit
// sizes can make more than 32 bits count).
int64_t WeightsInFile(int64_t nInputNodes, int64_t nHiddenNodes, int64_t nOutputNodes);

// The weights file text: w1 row by row, then w2, each value in the "%g"
// form followed by a blank or a line end (see WeightsText in network_files.cpp).
std::string WeightsText(const Network& net);

// Reads inputs, targets and identifiers into the arrays and returns the
// number of patterns whose inputs were all read (at most nPatterns), or -1
// if the file can't be opened or read. nPatterns stays as it was.
int PatternsReadFile(Network& net, const std::string& szPattern);
// The reading part of PatternsReadFile: fills the arrays from text and
// returns the number of patterns whose inputs were all read.
int PatternsRead(Network& net, TextInput& input);
// One pattern: its inputs, targets and identifier. False, at once, when an
// input can't be read (the end of the patterns); a target or the identifier
// that can't be read keeps the value it had.
bool PatternRead(TextInput& input, float* inputs, int nInputs, float* targets, int nTargets,
                 float& id);

// The error log of one run's training.
struct ErrorLog {
  std::FILE* fp = nullptr;
  std::string name;
  long length = 0;  // bytes of the lines written whole so far
  std::string line;  // a report line as it is written, its room made once, at the open
};

// Opens (replaces) the log; false if it can't be opened.
bool ErrorLogTryOpen(ErrorLog& log, const std::string& szError);
// "%d  %f\n": a report line for iteration q, written to the file at once;
// false when it could not be written.
bool ErrorLogReport(ErrorLog& log, int q, float error);
// Report lines made with AppendLogLine, written at once in one write, under
// the same rule; false when they could not be written.
bool ErrorLogWrite(ErrorLog& log, const std::string& lines);
// An empty line and the closing line (AppendClosingLine), then closes the
// log; false when that failed.
bool ErrorLogClose(ErrorLog& log, int q, float error, float endingMargin = 0);
// Closes the log as it is (the run is ending on a failure).
void ErrorLogAbandon(ErrorLog& log);
// Appends a log line "%d  %f\n".
void AppendLogLine(std::string& text, int q, float error);
// Appends the log's closing line: the log line of q and error, or, when the
// margin rule ended the training (endingMargin > 0, the margin),
// "%d  %f  margin %g\n".
void AppendClosingLine(std::string& text, int q, float error, float endingMargin);

// The results file text: one line per pattern with its outputs and identifier.
std::string ResultsText(const Network& net);
// Appends one results line: "%d   ", " %f" per output, "  %-6.0f\n" for the identifier.
void AppendResultsLine(std::string& text, int p, const float* outputs, int nOutputs, float id);

// Writes the results file's text (ResultsText); false if it can't be
// written. Unless `sync`, the file is not flushed to the disk (save_file.h:
// kCached).
bool ResultsWriteFile(const std::string& text, const std::string& szResults, bool sync = true);

}  // namespace bpnet::detail
