// The passes of the fast iteration, as fast_iteration.cpp runs them on the
// thread pool (a piece function per phase) or on the calling thread:
//   forward.cpp       a tile of patterns through both layers, then their error terms
//   error_terms.cpp   the error terms of a tile: the outputs', the hidden units'
//   update.cpp        the batch update: gradient chains and bias sums, then the changes
//   small_network.cpp a whole iteration of a small network on one thread
// and the tile helpers both forward.cpp and error_terms.cpp use (tiles.h).
#pragma once

#include <cstddef>

#include "fast/fast_state.h"
#include "fast/tiles.h"
#include "net/reference.h"

namespace bpnet::detail {

constexpr int kTile = 48;          // most patterns per tile of the forward pass (a multiple of 3 and of 6)
constexpr int kUpdateTile = 128;   // patterns per pass of the update over its chains

// ---- forward.cpp ----

// Patterns pBegin to pEnd - 1 forward with their error terms, in tiles;
// the magnitudes of their hidden outputs and error terms into sc.gathered.
void ForwardPart(FastState& s, FastScratch& sc, int pBegin, int pEnd);
// Patterns tile * Running(s).tile on through both layers only (outputs to
// out2, no error terms): a piece of FastForward's phase.
void ForwardOnlyPiece(void* state, int thread, int tile);

// ---- error_terms.cpp ----

// The error terms of patterns p0 to p0 + n - 1, whose hidden outputs are in
// sc.hidden and outputs in sc.outs (n x nHid, n x nOut): delta2 from the
// targets, delta1 from delta2 back through w2; into the network and D2, D1.
void ErrorTermsTile(FastState& s, FastScratch& sc, size_t p0, int n);

// ---- update.cpp ----

// The update's pieces for nThreads threads (UpdatePieces).
UpdatePieces UpdatePiecesFor(const FastState& s, int nThreads);
// The update's pieces over part `part` of layout's parts of the patterns,
// which this thread has just run forward (its magnitudes in sc.gathered):
// each piece after the same piece of the part before (FastState::partsDone),
// the part's choice (FastState::partChoices) made first from the parts
// before and this one.
void UpdatePart(FastState& s, FastScratch& sc, const PieceLayout& layout, int part);
// After a thread's parts: the weights' changes of the update pieces (each
// once its last part is done), taken one piece at a time by whichever thread
// is free (FastState::changesTaken), so that they don't all fall to the
// last part's thread.
void UpdateChanges(FastState& s, FastScratch& sc, const PieceLayout& layout);
// After layer's weight w[u][i] changed to w: the forward pass's copies.
inline void WeightCopiesSet(const FastLayer& layer, int u, int i, float w) {
  layer.WT[static_cast<size_t>(i) * layer.unitCols + u] = w;
  if (layer.WByUnit) layer.WByUnit[static_cast<size_t>(u) * layer.inputCols + i] = w;
  if (layer.floatLanes) layer.WTf[static_cast<size_t>(i) * layer.floatUnitCols + u] = w;
}

// ---- small_network.cpp ----

// A network of a few hundred multiply-adds per iteration (SmallIteration
// runs it on one thread with scalar chains).
bool SmallNetwork(int nPat, int nIn, int nHid, int nOut);
IterationOutcome SmallIteration(FastState& s);

}  // namespace bpnet::detail
