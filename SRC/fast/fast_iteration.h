// The fast form of a training iteration: the forward pass, the error terms
// and the batch update of all patterns, done with the vector chain kernels
// (fast/chains.h) on double copies of the arrays and spread over a persistent
// thread pool for runs large enough. It writes the network's arrays (out1,
// out2, delta1, delta2, w1, w2, delw1, delw2) with exactly the bits of the
// reference form (ForwardPass for every pattern, then BatchUpdate): every
// iteration the weights, their changes and out2 (what the error measure
// reads), and out1, delta1 and delta2 once, as the last iteration left
// them, when the run ends (FastEnd).
#pragma once

#include "fast/fast_state.h"
#include "net/arrays.h"
#include "net/reference.h"

namespace bpnet::detail {

struct FastOptions {
  // 0: chosen from the CPUs allowed and the size of the work, and checked
  // while training (fast/thread_check.h); else that many, as given.
  int nThreads = 0;
  int updatePatterns = 0;  // patterns per part of the update; 0: chosen
};

// Makes the copies and starts the pool for net as it is now (patterns and
// weights loaded). The forward pass reads the weights through the copies,
// so net's weights must not be changed between FastBegin and FastEnd except
// by FastIteration. False, with nothing left allocated, when the memory for
// the copies is not there: the run can still train in the reference form.
bool FastBegin(FastState& state, Network& net, const FastOptions& options = FastOptions());

// One iteration: every pattern forward, then the update with eta and alpha.
// Tells whether the weights are still finite and how many exponentials met
// their overflow limit, over all the threads (IterationOutcome).
IterationOutcome FastIteration(FastState& state, float eta, float alpha);
// The same on `count` threads, whatever the check would choose: on the
// largest count of the check's ladder (fast/thread_check.h) that is at most
// that, 1 (the calling thread alone) for anything smaller.
IterationOutcome FastIterationOn(FastState& state, float eta, float alpha, int count);

// Every pattern forward only, on all the pool's threads: out2 as the next
// iteration's forward pass would make it, no weight changed. Not for a
// small network (state.small), whose iteration is one piece of its own.
void FastForward(FastState& state);

// Writes out1, delta1 and delta2 as the last iteration left them, stops the
// pool and releases the copies.
void FastEnd(FastState& state);

// The thread count FastBegin picks for a network of these sizes.
int FastThreadsFor(int nPat, int nIn, int nHid, int nOut);

}  // namespace bpnet::detail
