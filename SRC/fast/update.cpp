// The batch update of the fast iteration: for each layer, every weight's
// gradient as a chain over the patterns in ascending order, every bias
// weight's as a sum of its unit's error terms, then each weight's change
// with the learning rate and the momentum (ApplyChange).
//
// A layer's gradient chains are a job of its units (rows) by its padded
// inputs (columns): G(u, i) = sum over p of D(p, u) * X(p, i), B the error
// terms' copy (D1, D2; one step per pattern, bStep = unitCols), V the
// inputs' copy (X0, X1). They run over the patterns in tiles of
// kUpdateTile, and over the parts of the patterns that the layout cuts
// (the sums carried in G and in the layer's biasSums): each part on the
// thread that ran it forward, its pieces (the layers' groups of chains,
// those of a layer's first strips with their units' bias sums, UpdatePieces
// in fast_state.h) each after its own of the part before, on the thread
// before. The pieces are about equal: a thread waits for the one before at
// every piece, so the largest piece sets how far apart they run. How a part's chains run (in range, on
// the grid, in float lanes) is chosen from the magnitudes of the patterns up
// to its end, which bound every step up to there: a part may run in doubles
// after parts in float lanes, and its sums are carried over.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "fast/passes.h"
#include "net/reference.h"

namespace bpnet::detail {

namespace {

// Groups of one layer's gradient chains (nUnits units by nCols columns, in
// strips of `strip` columns) for about `wanted` pieces. One thread takes
// the whole layer as one group, so that each tile of patterns is read
// once; more threads split it so as to read the least data again. Units
// go in `rows`, the chain kernel's blocks on the grid (a group of fewer
// would run in blocks with too few sums in flight to hide a step's latency).
LayerGroups SplitLayer(int nUnits, int nCols, int strip, int rows, int bRowBytes, int vRowBytes, int wanted) {
  const int strips = (nCols + strip - 1) / strip, unitBlocks = (nUnits + rows - 1) / rows;
  LayerGroups best{rows * unitBlocks, 1, strips, 1};
  double bestCost = -1;
  for (int unitCuts = 1; unitCuts <= unitBlocks; ++unitCuts) {
    const int stripCuts = std::min(strips, (wanted + unitCuts - 1) / unitCuts);
    const int unitsPer = rows * ((unitBlocks + unitCuts - 1) / unitCuts);
    const int stripsPer = (strips + stripCuts - 1) / stripCuts;
    const LayerGroups g{unitsPer, (nUnits + unitsPer - 1) / unitsPer, stripsPer,
                        (strips + stripsPer - 1) / stripsPer};
    // Bytes read per pattern: the vector operand once per range of units,
    // the broadcast operand once per range of strips; too few groups cost
    // idle threads.
    double cost = static_cast<double>(vRowBytes) * g.unitRanges + static_cast<double>(bRowBytes) * g.stripRanges;
    if (g.count() < wanted) cost *= static_cast<double>(wanted) / g.count();
    if (bestCost < 0 || cost < bestCost) {
      best = g;
      bestCost = cost;
    }
    if (g.count() >= wanted && stripCuts == 1) break;
  }
  return best;
}

// A group's gradient chains over the part's patterns, a tile at a time: the
// job's sums (acc, accRow) zeroed at the first part, then run(job) with B
// and V at each tile's rows of the error terms' and the inputs' copies
// (bStep and vStep apart). For the double copies and the float ones alike.
template <class Job, class T, class Run>
void GradientTiles(Job& job, const T* errors, const T* inputs, int r0, int r1, int c0, int c1,
                   int pBegin, int pEnd, Run run) {
  if (pBegin == 0)
    for (int r = r0; r < r1; ++r)
      for (int c = c0; c < c1; ++c) job.acc[r * job.accRow + c] = 0;
  for (int p0 = pBegin; p0 < pEnd; p0 += kUpdateTile) {
    job.nSteps = std::min(kUpdateTile, pEnd - p0);
    job.B = errors + static_cast<size_t>(p0) * job.bStep;
    job.V = inputs + static_cast<size_t>(p0) * job.vStep;
    run(job);
  }
}

// The chains in the double copies, into G.
void UpdateChainsInDoubles(const FastState& s, const FastLayer& layer, const LayerChoice& choice,
                           int r0, int r1, int c0, int c1, int pBegin, int pEnd) {
  ChainJob job;
  job.bRow = 1;
  job.bStep = layer.unitCols;
  job.vStep = layer.inputCols;
  job.acc = layer.G;
  job.accRow = layer.inputCols;
  job.onGrid = choice.onGrid;
  job.narrow = layer.narrowInputs;
  if (layer.mixedInputs) job.laneMasks = layer.inputMasks;
  job.narrowFloor = choice.narrowFloor;
  GradientTiles(job, layer.D, layer.X, r0, r1, c0, c1, pBegin, pEnd, [&](const ChainJob& j) {
    if (choice.inRange)
      s.chains->run(j, r0, r1, c0, c1);
    else
      ChainsExact(j, r0, r1, c0, c1);
  });
}

// The same chains in float lanes (LayerChoice::floatUpdate), into Gf:
// columns [c0, c1) of the float copies, c1 a multiple of the float lanes.
void UpdateChainsInFloats(const FastState& s, const FastLayer& layer, const LayerChoice& choice,
                          int r0, int r1, int c0, int c1, int pBegin, int pEnd) {
  FloatChainJob job;
  job.bRow = 1;
  job.bStep = layer.floatUnitCols;
  job.vStep = layer.floatInputCols;
  job.acc = layer.Gf;
  job.accRow = layer.floatInputCols;
  job.floor = choice.narrowFloor;
  GradientTiles(job, layer.Df, layer.Xf, r0, r1, c0, c1, pBegin, pEnd,
                [&](const FloatChainJob& j) { s.chains->runNarrow(j, r0, r1, c0, c1); });
}

// A group's sums carried in from the parts before into the other copy, where
// this part's chains run in doubles and the last part's ran in float lanes,
// or the other way round (each sum a float value, exact in both).
void SumsCarriedOver(const FastLayer& layer, bool intoFloats, int r0, int r1, int c0, int c1) {
  for (int u = r0; u < r1; ++u) {
    double* g = layer.G + static_cast<size_t>(u) * layer.inputCols;
    float* gf = layer.Gf + static_cast<size_t>(u) * layer.floatInputCols;
    for (int i = c0; i < c1; ++i) {
      if (intoFloats)
        gf[i] = static_cast<float>(g[i]);
      else
        g[i] = gf[i];
    }
  }
}

// Gradient chains of units [r0, r1) and columns [c0, c1) of one layer over
// the part's patterns.
void UpdateChains(FastState& s, const FastLayer& layer, const PieceLayout& layout, int part, int r0,
                  int r1, int c0, int c1) {
  const int pBegin = PartBegin(s.nPat, layout.parts, part), pEnd = PartBegin(s.nPat, layout.parts, part + 1);
  const LayerChoice& choice = s.partChoices[part].layers[layer.index];
  if (part > 0 && s.partChoices[part - 1].layers[layer.index].floatUpdate != choice.floatUpdate)
    SumsCarriedOver(layer, choice.floatUpdate, r0, r1, c0, c1);
  if (choice.floatUpdate) {
    // The group's strips are whole float vectors; the last group's go on to
    // the float copies' padded width.
    UpdateChainsInFloats(s, layer, choice, r0, r1, c0, c1 == layer.inputCols ? layer.floatInputCols : c1,
                         pBegin, pEnd);
  } else {
    UpdateChainsInDoubles(s, layer, choice, r0, r1, c0, c1, pBegin, pEnd);
  }
}

// The changes of the weights of units [r0, r1) and columns [c0, c1) of one
// layer, from their gradients after the last part (in float lanes or not, as
// it ran).
void ChainsChanges(FastState& s, FastScratch& sc, const FastLayer& layer, const LayerChoice& last, int r0,
                   int r1, int c0, int c1) {
  const int end = std::min(c1, layer.nInputs);
  if (end <= c0) return;
  for (int u = r0; u < r1; ++u) {
    for (int i = c0; i < end; ++i) {
      const float gradient = last.floatUpdate ? layer.Gf[u * layer.floatInputCols + i]
                                              : static_cast<float>(layer.G[u * layer.inputCols + i]);
      const float w = ApplyChange<SumOfProductsD>(layer.w[u][i], layer.delw[u][i], gradient, s.eta, s.alpha);
      WeightCopiesSet(layer, u, i, w);
    }
    s.chains->magnitudesAdd(sc.gathered.weights[layer.index], layer.w[u] + c0, end - c0);
  }
}

// Bias sums of units [u0, u1) of one layer over the part's patterns, in
// ascending order, carried in and out in the layer's biasSums.
void UpdateBias(const FastLayer& layer, int pBegin, int pEnd, int u0, int u1) {
  // From the error terms' double copy, one contiguous array, into local
  // sums the compiler can keep in vectors, kBiasUnits units at a time.
  for (; u0 < u1; u0 += kBiasUnits) {
    float sum[kBiasUnits] = {};
    const int n = std::min(kBiasUnits, u1 - u0);
    float* const partial = layer.biasSums + u0;  // the sums of the parts before
    if (pBegin > 0)
      for (int u = 0; u < n; ++u) sum[u] = partial[u];
    for (int p = pBegin; p < pEnd; ++p) {
      const double* d = layer.D + static_cast<size_t>(p) * layer.unitCols + u0;
      for (int u = 0; u < n; ++u) sum[u] = AddX(static_cast<float>(d[u]), sum[u]);
    }
    for (int u = 0; u < n; ++u) partial[u] = sum[u];
  }
}

// The changes of the bias weights of units [u0, u1) of one layer, from their
// sums after the last part.
void BiasChanges(FastState& s, FastScratch& sc, const FastLayer& layer, int u0, int u1) {
  const int bias = layer.nInputs;
  for (int u = u0; u < u1; ++u) {
    ApplyChange<SumOfProductsD>(layer.w[u][bias], layer.delw[u][bias], layer.biasSums[u], s.eta, s.alpha);
    MagnitudesAdd(sc.gathered.weights[layer.index], &layer.w[u][bias], 1);
  }
}

// Where a piece of the update (UpdatePieces) lies: its layer, its units
// [r0, r1) and columns [c0, c1); with bias, also its units' bias sums.
struct PieceSpan {
  const FastLayer* layer;
  bool bias;
  int r0, r1, c0, c1;
};

PieceSpan SpanOf(const FastState& s, const UpdatePieces& pieces, int piece) {
  const int l = piece >= pieces.first[1];
  const int k = piece - pieces.first[l];
  const FastLayer& layer = s.layers[l];
  const LayerGroups& g = pieces.groups[l];
  const int u0 = k / g.stripRanges * g.unitsPerGroup;
  const int c0 = k % g.stripRanges * g.stripsPerGroup * pieces.strip;
  return {&layer, c0 == 0, u0, std::min(layer.nUnits, u0 + g.unitsPerGroup), c0,
          std::min(layer.inputCols, c0 + g.stripsPerGroup * pieces.strip)};
}

// Piece `piece` of the update (UpdatePieces) over the patterns of `part`.
void RunUpdatePiece(FastState& s, const PieceLayout& layout, int part, int piece) {
  const PieceSpan span = SpanOf(s, layout.update, piece);
  if (span.bias)
    UpdateBias(*span.layer, PartBegin(s.nPat, layout.parts, part), PartBegin(s.nPat, layout.parts, part + 1),
               span.r0, span.r1);
  UpdateChains(s, *span.layer, layout, part, span.r0, span.r1, span.c0, span.c1);
}

// Part r's choice: the magnitudes of the parts before (r - 1's choice) and
// of this one's (sc.gathered) merged, and what they decide for the chains
// of each layer over the patterns up to the part's end.
void ChoosePart(FastState& s, const FastScratch& sc, const PieceLayout& layout, int part) {
  PartChoice& c = s.partChoices[part];
  c.hiddenOutputs = sc.gathered.hiddenOutputs;
  for (int l = 0; l < 2; ++l) c.errors[l] = sc.gathered.errors[l];
  if (part > 0) {
    const PartChoice& before = s.partChoices[part - 1];
    MagnitudesMerge(c.hiddenOutputs, before.hiddenOutputs);
    for (int l = 0; l < 2; ++l) MagnitudesMerge(c.errors[l], before.errors[l]);
  }
  const int steps = PartBegin(s.nPat, layout.parts, part + 1);
  for (const FastLayer& layer : s.layers) {
    const Magnitudes& inputs = layer.index == 0 ? layer.inputsMag : c.hiddenOutputs;
    const Magnitudes& errors = c.errors[layer.index];
    LayerChoice& choice = c.layers[layer.index];
    choice.inRange = ChainsInRange(errors, inputs, Magnitudes(), steps);
    choice.onGrid = ProductsOnGrid(errors, inputs);
    choice.narrowFloor = layer.narrowInputs || layer.mixedInputs ? NarrowFloor(errors, inputs) : 0.0;
    choice.floatUpdate = layer.floatLanes && choice.onGrid && choice.inRange;
  }
}

}  // namespace

UpdatePieces UpdatePiecesFor(const FastState& s, int nThreads) {
  UpdatePieces pieces;
  pieces.strip = 2 * s.chains->lanes;
  const int rows = std::max(3, s.chains->gridRows);
  const int wanted = nThreads == 1 ? 1 : 3 * nThreads;
  for (const FastLayer& layer : s.layers) {
    pieces.groups[layer.index] = SplitLayer(layer.nUnits, layer.inputCols, pieces.strip, rows,
                                            layer.unitCols * 8, layer.inputCols * 8, wanted);
    pieces.first[layer.index] = pieces.count;
    pieces.count += pieces.groups[layer.index].count();
  }
  return pieces;
}

void UpdatePart(FastState& s, FastScratch& sc, const PieceLayout& layout, int part) {
  // Piece k of a part goes on from its sums of the part before, which the
  // thread before in the ring of parts may still be making. Each thread
  // runs its parts in order, and the pieces of each in order, so that piece
  // was due first and waits for nothing of later ones; the threads run
  // a piece or so apart.
  // The counts are set without a fence each (ThreadPoolSet; a thread
  // rarely sleeps in these waits), their sleepers woken at the part's end or
  // before this thread sleeps itself.
  const int count = layout.update.count;
  for (int piece = 0; piece < count; ++piece) {
    std::atomic<uint32_t>& done = s.partsDone[piece];
    const uint32_t before = static_cast<uint32_t>(part);
    if (s.timing && done.load(std::memory_order_acquire) < before) {
      const auto start = std::chrono::steady_clock::now();
      ThreadPoolWaitAtLeastWaking(s.pool, done, before, s.partWaiters, s.partsDone, count);
      sc.waitNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    ThreadPoolWaitAtLeastWaking(s.pool, done, before, s.partWaiters, s.partsDone, count);
    // The part before has made its choice by the time its first piece is done.
    if (piece == 0) ChoosePart(s, sc, layout, part);
    RunUpdatePiece(s, layout, part, piece);
    ThreadPoolSet(done, static_cast<uint32_t>(part + 1));
  }
  ThreadPoolWakeWaiters(s.pool, s.partsDone, count, s.partWaiters);
}

void UpdateChanges(FastState& s, FastScratch& sc, const PieceLayout& layout) {
  const int count = layout.update.count;
  const uint32_t parts = static_cast<uint32_t>(layout.parts);
  for (int piece; (piece = s.changesTaken.fetch_add(1)) < count;) {
    ThreadPoolWaitAtLeastWaking(s.pool, s.partsDone[piece], parts, s.partWaiters, s.partsDone, count);
    const PieceSpan span = SpanOf(s, layout.update, piece);
    if (span.bias) BiasChanges(s, sc, *span.layer, span.r0, span.r1);
    ChainsChanges(s, sc, *span.layer, s.partChoices[parts - 1].layers[span.layer->index], span.r0, span.r1,
                  span.c0, span.c1);
  }
}

}  // namespace bpnet::detail
