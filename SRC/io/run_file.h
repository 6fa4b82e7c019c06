// The run file's records: five file names, five counts and two reals each.
#pragma once

#include <string>

#include "net/arrays.h"
#include "io/scan.h"

// One run of the run file.
struct RunRecord {
  std::string szResults, szError, szPattern, szWeights, szWeightsOut;
  Count nPatterns = 0, nIterations = 0, nInputNodes = 0, nHiddenNodes = 0, nOutputNodes = 0;
  float eta = 0.0f;    // learning rate of the run
  float alpha = 0.0f;  // momentum factor of the run
};

// Scans one record in the order "%s %s %s %s %s %d %d %d %d %d %f %f".
// Returns the number of fields stored: the scan stops at the first field
// that can't be read, and the fields after it keep what they held.
int ScanRunRecord(TextInput& runFile, RunRecord& run);
