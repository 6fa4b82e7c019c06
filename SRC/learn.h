// Learning: the forward pass with its error terms, the batch weight update,
// the error measure and the training loop around them.
#pragma once

#include <string>

#include "arrays.h"
#include "netfiles.h"

// Outputs and error terms of every unit for pattern p (weights unchanged).
void ForwardPass(Network& net, int p);

// One batch update of every weight from the error terms of all patterns,
// with learning rate eta and momentum alpha times each weight's last change.
void BatchUpdate(Network& net, float eta, float alpha);

// Squared error summed over outputs, averaged over patterns, from out2.
float ErrorMeasure(const Network& net);

// One iteration in the reference form: ForwardPass for every pattern, then
// BatchUpdate. Returns false when a weight is no longer finite.
bool ReferenceIteration(Network& net, float eta, float alpha);

// How TrainingLoop computes its iterations: the fast form (vector kernels and
// threads, fastpath.h) or the reference form; both give the same bits.
enum TrainingForm { kTrainFast, kTrainReference };

// Trains for up to nIterations (or until the error is below ErrorLevel, or
// Escape), reporting to the console and the error log, which it closes.
// A non-finite weight or error ends the program with the overflow message.
void TrainingLoop(Network& net, int nIterations, ErrorLog& log, TrainingForm form = kTrainFast);
