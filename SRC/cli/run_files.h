// A run's arrays and files as the program makes, reads and writes them: the
// layers below say what failed; these end the program with its message
// (cli/fail.h), or say so and go on where the run goes on.
#pragma once

#include <string>

#include "io/network_files.h"
#include "net/arrays.h"

namespace bpnet::detail {

// Creates the eleven arrays in their fixed order for a classic run file's
// counts (NetworkFits), or ends the program with the out-of-memory message.
void NetworkAllocate(Network& net, Count nPatterns, Count nInputNodes, Count nHiddenNodes,
                     Count nOutputNodes);
// The same for counts of 32 bits (NetworkFitsWide).
void NetworkAllocateWide(Network& net, int nPatterns, int nInputNodes, int nHiddenNodes,
                         int nOutputNodes);

// Reads the weights file (WeightsReadFile); ends the program if it can't
// be opened or read.
void WeightsLoad(Network& net, const std::string& szWeights);

// Reads the patterns (PatternsReadFile). A file with fewer complete input
// sets than nPatterns is reported and lowers nPatterns; one with none ends
// the program, as does one that can't be opened or read.
void PatternsLoad(Network& net, const std::string& szPattern);

// Opens (replaces) the error log; ends the program if it can't be opened.
void ErrorLogOpen(ErrorLog& log, const std::string& szError);

// Writes the weights file. If it can't be written, the weights go to a rescue
// file (sys/save_file.h), the message names both, and the program ends.
void WeightsSave(const Network& net, const std::string& szWeightsOut);
// Whether WeightsSave flushes the final weights to the disk (true unless
// BPNET_SYNC=none: the caller flushes the file system before it counts on
// them).
void WeightsSaveSync(bool durable);
// Ends the program on an output file that failed while the weights were
// still to be saved (the error log): "can't write file FAILED", then the
// weights as they are now go to a rescue file for szWeightsOut, named on a
// second line, so that the training done so far is not lost.
[[noreturn]] void WeightsRescueAndFail(const Network& net, const std::string& failedFile,
                                       const std::string& szWeightsOut);

// Writes the results file; if it can't be written, says so and writes the
// results to the error stream instead. The run goes on either way. Unless
// `sync`, the file is not flushed to the disk (save_file.h: kCached).
void ResultsWrite(const Network& net, const std::string& szResults, bool sync = true);

}  // namespace bpnet::detail
