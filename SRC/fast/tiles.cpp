/*
 * Fills a tile's accumulators with starting values, runs its chains over them in vector or exact
 * scalar form, and narrows the sums to floats, which StoreRows copies out by row.
 */
#include "fast/tiles.h"

#include <cstring>

namespace bpnet::detail {

// Bias rows, magnitudes and narrow settings keep their defaults here; set them before TileSums,
// which chooses its form from the magnitudes.
TileJob TileJobOf(const double* B, ptrdiff_t bRow, const double* V, ptrdiff_t vStep, int nSteps,
                  int nUnits, int cols) {
  TileJob t;
  t.job.B = B;
  t.job.bRow = bRow;
  t.job.bStep = 1;
  t.job.V = V;
  t.job.vStep = vStep;
  t.job.nSteps = nSteps;
  t.nUnits = nUnits;
  t.cols = cols;
  return t;
}

void TileSums(const FastState& s, double* acc, const TileJob& t, int n, float* sums) {
  // Every row starts from the same values: the first row, then copies.
  for (int u = 0; u < t.cols; ++u) acc[u] = t.biasRows && u < t.nUnits ? t.biasRows[u][t.biasCol] : 0.0f;
  for (int r = 1; r < n; ++r) std::memcpy(acc + r * t.cols, acc, t.cols * sizeof(double));
  // A copy, since t is const; the fields assigned below replace whatever t.job held.
  ChainJob job = t.job;
  job.acc = acc;
  job.accRow = t.cols;
  job.onGrid = ProductsOnGrid(t.bMag, t.vMag);
  job.narrow = t.narrow;
  job.stepMasks = t.stepMasks;
  job.narrowFloor = t.narrow || t.stepMasks ? NarrowFloor(t.bMag, t.vMag) : 0.0;
  // In vectors when the sums stay clear of float's overflow, else in the
  // exact scalar form.
  if (ChainsInRange(t.bMag, t.vMag, t.biasRows ? t.vMag : Magnitudes(), job.nSteps))
    s.chains->run(job, 0, n, 0, t.cols);
  else
    ChainsExact(job, 0, n, 0, t.cols);
  // acc strides by cols but sums by nUnits: with cols 8 and nUnits 5, row 2's unit 1 goes from
  // acc[17] to sums[11].
  for (int r = 0; r < n; ++r)
    for (int u = 0; u < t.nUnits; ++u) sums[r * t.nUnits + u] = static_cast<float>(acc[r * t.cols + u]);
}

void StoreRows(MATRIX into, const float* values, size_t p0, int n, int nUnits) {
  for (int r = 0; r < n; ++r) std::memcpy(into[p0 + r], values + r * nUnits, nUnits * sizeof(float));
}

void StoreRows(double* copy, int cols, const float* values, size_t p0, int n, int nUnits) {
  for (int r = 0; r < n; ++r) {
    double* x = copy + (p0 + r) * cols;
    // Widening float to double is exact; columns from nUnits on stay untouched.
    for (int u = 0; u < nUnits; ++u) x[u] = values[r * nUnits + u];
  }
}

}  // namespace bpnet::detail
