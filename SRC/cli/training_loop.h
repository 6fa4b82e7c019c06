// The training loop of a run: iterations, the keys, the reports to the
// console and the error log, and the stop rule.
#pragma once

#include <string>

#include "io/network_files.h"
#include "net/arrays.h"

// Trains for up to nIterations (or until the error is below ErrorLevel, or
// Escape), reporting to the console and the error log, which it closes.
// Iterations run in the fast form (fast/fast_iteration.h) where its copies
// fit in memory, else in the reference form; both give the same bits.
// A non-finite weight or error ends the program with the overflow message;
// a log that can't be written ends it with the weights trained so far in a
// rescue file for szWeightsOut (WeightsRescueAndFail).
void TrainingLoop(Network& net, int nIterations, ErrorLog& log, const std::string& szWeightsOut);
