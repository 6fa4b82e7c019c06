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
// unreadable numbers leave weights at 0. Ends the program if the file can't
// be opened.
void WeightsLoad(Network& net, const std::string& szWeights);
// The same from text already read: the reading part of WeightsLoad.
void WeightsRead(Network& net, TextInput& input);
// The numbers a weights file holds for these layer sizes (in 64 bits: 32-bit
// sizes can make more than 32 bits count).
int64_t WeightsInFile(int64_t nInputNodes, int64_t nHiddenNodes, int64_t nOutputNodes);

// The weights file text: w1 row by row, then w2, each value in the "%g"
// form followed by a blank or a line end (see WeightsText in network_files.cpp).
std::string WeightsText(const Network& net);

// Writes the weights file. If it can't be written, the weights go to a rescue
// file (sys/save_file.h), the message names both, and the program ends.
void WeightsSave(const Network& net, const std::string& szWeightsOut);
// Ends the program on an output file that failed while the weights were
// still to be saved (the error log): "can't write file FAILED", then the
// weights as they are now go to a rescue file for szWeightsOut, named on a
// second line, so that the training done so far is not lost.
[[noreturn]] void WeightsRescueAndFail(const Network& net, const std::string& failedFile,
                                       const std::string& szWeightsOut);

// Reads inputs, targets and identifiers. A file with fewer complete input
// sets than nPatterns is reported and lowers nPatterns; one with none ends
// the program. Ends the program if the file can't be opened.
void PatternsLoad(Network& net, const std::string& szPattern);
// The reading part of PatternsLoad: fills the arrays from text and returns
// the number of patterns whose inputs were all read (at most nPatterns).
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

// Opens (replaces) the log; ends the program if it can't be opened.
void ErrorLogOpen(ErrorLog& log, const std::string& szError);
// "%d  %f\n": a report line for iteration q, written to the file at once;
// false when it could not be written.
bool ErrorLogReport(ErrorLog& log, int q, float error);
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

// Writes the results file; if it can't be written, says so and writes the
// results to the error stream instead. The run goes on either way. Unless
// `sync`, the file is not flushed to the disk (save_file.h: kCached).
void ResultsWrite(const Network& net, const std::string& szResults, bool sync = true);

}  // namespace bpnet::detail
