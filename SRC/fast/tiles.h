// The tile helpers of the fast passes: a tile's chains as one job, run
// from the units' bias weights into float sums, and a tile's rows stored
// into the network's per-pattern matrices or their double copies. The
// forward pass (forward.cpp) and the error terms (error_terms.cpp) both
// run their chains through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fast/fast_state.h"

namespace bpnet::detail {

// A tile's chains: n rows of `cols` sums (acc, n x cols), the first nUnits
// of each row starting at the units' bias weights (column biasCol of each
// unit's row of biasRows; all at 0 when biasRows is null), run over
// job.nSteps products; those nUnits of each row come back as floats in
// `sums` (n x nUnits). bMag and vMag are the magnitudes of the job's two
// operands (the bias weights' are among vMag's); narrow: every value of B
// has at most kNarrowOperandBits significant bits; stepMasks: some columns
// of B have, and the job is mixed.
struct TileJob {
  ChainJob job;
  MATRIX biasRows = nullptr;
  int biasCol = 0;
  int nUnits = 0, cols = 0;
  Magnitudes bMag, vMag;
  bool narrow = false;
  const uint64_t* stepMasks = nullptr;  // a mixed job's (ChainJob::stepMasks)
};
// A tile job of the chains of rows of B (bRow apart, one step per column)
// with the columns of V (vStep apart), nSteps steps, for nUnits units in
// rows of cols accumulators.
TileJob TileJobOf(const double* B, ptrdiff_t bRow, const double* V, ptrdiff_t vStep, int nSteps,
                  int nUnits, int cols);
void TileSums(const FastState& s, double* acc, const TileJob& t, int n, float* sums);

// Rows p0 to p0 + n - 1 of `values` (n x nUnits) into a network's
// per-pattern matrix, or into a double copy (cols wide).
void StoreRows(MATRIX into, const float* values, size_t p0, int n, int nUnits);
void StoreRows(double* copy, int cols, const float* values, size_t p0, int n, int nUnits);

}  // namespace bpnet::detail
