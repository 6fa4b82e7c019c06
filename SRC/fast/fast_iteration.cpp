#include "fast/fast_iteration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "arith/exp.h"
#include "arith/extended.h"
#include "fast/units_batch.h"
#include "net/reference.h"
#include "sys/cpu.h"
#include "sys/memory.h"

namespace {

constexpr int kTile = 48;           // most patterns per forward piece (a multiple of 3)
constexpr int kUpdateTile = 128;    // patterns per pass of the update over its chains
// The thread count for a network of `work` multiply-adds per iteration:
// (work / kWorkUnit)^(1/3), rounded down. Measured with bench/threads.py,
// the time of an iteration stops falling well before the threads run out
// of pieces (the phases' start and end, and the rows that move between the
// threads' caches, cost more with every thread), and the CPU time grows
// with every thread that waits: this count keeps the CPU time within about
// twice the single thread's and the time close to that of the fastest
// count. Two threads pay from about 300 patterns of 30-20-5 (at 200, two
// threads are faster only while no other process wants the second CPU);
// four for 1198 patterns of 64-16-10, five for 1797 of 64-32-10, all CPUs
// for the largest networks.
constexpr double kWorkUnit = 45e3;
// CPUs given to the process (CpusGiven: a CPU set, a quota) are the run's
// own, and there the count is the one that makes an iteration fastest,
// whatever the CPU time: one thread for every kGivenWorkPerThread
// multiply-adds (about 20 us of work each), never fewer than the count above.
// Measured under taskset -c 0-3: 100 patterns of 30-20-5 take 1.3-1.6 times
// less time on two threads than on one, 200 patterns 2.2-2.7 times less on
// four; 50 patterns gain nothing dependable.
constexpr double kGivenWorkPerThread = 75e3;
constexpr double kUpdatePartBytes = 4e6;  // rows of the double copies per part of the update

// The layout of the iteration running.
const PieceLayout& Running(const FastState& s) { return s.solo ? s.soloLayout : s.threadsLayout; }

// Zero-filled blocks (the system's zero pages, so a large copy costs only
// what is touched). A failed allocation sets `failed`: the run then trains
// in the reference form instead.
DoubleBlock BlockMake(size_t n, bool& failed) {
  DoubleBlock b;
  b.size = n;
  b.raw = std::calloc(n + 16, sizeof(double));
  if (!b.raw) {
    failed = true;
    return DoubleBlock();
  }
  const uintptr_t at = (reinterpret_cast<uintptr_t>(b.raw) + 63) & ~uintptr_t{63};
  b.data = reinterpret_cast<double*>(at);
  return b;
}

void BlockFree(DoubleBlock& b) {
  std::free(b.raw);
  b = DoubleBlock();
}

float* FloatsMake(size_t n, bool& failed) {
  float* f = static_cast<float*>(std::calloc(n + 1, sizeof(float)));
  if (!f) failed = true;
  return f;
}

int RoundUp(int n, int m) { return (n + m - 1) / m * m; }

Magnitudes MagnitudesOf(MATRIX m, int nRows, int nCols) {
  Magnitudes mag;
  for (int r = 0; r < nRows; ++r) MagnitudesAdd(mag, m[r], nCols);
  return mag;
}

// The double copies of the weights the forward pass reads.
void CopyWeightsRow1(FastState& s, int h) {
  const float* w = s.net->w1[h];
  for (int i = 0; i < s.nIn; ++i) s.W1T.data[i * s.hidCols + h] = w[i];
}

void CopyWeightsRow2(FastState& s, int j) {
  const float* w = s.net->w2[j];
  for (int h = 0; h < s.nHid; ++h) {
    s.W2T.data[h * s.outCols + j] = w[h];
    s.W2.data[j * s.hidCols + h] = w[h];
  }
}

// Runs a job's chains in vectors when its sums stay clear of float's overflow,
// else in the exact scalar form.
void Chains(const FastState& s, const ChainJob& job, bool inRange, int nRows, int nCols) {
  if (inRange)
    s.chains->run(job, 0, nRows, 0, nCols);
  else
    ChainsExact(job, 0, nRows, 0, nCols);
}

// ---- forward pass and error terms: patterns shared among the threads ----

// The weighted sums of one layer's units for n patterns, as floats in
// `sums` (n x nUnits): each chain starts at its unit's bias weight (column
// biasCol of that unit's row in biasRows) or at 0 when biasRows is null, and
// the job adds its nSteps products. bMag and vMag are the magnitudes of the
// job's two operands; the biases lie among the second's. narrow: every
// value of one operand has at most kNarrowOperandBits significant bits.
void LayerSums(const FastState& s, double* acc, float* sums, int n, int nUnits, int cols,
               MATRIX biasRows, int biasCol, ChainJob job, const Magnitudes& bMag,
               const Magnitudes& vMag, bool narrow = false) {
  // Every row starts from the same values: the first row, then copies.
  for (int u = 0; u < cols; ++u) acc[u] = biasRows && u < nUnits ? biasRows[u][biasCol] : 0.0f;
  for (int r = 1; r < n; ++r) std::memcpy(acc + r * cols, acc, cols * sizeof(double));
  job.acc = acc;
  job.accRow = cols;
  job.onGrid = ProductsOnGrid(bMag, vMag);
  job.narrow = narrow;
  job.narrowFloor = narrow ? NarrowFloor(bMag, vMag) : 0.0;
  Chains(s, job, ChainsInRange(bMag, vMag, biasRows ? vMag : Magnitudes(), job.nSteps), n, cols);
  for (int r = 0; r < n; ++r)
    for (int u = 0; u < nUnits; ++u) sums[r * nUnits + u] = static_cast<float>(acc[r * cols + u]);
}

// Rows p0 to p0 + n - 1 of `values` (n x nUnits) into the network's
// per-pattern matrix and into its double copy (cols wide).
void StoreRows(MATRIX into, DoubleBlock& copy, int cols, const float* values, int p0, int n,
               int nUnits) {
  for (int r = 0; r < n; ++r) {
    const int p = p0 + r;
    std::memcpy(into[p], values + r * nUnits, nUnits * sizeof(float));
    double* x = copy.data + static_cast<size_t>(p) * cols;
    for (int u = 0; u < nUnits; ++u) x[u] = values[r * nUnits + u];
  }
}

// ChainJob for the sums of rows of B (bRow apart, one step per column) with
// the columns of V (vStep apart).
ChainJob JobOf(const double* B, ptrdiff_t bRow, const double* V, ptrdiff_t vStep, int nSteps) {
  ChainJob job;
  job.B = B;
  job.bRow = bRow;
  job.bStep = 1;
  job.V = V;
  job.vStep = vStep;
  job.nSteps = nSteps;
  return job;
}

// Patterns p0 to p0 + n - 1 forward, with their error terms.
void ForwardTile(FastState& s, FastScratch& sc, int p0, int n) {
  Network& net = *s.net;
  const int nIn = s.nIn, nHid = s.nHid, nOut = s.nOut;
  const size_t p = p0;
  float* const sums = sc.sums;  // n x layer width, contiguous
  float* const hidden = sc.hidden;
  float* const outs = sc.outs;
  const uint64_t overflowsBefore = ExpOverflowCount();

  // Hidden layer.
  LayerSums(s, sc.acc.data, sums, n, nHid, s.hidCols, net.w1, nIn,
            JobOf(s.X0.data + p * s.inCols, s.inCols, s.W1T.data, s.hidCols, nIn), s.x0Mag, s.w1Mag,
            s.inputsNarrow);
  SigmoidBatch(sums, hidden, n * nHid);
  Magnitudes out1;
  MagnitudesAdd(out1, hidden, n * nHid);
  MagnitudesMerge(sc.out1, out1);
  StoreRows(net.out1, s.X1, s.hidCols, hidden, p0, n, nHid);

  // Output layer and its error terms.
  LayerSums(s, sc.acc.data, sums, n, nOut, s.outCols, net.w2, nHid,
            JobOf(s.X1.data + p * s.hidCols, s.hidCols, s.W2T.data, s.outCols, nHid), out1, s.w2Mag);
  SigmoidBatch(sums, outs, n * nOut);
  sc.expOverflows += ExpOverflowCount() - overflowsBefore;
  OutputDeltaBatch(s.targets + p * nOut, outs, sums, n * nOut);
  Magnitudes delta2;
  MagnitudesAdd(delta2, sums, n * nOut);
  MagnitudesMerge(sc.delta2, delta2);
  for (int r = 0; r < n; ++r) std::memcpy(net.out2[p0 + r], outs + r * nOut, nOut * sizeof(float));
  StoreRows(net.delta2, s.D2, s.outCols, sums, p0, n, nOut);

  // Hidden error terms: sums start at 0.
  LayerSums(s, sc.acc.data, sums, n, nHid, s.hidCols, nullptr, 0,
            JobOf(s.D2.data + p * s.outCols, s.outCols, s.W2.data, s.hidCols, nOut), delta2, s.w2Mag);
  HiddenDeltaBatch(hidden, sums, outs, n * nHid);
  MagnitudesAdd(sc.delta1, outs, n * nHid);
  StoreRows(net.delta1, s.D1, s.hidCols, outs, p0, n, nHid);
}

void ForwardPiece(void* context, int thread, int tile) {
  FastState& s = *static_cast<FastState*>(context);
  const int size = Running(s).tile, p = tile * size;
  ForwardTile(s, s.scratch[thread], p, std::min(size, s.nPat - p));
}

// ---- batch update: weights shared among the threads ----

// The update's work as groups taken one at a time: a block of one layer's
// gradient chains (a range of units by a range of column strips, two
// vectors wide) run over all patterns in tiles, then the changes of its
// weights; or up to kBiasUnits bias weights of one layer. One thread takes
// the whole layer as one group, so that each tile of patterns is read once;
// more threads split it into about three groups each, cut so as to read the
// least data again.
constexpr int kBiasUnits = 16;

LayerGroups SplitLayer(int nRows, int nCols, int strip, int bRowBytes, int vRowBytes, int wanted) {
  const int strips = (nCols + strip - 1) / strip, rowBlocks = (nRows + 2) / 3;
  LayerGroups best{3 * rowBlocks, 1, strips, 1};
  double bestCost = -1;
  for (int parts = 1; parts <= rowBlocks; ++parts) {
    const int stripParts = std::min(strips, (wanted + parts - 1) / parts);
    const int rowsPer = 3 * ((rowBlocks + parts - 1) / parts);
    const int stripsPer = (strips + stripParts - 1) / stripParts;
    const LayerGroups g{rowsPer, (nRows + rowsPer - 1) / rowsPer, stripsPer,
                        (strips + stripsPer - 1) / stripsPer};
    // Bytes read per pattern: the vector operand once per row part, the
    // broadcast operand once per strip part; too few groups cost idle threads.
    double cost = static_cast<double>(vRowBytes) * g.nParts + static_cast<double>(bRowBytes) * g.nStrips;
    if (g.count() < wanted) cost *= static_cast<double>(wanted) / g.count();
    if (bestCost < 0 || cost < bestCost) {
      best = g;
      bestCost = cost;
    }
    if (g.count() >= wanted && stripParts == 1) break;
  }
  return best;
}

UpdateGroups GroupsOf(const FastState& s, int nThreads) {
  UpdateGroups g;
  g.strip = 2 * s.chains->lanes;
  const int wanted = nThreads == 1 ? 1 : 3 * nThreads;
  g.layer1 = SplitLayer(s.nHid, s.inCols, g.strip, s.hidCols * 8, s.inCols * 8, wanted);
  g.layer2 = SplitLayer(s.nOut, s.hidCols, g.strip, s.outCols * 8, s.hidCols * 8, wanted);
  g.bias1 = (s.nHid + kBiasUnits - 1) / kBiasUnits;
  g.bias2 = (s.nOut + kBiasUnits - 1) / kBiasUnits;
  return g;
}

// Gradient chains of rows [r0, r1) and columns [c0, c1) of one layer, over
// all patterns, then the changes of those weights.
void UpdateChains(FastState& s, FastScratch& sc, bool second, int r0, int r1, int c0, int c1,
                  bool inRange, bool onGrid) {
  const int part = Running(s).chunkPatterns;
  const int pBegin = s.chunk * part, pEnd = std::min(s.nPat, pBegin + part);
  Network& net = *s.net;
  ChainJob job;
  job.bRow = 1;
  job.onGrid = onGrid;
  job.narrow = !second && s.inputsNarrow;
  job.narrowFloor = second ? 0.0 : s.narrowFloor1;
  if (second) {
    job.bStep = s.outCols;
    job.vStep = s.hidCols;
    job.acc = s.G2.data;
    job.accRow = s.hidCols;
  } else {
    job.bStep = s.hidCols;
    job.vStep = s.inCols;
    job.acc = s.G1.data;
    job.accRow = s.inCols;
  }
  if (pBegin == 0)
    for (int r = r0; r < r1; ++r)
      for (int c = c0; c < c1; ++c) job.acc[r * job.accRow + c] = 0.0;
  for (int p0 = pBegin; p0 < pEnd; p0 += kUpdateTile) {
    job.nSteps = std::min(kUpdateTile, pEnd - p0);
    const size_t p = p0;
    if (second) {
      job.B = s.D2.data + p * s.outCols;
      job.V = s.X1.data + p * s.hidCols;
    } else {
      job.B = s.D1.data + p * s.hidCols;
      job.V = s.X0.data + p * s.inCols;
    }
    if (inRange)
      s.chains->run(job, r0, r1, c0, c1);
    else
      ChainsExact(job, r0, r1, c0, c1);
  }
  if (pEnd < s.nPat) return;  // the sums go on in the next part of the patterns
  const float eta = s.eta, alpha = s.alpha;
  for (int r = r0; r < r1; ++r) {
    if (second) {
      const int j = r, end = std::min(c1, s.nHid);
      for (int h = c0; h < end; ++h) {
        const float w = ApplyChange<SumOfProductsD>(net.w2[j][h], net.delw2[j][h],
                                    static_cast<float>(s.G2.data[j * s.hidCols + h]), eta, alpha);
        s.W2T.data[h * s.outCols + j] = w;
        s.W2.data[j * s.hidCols + h] = w;
      }
      if (end > c0) MagnitudesAdd(sc.w2, net.w2[j] + c0, end - c0);
    } else {
      const int h = r, end = std::min(c1, s.nIn);
      for (int i = c0; i < end; ++i) {
        const float w = ApplyChange<SumOfProductsD>(net.w1[h][i], net.delw1[h][i],
                                    static_cast<float>(s.G1.data[h * s.inCols + i]), eta, alpha);
        s.W1T.data[i * s.hidCols + h] = w;
      }
      if (end > c0) MagnitudesAdd(sc.w1, net.w1[h] + c0, end - c0);
    }
  }
}

// Bias sums of units [u0, u1) of one layer, patterns in ascending order, then
// the changes of those bias weights.
void UpdateBias(FastState& s, FastScratch& sc, bool second, int u0, int u1) {
  Network& net = *s.net;
  // From the error terms' double copies, one contiguous block, into local
  // sums the compiler can keep in vectors.
  const double* delta = second ? s.D2.data : s.D1.data;
  const size_t cols = second ? s.outCols : s.hidCols;
  float sum[kBiasUnits] = {};
  const int n = u1 - u0;
  const int part = Running(s).chunkPatterns;
  const int pBegin = s.chunk * part, pEnd = std::min(s.nPat, pBegin + part);
  float* const partial = (second ? s.bias2 : s.bias1) + u0;  // the sums of the parts before
  if (pBegin > 0)
    for (int u = 0; u < n; ++u) sum[u] = partial[u];
  for (int p = pBegin; p < pEnd; ++p) {
    const double* d = delta + p * cols + u0;
    for (int u = 0; u < n; ++u) sum[u] = AddX(static_cast<float>(d[u]), sum[u]);
  }
  if (pEnd < s.nPat) {
    for (int u = 0; u < n; ++u) partial[u] = sum[u];
    return;
  }
  for (int u = u0; u < u1; ++u) {
    if (second) {
      ApplyChange<SumOfProductsD>(net.w2[u][s.nHid], net.delw2[u][s.nHid], sum[u - u0], s.eta, s.alpha);
      MagnitudesAdd(sc.w2, &net.w2[u][s.nHid], 1);
    } else {
      ApplyChange<SumOfProductsD>(net.w1[u][s.nIn], net.delw1[u][s.nIn], sum[u - u0], s.eta, s.alpha);
      MagnitudesAdd(sc.w1, &net.w1[u][s.nIn], 1);
    }
  }
}

void UpdatePiece(void* context, int thread, int group) {
  FastState& s = *static_cast<FastState*>(context);
  FastScratch& sc = s.scratch[thread];
  const UpdateGroups& g = Running(s).groups;
  // The bias sums first: each is a long piece over all patterns, and a long
  // piece taken last would hold the phase up.
  if (group < g.bias1) {
    UpdateBias(s, sc, false, group * kBiasUnits, std::min(s.nHid, (group + 1) * kBiasUnits));
    return;
  }
  group -= g.bias1;
  if (group < g.bias2) {
    UpdateBias(s, sc, true, group * kBiasUnits, std::min(s.nOut, (group + 1) * kBiasUnits));
    return;
  }
  group -= g.bias2;
  for (int layer = 0; layer < 2; ++layer) {
    const LayerGroups& lg = layer == 0 ? g.layer1 : g.layer2;
    if (group >= lg.count()) {
      group -= lg.count();
      continue;
    }
    const int part = group / lg.nStrips, strips = group % lg.nStrips;
    const int nRows = layer == 0 ? s.nHid : s.nOut, nCols = layer == 0 ? s.inCols : s.hidCols;
    const int r0 = part * lg.rowsPerPart, c0 = strips * lg.stripsPerPart * g.strip;
    UpdateChains(s, sc, layer == 1, r0, std::min(nRows, r0 + lg.rowsPerPart), c0,
                 std::min(nCols, c0 + lg.stripsPerPart * g.strip),
                 layer == 0 ? s.inRange1 : s.inRange2, layer == 0 ? s.onGrid1 : s.onGrid2);
    return;
  }
}

// ---- small networks: one thread, scalar chains in the exact double form ----
//
// For a network of a few hundred multiply-adds the vector kernels' set-up
// costs more than the chains; here every chain is a plain loop of MulAddD,
// while the unit functions still run once over all patterns. (It is not the
// reference code with faster arithmetic: one pattern at a time, the unit
// functions' latency makes that a third slower at 4x2-2-1.)

constexpr double kSmallWork = 2048;  // forward multiply-adds of one iteration

bool SmallNetwork(int nPat, int nIn, int nHid, int nOut) {
  return static_cast<double>(nPat) * (nHid * (nIn + 1.0) + nOut * (nHid + 1.0)) <= kSmallWork;
}

IterationOutcome SmallIteration(FastState& s) {
  Network& net = *s.net;
  IterationOutcome outcome;
  const uint64_t overflowsBefore = ExpOverflowCount();
  const int P = s.nPat, I = s.nIn, H = s.nHid, O = s.nOut;
  FastScratch& sc = s.scratch[0];
  float* const sums = sc.sums;  // P x widest layer
  float* const hidden = sc.hidden;
  float* const outs = sc.outs;
  for (int p = 0; p < P; ++p) {
    const float* in = net.out0[p];
    for (int h = 0; h < H; ++h) {
      const float* w = net.w1[h];
      float sum = w[I];
      for (int i = 0; i < I; ++i) sum = MulAddD(w[i], in[i], sum);
      sums[p * H + h] = sum;
    }
  }
  SigmoidBatch(sums, hidden, P * H);
  for (int p = 0; p < P; ++p) {
    const float* x = hidden + p * H;
    std::memcpy(net.out1[p], x, H * sizeof(float));
    for (int j = 0; j < O; ++j) {
      const float* w = net.w2[j];
      float sum = w[H];
      for (int h = 0; h < H; ++h) sum = MulAddD(w[h], x[h], sum);
      sums[p * O + j] = sum;
    }
  }
  SigmoidBatch(sums, outs, P * O);
  outcome.expOverflows = ExpOverflowCount() - overflowsBefore;
  float* const delta2 = sums;
  OutputDeltaBatch(s.targets, outs, delta2, P * O);
  float* const back = s.bias1 + H;  // P x H after the bias sums
  for (int p = 0; p < P; ++p) {
    std::memcpy(net.out2[p], outs + p * O, O * sizeof(float));
    std::memcpy(net.delta2[p], delta2 + p * O, O * sizeof(float));
    for (int h = 0; h < H; ++h) {
      float sum = 0.0f;
      for (int j = 0; j < O; ++j) sum = MulAddD(delta2[p * O + j], net.w2[j][h], sum);
      back[p * H + h] = sum;
    }
  }
  float* const delta1 = outs;
  HiddenDeltaBatch(hidden, back, delta1, P * H);
  for (int p = 0; p < P; ++p) std::memcpy(net.delta1[p], delta1 + p * H, H * sizeof(float));

  // The update, output layer first, each bias weight before the others.
  const float eta = s.eta, alpha = s.alpha;
  bool finite = true;
  for (int j = 0; j < O; ++j) {
    float sum = 0.0f;
    for (int p = 0; p < P; ++p) sum = AddX(delta2[p * O + j], sum);
    finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w2[j][H], net.delw2[j][H], sum, eta, alpha));
    for (int h = 0; h < H; ++h) {
      sum = 0.0f;
      for (int p = 0; p < P; ++p) sum = MulAddD(delta2[p * O + j], hidden[p * H + h], sum);
      finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w2[j][h], net.delw2[j][h], sum, eta, alpha));
    }
  }
  for (int h = 0; h < H; ++h) {
    float sum = 0.0f;
    for (int p = 0; p < P; ++p) sum = AddX(delta1[p * H + h], sum);
    finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w1[h][I], net.delw1[h][I], sum, eta, alpha));
    for (int i = 0; i < I; ++i) {
      sum = 0.0f;
      for (int p = 0; p < P; ++p) sum = MulAddD(delta1[p * H + h], net.out0[p][i], sum);
      finite &= std::isfinite(ApplyChange<SumOfProductsD>(net.w1[h][i], net.delw1[h][i], sum, eta, alpha));
    }
  }
  outcome.weightsFinite = finite;
  return outcome;
}

PieceLayout LayoutFor(const FastState& s, int nThreads, int updatePatterns) {
  PieceLayout layout;
  layout.groups = GroupsOf(s, nThreads);
  // Forward pieces: about four per thread, so that the threads end together.
  layout.tile = std::max(12, std::min(kTile, 3 * (s.nPat / (12 * nThreads))));
  // The update in parts of the patterns small enough that the threads, all
  // in the same part, find its rows in the shared cache: each thread's
  // chains read only some of each row, and would otherwise each fetch the
  // rows from memory.
  layout.chunkPatterns = s.nPat;
  if (updatePatterns > 0) {
    layout.chunkPatterns = std::min(s.nPat, updatePatterns);
  } else if (nThreads > 1) {
    const double rowBytes = 8.0 * (s.inCols + 2.0 * s.hidCols + s.outCols);
    const int part = std::max(1, static_cast<int>(kUpdatePartBytes / rowBytes / kUpdateTile)) * kUpdateTile;
    layout.chunkPatterns = std::min(s.nPat, part);
  }
  return layout;
}

// One phase: the pieces on the pool, or one after another on the caller.
void RunPhase(FastState& s, bool solo, PieceFunction piece, int nPieces) {
  if (solo) {
    for (int k = 0; k < nPieces; ++k) piece(&s, 0, k);
  } else {
    ThreadPoolRun(s.pool, piece, &s, nPieces);
  }
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int FastThreadsFor(int nPat, int nIn, int nHid, int nOut) {
  const double work = static_cast<double>(nPat) *
                      (2.0 * (nHid * (nIn + 1.0) + nOut * (nHid + 1.0)) + nHid * nOut);
  int wanted = static_cast<int>(std::cbrt(work / kWorkUnit) + 1e-9);
  if (CpusGiven())
    wanted = std::max(wanted, static_cast<int>(std::min(work / kGivenWorkPerThread, 1e9)));
  return std::max(1, std::min(wanted, CpusAllowed()));
}

bool FastBegin(FastState& s, Network& net, const FastOptions& options) {
  s.net = &net;
  s.chains = &ChainsInUse();
  s.nPat = net.nPatterns;
  s.nIn = net.nInputNodes;
  s.nHid = net.nHiddenNodes;
  s.nOut = net.nOutputNodes;
  const int lanes = s.chains->lanes;
  s.inCols = RoundUp(s.nIn, lanes);
  s.hidCols = RoundUp(s.nHid, lanes);
  s.outCols = RoundUp(s.nOut, lanes);
  const size_t P = s.nPat;
  const int wanted = options.nThreads > 0 ? options.nThreads
                                          : FastThreadsFor(s.nPat, s.nIn, s.nHid, s.nOut);
  s.small = wanted == 1 && SmallNetwork(s.nPat, s.nIn, s.nHid, s.nOut);
  // The copies take about twice the arrays' memory. The system grants large
  // blocks lazily and would end the program when they are touched, so copies
  // that would not fit beside the arrays are not attempted.
  const double copyBytes =
      8.0 * (P * (s.inCols + 2.0 * s.hidCols + s.outCols) +
             2.0 * (static_cast<double>(s.nHid) * s.inCols + static_cast<double>(s.nOut) * s.hidCols));
  if (!s.small && copyBytes > 0.5 * static_cast<double>(MemoryLimit())) return false;
  // The threads before the scratch, which is made for as many threads as
  // the system gave.
  ThreadPoolStart(s.pool, wanted);
  const int nThreads = s.pool.nThreads;
  bool failed = false;
  if (!s.small) {
    // The double copies the vector kernels work on.
    s.X0 = BlockMake(P * s.inCols, failed);
    s.X1 = BlockMake(P * s.hidCols, failed);
    s.D2 = BlockMake(P * s.outCols, failed);
    s.D1 = BlockMake(P * s.hidCols, failed);
    s.W1T = BlockMake(static_cast<size_t>(s.nIn) * s.hidCols, failed);
    s.W2T = BlockMake(static_cast<size_t>(s.nHid) * s.outCols, failed);
    s.W2 = BlockMake(static_cast<size_t>(s.nOut) * s.hidCols, failed);
    s.G1 = BlockMake(static_cast<size_t>(s.nHid) * s.inCols, failed);
    s.G2 = BlockMake(static_cast<size_t>(s.nOut) * s.hidCols, failed);
  }
  s.bias1 = FloatsMake(s.nHid + (s.small ? P * s.nHid : 0), failed);
  s.bias2 = FloatsMake(s.nOut, failed);
  s.targets = FloatsMake(P * s.nOut, failed);
  // Without the standard allocator's exception: if even this can't be had,
  // the run trains in the reference form.
  s.scratch = static_cast<FastScratch*>(std::malloc(sizeof(FastScratch) * nThreads));
  if (!s.scratch) {
    FastEnd(s);
    return false;
  }
  for (int t = 0; t < nThreads; ++t) new (&s.scratch[t]) FastScratch();
  s.nScratch = nThreads;
  const int widest = std::max(s.hidCols, s.outCols);
  const size_t rows = s.small ? std::max<size_t>(P, kTile) : kTile;
  for (int t = 0; t < nThreads; ++t) {
    s.scratch[t].acc = BlockMake(static_cast<size_t>(kTile) * widest, failed);
    s.scratch[t].sums = FloatsMake(rows * widest, failed);
    s.scratch[t].outs = FloatsMake(rows * widest, failed);
    s.scratch[t].hidden = FloatsMake(rows * widest, failed);
  }
  if (failed) {
    FastEnd(s);
    return false;
  }

  for (int p = 0; p < s.nPat; ++p)
    std::memcpy(s.targets + static_cast<size_t>(p) * s.nOut, net.target[p], s.nOut * sizeof(float));
  if (!s.small) {
    for (int p = 0; p < s.nPat; ++p)
      for (int i = 0; i < s.nIn; ++i) s.X0.data[static_cast<size_t>(p) * s.inCols + i] = net.out0[p][i];
    for (int h = 0; h < s.nHid; ++h) CopyWeightsRow1(s, h);
    for (int j = 0; j < s.nOut; ++j) CopyWeightsRow2(s, j);
  }
  s.x0Mag = MagnitudesOf(net.out0, s.nPat, s.nIn);
  int inputBits = 0;
  for (int p = 0; p < s.nPat; ++p)
    inputBits = std::max(inputBits, SignificantBitsMost(net.out0[p], s.nIn));
  s.inputsNarrow = inputBits <= kNarrowOperandBits;
  s.w1Mag = MagnitudesOf(net.w1, s.nHid, s.nIn + 1);
  s.w2Mag = MagnitudesOf(net.w2, s.nOut, s.nHid + 1);
  s.threadsLayout = LayoutFor(s, nThreads, options.updatePatterns);
  s.soloLayout = LayoutFor(s, 1, options.updatePatterns);
  s.checking = options.nThreads <= 0 && nThreads > 1;
  ThreadCheckBegin(s.check, nThreads);
  return true;
}

IterationOutcome FastIteration(FastState& s, float eta, float alpha) {
  if (!s.checking) return FastIterationOn(s, eta, alpha, false);
  const bool solo = ThreadCheckSolo(s.check);
  const double start = NowSeconds();
  const IterationOutcome outcome = FastIterationOn(s, eta, alpha, solo);
  ThreadCheckRecord(s.check, NowSeconds() - start);
  return outcome;
}

IterationOutcome FastIterationOn(FastState& s, float eta, float alpha, bool solo) {
  s.eta = eta;
  s.alpha = alpha;
  if (s.small) return SmallIteration(s);
  if (s.solo && !solo) ThreadPoolResume(s.pool);
  s.solo = solo;
  const PieceLayout& layout = Running(s);
  const int nThreads = s.pool.nThreads;
  for (int t = 0; t < nThreads; ++t) {
    FastScratch& sc = s.scratch[t];
    sc.out1 = sc.delta1 = sc.delta2 = sc.w1 = sc.w2 = Magnitudes();
    sc.expOverflows = 0;
  }
  RunPhase(s, solo, ForwardPiece, (s.nPat + layout.tile - 1) / layout.tile);
  IterationOutcome outcome;
  s.out1Mag = s.delta1Mag = s.delta2Mag = Magnitudes();
  for (int t = 0; t < nThreads; ++t) {
    outcome.expOverflows += s.scratch[t].expOverflows;
    MagnitudesMerge(s.out1Mag, s.scratch[t].out1);
    MagnitudesMerge(s.delta1Mag, s.scratch[t].delta1);
    MagnitudesMerge(s.delta2Mag, s.scratch[t].delta2);
  }
  s.inRange1 = ChainsInRange(s.delta1Mag, s.x0Mag, Magnitudes(), s.nPat);
  s.inRange2 = ChainsInRange(s.delta2Mag, s.out1Mag, Magnitudes(), s.nPat);
  s.onGrid1 = ProductsOnGrid(s.delta1Mag, s.x0Mag);
  s.narrowFloor1 = NarrowFloor(s.delta1Mag, s.x0Mag);
  s.onGrid2 = ProductsOnGrid(s.delta2Mag, s.out1Mag);
  for (s.chunk = 0; s.chunk * layout.chunkPatterns < s.nPat; ++s.chunk)
    RunPhase(s, solo, UpdatePiece, layout.groups.count());
  s.w1Mag = s.w2Mag = Magnitudes();
  for (int t = 0; t < nThreads; ++t) {
    MagnitudesMerge(s.w1Mag, s.scratch[t].w1);
    MagnitudesMerge(s.w2Mag, s.scratch[t].w2);
  }
  outcome.weightsFinite = s.w1Mag.max < 0x7f800000u && s.w2Mag.max < 0x7f800000u;
  return outcome;
}

void FastEnd(FastState& s) {
  ThreadPoolStop(s.pool);
  if (s.scratch) {
    for (int t = 0; t < s.nScratch; ++t) {
      BlockFree(s.scratch[t].acc);
      std::free(s.scratch[t].sums);
      std::free(s.scratch[t].outs);
      std::free(s.scratch[t].hidden);
    }
    for (int t = 0; t < s.nScratch; ++t) s.scratch[t].~FastScratch();
    std::free(s.scratch);
    s.scratch = nullptr;
  }
  for (DoubleBlock* b : {&s.X0, &s.X1, &s.D2, &s.D1, &s.W1T, &s.W2T, &s.W2, &s.G1, &s.G2})
    BlockFree(*b);
  std::free(s.bias1);
  std::free(s.bias2);
  std::free(s.targets);
  s.bias1 = s.bias2 = s.targets = nullptr;
  s.net = nullptr;
}
