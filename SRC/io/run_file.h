// The run file's records: five file names, five counts and two reals each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "io/scan.h"
#include "sys/save_file.h"
#include "net/arrays.h"

namespace bpnet::detail {

// One run of the run file. The counts are the low 16 bits of what the file
// says in a classic run file, all 32 bits with --wide-counts.
struct RunRecord {
  std::string szResults, szError, szPattern, szWeights, szWeightsOut;
  int nPatterns = 0, nIterations = 0, nInputNodes = 0, nHiddenNodes = 0, nOutputNodes = 0;
  float eta = 0.0f;    // learning rate of the run
  float alpha = 0.0f;  // momentum factor of the run
};

constexpr int kRunRecordFields = 12;
constexpr int kRunRecordNames = 5;   // fields 0 to 4 are file names,
constexpr int kRunRecordCounts = 5;  // 5 to 9 counts, 10 and 11 reals

// Where each field of a record stood in the run file, for a check that
// names lines and the counts as they are written (the run itself needs
// none of it). Filled for the fields stored.
struct RunRecordSource {
  size_t line[kRunRecordFields] = {};  // the line the field is on
  // The character after the field: white space or the end (-1) when the
  // field took its whole word, else where the next field starts.
  int after[kRunRecordFields] = {};
  int32_t countWritten[kRunRecordCounts] = {};  // each count before its low 16 bits are kept
};

// Scans one record in the order "%s %s %s %s %s %d %d %d %d %d %f %f".
// Returns the number of fields stored: the scan stops at the first field
// that can't be read, and the fields after it keep what they held. With a
// source (the input counting its lines), also says where each field stood.
// wideCounts: the counts keep all 32 bits (--wide-counts).
int ScanRunRecord(TextInput& runFile, RunRecord& run, RunRecordSource* source = nullptr,
                  bool wideCounts = false);

// The run count, or any count of the run file: its low 16 bits, or all 32
// bits with wideCounts.
bool ScanCount(TextInput& runFile, bool wideCounts, int& count);

// Where a run ended by a signal saves its weights: beside the final weights.
std::string InterruptedWeightsName(const std::string& szWeightsOut);

// An output of the run (error log, final weights, results, or the weights a
// signal would save) that is one of its inputs (patterns, initial weights)
// or the run file, by name or as the same file: the run would destroy it
// before or while it is read, so it is refused before anything is written.
// The final weights, and a signal's, may replace the initial weights. The
// output's name, or empty when there is none.
// `outputIds`, where given, gets what was asked of the outputs (the error
// log, the final weights, the results, a signal's weights, in that order;
// FileId{} for those not asked).
std::string OutputThatIsInput(const RunRecord& run, const std::string& runFileName,
                              FileId* outputIds = nullptr);

}  // namespace bpnet::detail
