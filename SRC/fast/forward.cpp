// The forward pass of the fast iteration, a tile of patterns at a time:
// each layer's weighted sums as chains over its inputs, then its logistic
// units; then the tile's error terms (error_terms.cpp), while its rows are
// in the cache.
//
// A tile is n <= kTile patterns from p0 on. Its chains are a job of n rows
// (the patterns) by the layer's padded width (the units): B is the tile's
// rows of the layer's inputs' copy (X0, X1), V the layer's weights by input
// (W1T, W2T), one step per input. The outputs go to the network's rows
// (out2), which the error measure reads after any iteration; the hidden
// outputs only to X1, which the output layer and the update read (out1 is
// written from it when the run ends, FastEnd).
#include <algorithm>
#include <cstring>

#include "arith/exp.h"
#include "fast/passes.h"
#include "fast/units_batch.h"

namespace bpnet::detail {

namespace {

// The chains of layer's sums for the tile from p0, its inputs' magnitudes
// given (the patterns' for the first layer, the tile's hidden outputs for
// the second).
TileJob ForwardJob(const FastLayer& layer, size_t p0, const Magnitudes& inputsMag) {
  TileJob t = TileJobOf(layer.X + p0 * layer.inputCols, layer.inputCols, layer.WT, layer.unitCols,
                        layer.nInputs, layer.nUnits, layer.unitCols);
  t.biasRows = layer.w;
  t.biasCol = layer.nInputs;
  t.bMag = inputsMag;
  t.vMag = layer.weightsMag;
  t.narrow = layer.narrowInputs;
  if (layer.mixedInputs) t.stepMasks = layer.inputMasks;
  return t;
}

// The first layer's sums for the tile from p0 in float lanes (a narrow job
// on the grid, in range): into sums (n x nUnits) as TileSums gives them.
void FloatTileSums(const FastState& s, float* acc, const FastLayer& layer, size_t p0, int n,
                   float* sums) {
  const int cols = layer.floatUnitCols;
  for (int u = 0; u < cols; ++u) acc[u] = u < layer.nUnits ? layer.w[u][layer.nInputs] : 0.0f;
  for (int r = 1; r < n; ++r) std::memcpy(acc + r * cols, acc, cols * sizeof(float));
  FloatChainJob job;
  job.B = layer.Xf + p0 * layer.floatInputCols;
  job.bRow = layer.floatInputCols;
  job.bStep = 1;
  job.V = layer.WTf;
  job.vStep = cols;
  job.acc = acc;
  job.accRow = cols;
  job.nSteps = layer.nInputs;
  job.floor = NarrowFloor(layer.inputsMag, layer.weightsMag);
  s.chains->runNarrow(job, 0, n, 0, cols);
  for (int r = 0; r < n; ++r) std::memcpy(sums + r * layer.nUnits, acc + r * cols, layer.nUnits * sizeof(float));
}

// Patterns p0 to p0 + n - 1 through both layers: their hidden outputs in
// sc.hidden and outputs in sc.outs (n x nHid, n x nOut), also stored.
void ForwardTile(FastState& s, FastScratch& sc, size_t p0, int n) {
  const FastLayer& hidden = s.layers[0];
  const FastLayer& output = s.layers[1];
  const uint64_t overflowsBefore = ExpOverflowCount();

  const TileJob first = ForwardJob(hidden, p0, hidden.inputsMag);
  if (hidden.floatLanes && ProductsOnGrid(first.bMag, first.vMag) &&
      ChainsInRange(first.bMag, first.vMag, first.vMag, first.job.nSteps))
    FloatTileSums(s, sc.accFloat, hidden, p0, n, sc.sums);
  else
    TileSums(s, sc.acc.data, first, n, sc.sums);
  SigmoidBatch(sc.sums, sc.hidden, n * s.nHid);
  // The output layer's chains are bound by this tile's hidden outputs.
  Magnitudes hiddenOutputs;
  s.chains->magnitudesAdd(hiddenOutputs, sc.hidden, n * s.nHid);
  MagnitudesMerge(sc.gathered.hiddenOutputs, hiddenOutputs);
  StoreRows(s.X1.data, s.hidCols, sc.hidden, p0, n, s.nHid);

  TileSums(s, sc.acc.data, ForwardJob(output, p0, hiddenOutputs), n, sc.sums);
  SigmoidBatch(sc.sums, sc.outs, n * s.nOut);
  sc.gathered.expOverflows += ExpOverflowCount() - overflowsBefore;
  StoreRows(s.net->out2, sc.outs, p0, n, s.nOut);
}

}  // namespace

void ForwardPart(FastState& s, FastScratch& sc, int pBegin, int pEnd) {
  // Whole tiles of kTile patterns, whole blocks of the chain kernel's rows
  // (a tile cut to some other size would end in blocks of few rows), and
  // what is left.
  for (int p0 = pBegin; p0 < pEnd; p0 += kTile) {
    const int n = std::min(kTile, pEnd - p0);
    ForwardTile(s, sc, p0, n);
    ErrorTermsTile(s, sc, p0, n);
  }
}

void ForwardOnlyPiece(void* state, int thread, int tile) {
  FastState& s = *static_cast<FastState*>(state);
  FastScratch& sc = s.scratch[thread];
  const int size = Running(s).tile, p0 = tile * size, n = std::min(size, s.nPat - p0);
  ForwardTile(s, sc, p0, n);
}

}  // namespace bpnet::detail
