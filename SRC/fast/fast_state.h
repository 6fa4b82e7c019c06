// What the fast iterations of one training run keep between iterations:
// double copies of the network's arrays laid out for the chain kernels, a
// descriptor of each of the two layers of weights, the threads' scratch, the
// way the work is cut into pieces for the pool, and the memory policy by
// which all this is made (fast_state.cpp).
//
// Shapes, for P patterns and I-H-O units (every width padded to whole
// vectors of the chain kernel's copy: inCols, hidCols, outCols):
//   X0  P x inCols   the inputs          X1  P x hidCols  the hidden outputs
//   D1  P x hidCols  hidden error terms  D2  P x outCols  output error terms
//   W1T I x hidCols  w1 by input         W2T H x outCols  w2 by input
//   W2  O x hidCols  w2 by unit          G1  H x inCols, G2  O x hidCols: gradient sums
// The bias weights stay in the network's own rows (column I of w1, H of w2).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fast/chains.h"
#include "fast/thread_check.h"
#include "fast/thread_pool.h"
#include "net/arrays.h"

namespace bpnet::detail {

// A 64-byte aligned array of doubles, zero-filled when made.
struct AlignedDoubles {
  double* data = nullptr;
  void* raw = nullptr;  // the allocation data lies in
  size_t size = 0;
};

// One layer of weights: layers[0] from the inputs into the hidden units,
// layers[1] from the hidden units into the outputs. Made once by FastBegin;
// the magnitudes and what they decide are renewed every iteration.
struct FastLayer {
  int index = 0;                    // 0 or 1: which of the scratch's magnitudes are its own
  int nUnits = 0, nInputs = 0;      // the units it feeds, and each unit's inputs
  int unitCols = 0, inputCols = 0;  // their padded widths
  MATRIX w = nullptr, delw = nullptr;  // the network's weights (bias in column nInputs) and last changes
  const double* X = nullptr;  // its inputs' copy, P x inputCols (X0 or X1)
  double* D = nullptr;        // its units' error terms, P x unitCols (D1 or D2)
  double* WT = nullptr;       // its weights by input, nInputs x unitCols (W1T or W2T)
  double* WByUnit = nullptr;  // by unit, nUnits x inputCols, where the hidden error terms read them (W2)
  double* G = nullptr;        // its gradient sums, nUnits x inputCols (G1 or G2)
  float* biasSums = nullptr;  // nUnits bias gradients, carried from one part of the patterns to the next
  // Every input has at most kNarrowOperandBits significant bits (the first
  // layer's, from the patterns; never the hidden outputs): its chains in
  // both passes are narrow jobs.
  bool narrowInputs = false;
  // Not narrow, but some of its inputs are (the first layer's, where some
  // columns of the patterns have at most kNarrowOperandBits significant bits
  // and some more): its chains on the grid are mixed jobs, with inputMasks
  // (inputCols entries, kNarrowMask or kWideMask per input; the padding's
  // narrow) as the forward pass's step masks and the update's lane masks.
  bool mixedInputs = false;
  uint64_t* inputMasks = nullptr;
  // Narrow jobs in float lanes (the chain copy's runNarrow), for narrow
  // inputs where the copy has float lanes: float copies of the inputs
  // (P x floatInputCols), of the weights by input (nInputs x floatUnitCols),
  // of the error terms (P x floatUnitCols) and of the gradient sums
  // (nUnits x floatInputCols), the widths padded to whole float vectors. A
  // job runs in them when its products are on the grid and its sums in
  // range, else in the double copies, which are kept as well.
  bool floatLanes = false;
  int floatUnitCols = 0, floatInputCols = 0;
  float* Xf = nullptr;
  float* WTf = nullptr;
  float* Df = nullptr;
  float* Gf = nullptr;
  // The magnitudes of its inputs (the first layer's, the patterns', made
  // once; the second layer's go by part, PartChoice) and of its weights.
  Magnitudes inputsMag, weightsMag;
};

// How one layer's gradient chains run over a part of the patterns: they stay
// in range, their products lie on the grid, the narrow jobs' floor
// (NarrowFloor), and whether they run in the float lanes (the sums then in
// Gf, else in G).
struct LayerChoice {
  bool inRange = true, onGrid = false;
  double narrowFloor = 0;
  bool floatUpdate = false;
};

// What the update of a part of the patterns goes by: the magnitudes of the
// hidden outputs and of each layer's error terms over the patterns from the
// first to the part's last (so that they bound every step of the chains up
// to there), and what they decide for each layer.
struct PartChoice {
  Magnitudes hiddenOutputs;
  Magnitudes errors[2];
  LayerChoice layers[2];
};

// What one thread's pieces gather in an iteration, merged after each phase.
struct Gathered {
  Magnitudes hiddenOutputs;   // of out1
  Magnitudes errors[2];       // of each layer's error terms
  Magnitudes weights[2];      // of each layer's weights after the update
  uint64_t expOverflows = 0;  // the exponential's overflows
};

// Per-thread scratch of the forward pass.
struct FastScratch {
  AlignedDoubles acc;       // tile x widest padded layer
  float* accFloat = nullptr;  // tile x the float lanes' padded width of the first layer
  float* sums = nullptr;      // tile x widest layer
  float* outs = nullptr;
  float* hidden = nullptr;
  Gathered gathered;
  // Where the thread's time in iterations went, with FastState::timing (for
  // benchmarks): its parts' forward pass, their update pieces, the waits
  // before those pieces for the part before (also in updateNs), and the
  // weights' changes it took, with their waits for the last part
  // (nanoseconds, summed).
  double forwardNs = 0, updateNs = 0, waitNs = 0, changesNs = 0;
};

// How one layer's gradient chains are cut into groups, one piece each: a
// range of units by a range of strips (SplitLayer).
struct LayerGroups {
  int unitsPerGroup, unitRanges;    // units per group (a multiple of the kernel's block rows), and how many ranges of them
  int stripsPerGroup, stripRanges;  // strips per group, and how many ranges of them
  int count() const { return unitRanges * stripRanges; }
};

// How the update's work is cut into pieces: per layer, its gradient chains
// in groups, the first layer's first; a group of the layer's first strips
// also sums its units' bias weights' error terms. first[l] is layer l's
// first piece.
constexpr int kBiasUnits = 16;  // bias sums kept in local sums at a time
struct UpdatePieces {
  int strip = 0;  // columns per strip (two vectors)
  LayerGroups groups[2] = {};
  int first[2] = {};
  int count = 0;
};

// How an iteration's work is cut for a number of threads. The patterns go
// in parts, part r to thread r % threads: the thread runs the part's
// patterns forward with their error terms, then the part's update pieces,
// each after the same piece of the part before (which carries its sums in
// from the patterns before); so a part's rows are written and read on one
// thread, and only the sums move between threads.
struct PieceLayout {
  int tile = 48;    // patterns per forward piece of FastForward's phase
  int threads = 1;  // the threads that run the parts
  int parts = 1;    // the parts of the patterns, each at least one pattern
  UpdatePieces update;
};

// The first pattern of part `part` (parts: the last one's end) of nPat.
inline int PartBegin(int nPat, int parts, int part) {
  return static_cast<int>(static_cast<int64_t>(nPat) * part / parts);
}

struct FastState {
  Network* net = nullptr;
  // The chain kernel's copy of the level in use when the run began (null for
  // a small network): the copies' widths are laid out for its lane count.
  const ChainsKernels* chains = nullptr;
  bool small = false;  // a network small enough for scalar chains on one thread
  int nPat = 0, nIn = 0, nHid = 0, nOut = 0;
  int inCols = 0, hidCols = 0, outCols = 0;

  AlignedDoubles X0, X1, D2, D1, W1T, W2T, W2, G1, G2;
  float* bias1 = nullptr;    // nHid (and, small, P x nHid after them): bias sums of w1
  float* bias2 = nullptr;    // nOut
  float* targets = nullptr;  // P x nOut, the targets in one array
  FastLayer layers[2];

  FastScratch* scratch = nullptr;  // one per thread
  int nScratch = 0;
  ThreadPool pool;

  float eta = 0, alpha = 0;
  // An iteration has run: the copies (or, small, the scratch) hold its
  // hidden outputs and error terms, which FastStateWriteBack gives the
  // network at the run's end.
  bool iterated = false;
  // How the work is cut at each thread count of the check's ladder
  // (check.counts: the pool's threads, about half as many, ..., one);
  // rung: the count of the iteration running, and layout the cut it runs
  // by (the rung's, or one thread's in a child of a fork). An iteration is
  // one phase of one piece per thread (PieceLayout); partsDone[k]: the parts
  // whose update piece k has run this iteration (as many entries as the
  // most pieces of any rung's update), partChoices[r] what part r's update
  // goes by (as many as the most parts of any rung).
  PieceLayout layouts[kMostCounts];
  int rung = 0;
  const PieceLayout* layout = nullptr;
  std::atomic<uint32_t>* partsDone = nullptr;
  std::atomic<int> partWaiters{0};  // threads asleep in a wait on partsDone
  PartChoice* partChoices = nullptr;
  std::atomic<int> changesTaken{0};  // the update pieces whose changes a thread has taken
  bool timing = false;  // the scratch's times are kept
  // The check that chooses the count from the ladder, when the count was
  // not given.
  bool checking = false;
  ThreadCheck check;
};

// The layout of the iteration running.
inline const PieceLayout& Running(const FastState& s) { return s.layouts[s.rung]; }

// Sets the sizes, whether the network is small (for wantedThreads threads),
// the chain kernel's copy (none for a small network) and the padded widths
// from net, and tells whether the copies would fit beside the network's
// arrays in the memory the process may have.
bool FastStateFits(FastState& s, Network& net, int wantedThreads);
// Makes the copies and the scratch of nThreads threads, fills them from the
// network and describes the layers. False, with everything made released
// (FastStateFree), when the memory is not there.
bool FastStateMake(FastState& s, int nThreads);
void FastStateFree(FastState& s);
// After the last iteration: its hidden outputs and error terms into the
// network's out1, delta1 and delta2, which the iterations leave alone
// (nothing reads them while the run goes on; out2 is written every
// iteration). Nothing when no iteration ran.
void FastStateWriteBack(const FastState& s);

}  // namespace bpnet::detail
