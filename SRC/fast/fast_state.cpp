// The fast state's memory: whether the copies fit, making them and the
// threads' scratch, filling them from the network, and releasing them.
#include "fast/fast_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fast/passes.h"
#include "sys/memory.h"

namespace bpnet::detail {

namespace {

// Zero-filled arrays (the system's zero pages, so a large copy costs only
// what is touched). A failed allocation sets `failed`: the run then trains
// in the reference form instead.
AlignedDoubles DoublesMake(size_t n, bool& failed) {
  AlignedDoubles b;
  b.size = n;
  b.raw = std::calloc(n + 16, sizeof(double));
  if (!b.raw) {
    failed = true;
    return AlignedDoubles();
  }
  const uintptr_t at = (reinterpret_cast<uintptr_t>(b.raw) + 63) & ~uintptr_t{63};
  b.data = reinterpret_cast<double*>(at);
  return b;
}

void DoublesFree(AlignedDoubles& b) {
  std::free(b.raw);
  b = AlignedDoubles();
}

float* FloatsMake(size_t n, bool& failed) {
  float* f = static_cast<float*>(std::calloc(n + 1, sizeof(float)));
  if (!f) failed = true;
  return f;
}

int RoundUp(int n, int m) { return (n + m - 1) / m * m; }

// The most significant bits of input i in any pattern.
int InputBits(const Network& net, int i) {
  int bits = 0;
  for (int p = 0; p < net.nPatterns && bits <= kNarrowOperandBits; ++p)
    bits = std::max(bits, SignificantBitsMost(&net.out0[p][i], 1));
  return bits;
}

Magnitudes MagnitudesOf(MATRIX m, int nRows, int nCols) {
  Magnitudes mag;
  for (int r = 0; r < nRows; ++r) MagnitudesAdd(mag, m[r], nCols);
  return mag;
}

bool Allocate(FastState& s, int nThreads) {
  const size_t P = s.nPat;
  bool failed = false;
  FastLayer& first = s.layers[0];
  if (first.floatLanes) {
    first.Xf = FloatsMake(P * first.floatInputCols, failed);
    first.WTf = FloatsMake(static_cast<size_t>(s.nIn) * first.floatUnitCols, failed);
    first.Df = FloatsMake(P * first.floatUnitCols, failed);
    first.Gf = FloatsMake(static_cast<size_t>(s.nHid) * first.floatInputCols, failed);
  }
  if (first.mixedInputs) {
    first.inputMasks = static_cast<uint64_t*>(std::calloc(s.inCols, sizeof(uint64_t)));
    if (!first.inputMasks) failed = true;
  }
  if (!s.small) {
    s.X0 = DoublesMake(P * s.inCols, failed);
    s.X1 = DoublesMake(P * s.hidCols, failed);
    s.D2 = DoublesMake(P * s.outCols, failed);
    s.D1 = DoublesMake(P * s.hidCols, failed);
    s.W1T = DoublesMake(static_cast<size_t>(s.nIn) * s.hidCols, failed);
    s.W2T = DoublesMake(static_cast<size_t>(s.nHid) * s.outCols, failed);
    s.W2 = DoublesMake(static_cast<size_t>(s.nOut) * s.hidCols, failed);
    s.G1 = DoublesMake(static_cast<size_t>(s.nHid) * s.inCols, failed);
    s.G2 = DoublesMake(static_cast<size_t>(s.nOut) * s.hidCols, failed);
  }
  s.bias1 = FloatsMake(s.nHid + (s.small ? P * s.nHid : 0), failed);
  s.bias2 = FloatsMake(s.nOut, failed);
  s.targets = FloatsMake(P * s.nOut, failed);
  // Without the standard allocator's exception: if even this can't be had,
  // the run trains in the reference form.
  s.scratch = static_cast<FastScratch*>(std::malloc(sizeof(FastScratch) * nThreads));
  if (!s.scratch) return false;
  for (int t = 0; t < nThreads; ++t) new (&s.scratch[t]) FastScratch();
  s.nScratch = nThreads;
  const int widest = std::max(s.hidCols, s.outCols);
  const size_t rows = s.small ? std::max<size_t>(P, kTile) : kTile;
  for (int t = 0; t < nThreads; ++t) {
    s.scratch[t].acc = DoublesMake(static_cast<size_t>(kTile) * widest, failed);
    if (first.floatLanes)
      s.scratch[t].accFloat = FloatsMake(static_cast<size_t>(kTile) * first.floatUnitCols, failed);
    s.scratch[t].sums = FloatsMake(rows * widest, failed);
    s.scratch[t].outs = FloatsMake(rows * widest, failed);
    s.scratch[t].hidden = FloatsMake(rows * widest, failed);
  }
  return !failed;
}

void DescribeLayers(FastState& s) {
  Network& net = *s.net;
  FastLayer& hidden = s.layers[0];
  hidden.index = 0;
  hidden.nUnits = s.nHid, hidden.nInputs = s.nIn;
  hidden.unitCols = s.hidCols, hidden.inputCols = s.inCols;
  hidden.w = net.w1, hidden.delw = net.delw1;
  hidden.X = s.X0.data, hidden.D = s.D1.data, hidden.WT = s.W1T.data, hidden.G = s.G1.data;
  hidden.biasSums = s.bias1;
  FastLayer& output = s.layers[1];
  output.index = 1;
  output.nUnits = s.nOut, output.nInputs = s.nHid;
  output.unitCols = s.outCols, output.inputCols = s.hidCols;
  output.w = net.w2, output.delw = net.delw2;
  output.X = s.X1.data, output.D = s.D2.data, output.WT = s.W2T.data, output.G = s.G2.data;
  output.WByUnit = s.W2.data;
  output.biasSums = s.bias2;
}

// The copies of the targets, the inputs and the weights, and the magnitudes
// the first iteration starts from.
void CopyIn(FastState& s) {
  Network& net = *s.net;
  for (int p = 0; p < s.nPat; ++p)
    std::memcpy(s.targets + static_cast<size_t>(p) * s.nOut, net.target[p], s.nOut * sizeof(float));
  if (!s.small) {
    for (int p = 0; p < s.nPat; ++p)
      for (int i = 0; i < s.nIn; ++i) s.X0.data[static_cast<size_t>(p) * s.inCols + i] = net.out0[p][i];
    const FastLayer& first = s.layers[0];
    if (first.floatLanes)
      for (int p = 0; p < s.nPat; ++p)
        std::memcpy(first.Xf + static_cast<size_t>(p) * first.floatInputCols, net.out0[p], s.nIn * sizeof(float));
    for (FastLayer& layer : s.layers)
      for (int u = 0; u < layer.nUnits; ++u)
        for (int i = 0; i < layer.nInputs; ++i) WeightCopiesSet(layer, u, i, layer.w[u][i]);
    if (first.mixedInputs)
      for (int i = 0; i < s.inCols; ++i)
        first.inputMasks[i] = i < s.nIn && InputBits(net, i) > kNarrowOperandBits ? kWideMask : kNarrowMask;
  }
  s.layers[0].inputsMag = MagnitudesOf(net.out0, s.nPat, s.nIn);
  for (FastLayer& layer : s.layers) layer.weightsMag = MagnitudesOf(layer.w, layer.nUnits, layer.nInputs + 1);
}

// Rows of a double copy (cols wide) or of floats (nUnits wide) into the
// network's per-pattern matrix.
void RowsFrom(MATRIX into, const double* copy, int cols, int nRows, int nUnits) {
  for (int p = 0; p < nRows; ++p) {
    const double* x = copy + static_cast<size_t>(p) * cols;
    for (int u = 0; u < nUnits; ++u) into[p][u] = static_cast<float>(x[u]);
  }
}

void RowsFrom(MATRIX into, const float* values, int nRows, int nUnits) {
  for (int p = 0; p < nRows; ++p)
    std::memcpy(into[p], values + static_cast<size_t>(p) * nUnits, nUnits * sizeof(float));
}

}  // namespace

bool FastStateFits(FastState& s, Network& net, int wantedThreads) {
  s.net = &net;
  s.nPat = net.nPatterns;
  s.nIn = net.nInputNodes;
  s.nHid = net.nHiddenNodes;
  s.nOut = net.nOutputNodes;
  s.small = wantedThreads == 1 && SmallNetwork(s.nPat, s.nIn, s.nHid, s.nOut);
  // A small network runs no chain kernel, so none is chosen (the choice
  // checks the kernel's copy on this machine, which would cost a small run
  // more than its training) and its widths are not padded.
  s.chains = s.small ? nullptr : &ChainsInUse();
  const int lanes = s.small ? 1 : s.chains->lanes;
  s.inCols = RoundUp(s.nIn, lanes);
  s.hidCols = RoundUp(s.nHid, lanes);
  s.outCols = RoundUp(s.nOut, lanes);
  if (s.small) return true;
  // The first layer's jobs are narrow when every input has at most
  // kNarrowOperandBits significant bits, judged once from the patterns (the
  // look ends at the first pattern that has a wider one).
  FastLayer& first = s.layers[0];
  int inputBits = 0;
  for (int p = 0; p < s.nPat && inputBits <= kNarrowOperandBits; ++p)
    inputBits = std::max(inputBits, SignificantBitsMost(net.out0[p], s.nIn));
  first.narrowInputs = inputBits <= kNarrowOperandBits;
  // Else, mixed when some input is narrow in every pattern.
  first.mixedInputs = false;
  for (int i = 0; i < s.nIn && !first.narrowInputs && !first.mixedInputs; ++i)
    first.mixedInputs = InputBits(net, i) <= kNarrowOperandBits;
  first.floatLanes = first.narrowInputs && s.chains->runNarrow;
  if (first.floatLanes) {
    first.floatUnitCols = RoundUp(s.nHid, s.chains->floatLanes);
    first.floatInputCols = RoundUp(s.nIn, s.chains->floatLanes);
  }
  // The copies take about twice the arrays' memory. The system grants large
  // allocations lazily and would end the program when they are touched, so copies
  // that would not fit beside the arrays are not attempted.
  const double P = s.nPat;
  const double copyBytes =
      8.0 * (P * (s.inCols + 2.0 * s.hidCols + s.outCols) +
             2.0 * (static_cast<double>(s.nHid) * s.inCols + static_cast<double>(s.nOut) * s.hidCols)) +
      4.0 * (P * (first.floatInputCols + first.floatUnitCols) +
             static_cast<double>(s.nIn) * first.floatUnitCols + static_cast<double>(s.nHid) * first.floatInputCols);
  return copyBytes <= 0.5 * static_cast<double>(MemoryLimit());
}

bool FastStateMake(FastState& s, int nThreads) {
  if (!Allocate(s, nThreads)) {
    FastStateFree(s);
    return false;
  }
  DescribeLayers(s);
  CopyIn(s);
  return true;
}

void FastStateWriteBack(const FastState& s) {
  if (!s.iterated) return;
  Network& net = *s.net;
  if (s.small) {
    const FastScratch& sc = s.scratch[0];
    RowsFrom(net.out1, sc.hidden, s.nPat, s.nHid);
    RowsFrom(net.delta2, sc.sums, s.nPat, s.nOut);
    RowsFrom(net.delta1, sc.outs, s.nPat, s.nHid);
    return;
  }
  RowsFrom(net.out1, s.X1.data, s.hidCols, s.nPat, s.nHid);
  RowsFrom(net.delta2, s.D2.data, s.outCols, s.nPat, s.nOut);
  RowsFrom(net.delta1, s.D1.data, s.hidCols, s.nPat, s.nHid);
}

void FastStateFree(FastState& s) {
  if (s.scratch) {
    for (int t = 0; t < s.nScratch; ++t) {
      DoublesFree(s.scratch[t].acc);
      std::free(s.scratch[t].accFloat);
      std::free(s.scratch[t].sums);
      std::free(s.scratch[t].outs);
      std::free(s.scratch[t].hidden);
    }
    for (int t = 0; t < s.nScratch; ++t) s.scratch[t].~FastScratch();
    std::free(s.scratch);
    s.scratch = nullptr;
  }
  for (AlignedDoubles* b : {&s.X0, &s.X1, &s.D2, &s.D1, &s.W1T, &s.W2T, &s.W2, &s.G1, &s.G2})
    DoublesFree(*b);
  for (FastLayer& layer : s.layers) {
    for (float* f : {layer.Xf, layer.WTf, layer.Df, layer.Gf}) std::free(f);
    layer.Xf = layer.WTf = layer.Df = layer.Gf = nullptr;
    std::free(layer.inputMasks);
    layer.inputMasks = nullptr;
  }
  delete[] s.partsDone;
  s.partsDone = nullptr;
  delete[] s.partChoices;
  s.partChoices = nullptr;
  std::free(s.bias1);
  std::free(s.bias2);
  std::free(s.targets);
  s.bias1 = s.bias2 = s.targets = nullptr;
  s.net = nullptr;
}

}  // namespace bpnet::detail
