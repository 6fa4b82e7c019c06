// The fast form of a training iteration: the forward pass, the error terms
// and the batch update of all patterns, done with the vector chain kernels
// (fast/chains.h) on double copies of the arrays and spread over a persistent
// thread pool for runs large enough. It writes the network's arrays (out1,
// out2, delta1, delta2, w1, w2, delw1, delw2) with exactly the bits of the
// reference form (ForwardPass for every pattern, then BatchUpdate).
#pragma once

#include <atomic>
#include <cstddef>

#include "fast/chains.h"
#include "fast/thread_check.h"
#include "fast/thread_pool.h"
#include "net/arrays.h"
#include "net/reference.h"

struct FastOptions {
  // 0: chosen from the CPUs allowed and the size of the work, and checked
  // while training (fast/thread_check.h); else that many, as given.
  int nThreads = 0;
  int updatePatterns = 0;                // patterns per part of the update; 0: chosen
};

// A 64-byte aligned block of doubles, zero-filled when made.
struct DoubleBlock {
  double* data = nullptr;
  void* raw = nullptr;  // the allocation data lies in
  size_t size = 0;
};

// Per-thread scratch of the forward pass.
struct FastScratch {
  DoubleBlock acc;        // tile x widest padded layer
  float* sums = nullptr;  // tile x widest layer
  float* outs = nullptr;
  float* hidden = nullptr;
  Magnitudes out1, delta1, delta2, w1, w2;
  uint64_t expOverflows = 0;  // the exponential's overflows in this iteration's pieces
};

// How the update's chains are cut into pieces for the threads (SplitLayer).
struct LayerGroups {
  int rowsPerPart, nParts;     // units per piece (a multiple of 3) and their count
  int stripsPerPart, nStrips;  // column strips per piece and their count
  int count() const { return nParts * nStrips; }
};
struct UpdateGroups {
  int strip = 0;  // columns per strip
  LayerGroups layer1{}, layer2{};
  int bias1 = 0, bias2 = 0;  // pieces of bias weights of each layer
  int count() const { return layer1.count() + layer2.count() + bias1 + bias2; }
};

// How an iteration's pieces are cut for a number of threads.
struct PieceLayout {
  int tile = 48;          // patterns per forward piece
  int chunkPatterns = 0;  // patterns per part of the update
  UpdateGroups groups;
};

// Everything the fast iterations of one training run need, made before the
// loop so that nothing is allocated inside it.
struct FastState {
  Network* net = nullptr;
  // The chain kernel's copy of the level in use when the run began: the
  // copies' widths are laid out for its lane count.
  const ChainsKernels* chains = nullptr;
  bool small = false;  // a network small enough for scalar chains on one thread
  int nPat = 0, nIn = 0, nHid = 0, nOut = 0;
  int inCols = 0, hidCols = 0, outCols = 0;  // the widths padded to whole vectors

  DoubleBlock X0;   // nPat x inCols: inputs
  DoubleBlock X1;   // nPat x hidCols: hidden outputs
  DoubleBlock D2;   // nPat x outCols: output error terms
  DoubleBlock D1;   // nPat x hidCols: hidden error terms
  DoubleBlock W1T;  // nIn x hidCols: w1 without bias, transposed
  DoubleBlock W2T;  // nHid x outCols: w2 without bias, transposed
  DoubleBlock W2;   // nOut x hidCols: w2 without bias
  DoubleBlock G1;   // nHid x inCols: gradient sums of w1
  DoubleBlock G2;   // nOut x hidCols: gradient sums of w2
  float* bias1 = nullptr;  // nHid: gradient sums of the bias weights
  float* bias2 = nullptr;  // nOut
  float* targets = nullptr;  // nPat x nOut, the targets in one block

  Magnitudes x0Mag, w1Mag, w2Mag, out1Mag, delta1Mag, delta2Mag;
  bool inputsNarrow = false;  // every input has at most kNarrowOperandBits significant bits
  FastScratch* scratch = nullptr;  // one per thread
  int nScratch = 0;
  ThreadPool pool;

  float eta = 0, alpha = 0;
  // Whether the update's chains stay in range this iteration.
  bool inRange1 = true, inRange2 = true;
  bool onGrid1 = false, onGrid2 = false;  // the update's products on float's finest grid
  double narrowFloor1 = 0;                // NarrowFloor of the first layer's update
  // How the pieces are cut on the pool's threads and on the calling thread
  // alone; solo: this iteration runs on the caller alone. The update runs
  // over the patterns in parts of the layout's chunkPatterns, one phase each
  // (chunk: the part running), carrying the sums from part to part.
  PieceLayout threadsLayout, soloLayout;
  bool solo = false;
  int chunk = 0;
  // The check that chooses between the two, when the count was not given.
  bool checking = false;
  ThreadCheck check;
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
// The same on the calling thread alone (solo) or on the pool's threads,
// whatever the check would choose.
IterationOutcome FastIterationOn(FastState& state, float eta, float alpha, bool solo);

// Stops the pool and releases the copies.
void FastEnd(FastState& state);

// The thread count FastBegin picks for a network of these sizes.
int FastThreadsFor(int nPat, int nIn, int nHid, int nOut);
