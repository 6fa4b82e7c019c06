/*
 * Trains a network with one hidden layer by whole batches, each iteration being two phases on a
 * thread pool. ForwardPhase shares out the patterns and leaves outputs and error terms in the
 * network and in padded double blocks; UpdatePhase shares out the weights, sums their gradients
 * over the patterns and changes them. FastIteration merges the value ranges the threads record,
 * and these decide between vector and exact scalar sums. FastBegin comes first, then the
 * iterations, then FastEnd. The double copies of the weights must follow the network's own weights
 * at every change.
 */
#include "fastpath.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fail.h"
#include "xexp.h"
#include "xreal.h"

namespace {

// FastBegin sizes each thread's scratch buffers by this, so ForwardTile must not be given more
// patterns at once.
constexpr int kTile = 32;           // patterns per forward step of one thread
constexpr int kUpdateTile = 512;    // patterns per pass of the update over its chains
constexpr double kWorkPerThread = 3e5;  // multiply-adds that pay for one more thread

DoubleBlock BlockMake(size_t n) {
  DoubleBlock b;
  b.size = n;
  // aligned_alloc wants a multiple of the alignment, so the size is rounded up to 64 and 64 more
  // are added: 9 doubles are 72 bytes and get 192, and 0 doubles still get 64.
  const size_t bytes = ((n * sizeof(double) + 63) / 64 + 1) * 64;
  b.data = static_cast<double*>(std::aligned_alloc(64, bytes));
  if (!b.data) FailNoMemory();
  // Padding columns of the value and weight blocks keep this 0, because later copies stop at the
  // real unit count while the vector sums run over the padding too.
  std::memset(b.data, 0, bytes);
  return b;
}

void BlockFree(DoubleBlock& b) {
  std::free(b.data);
  b = DoubleBlock();
}

float* FloatsMake(size_t n) {
  // The spare element keeps the request above zero bytes: calloc may return null for an empty one,
  // which would be taken for lack of memory.
  float* f = static_cast<float*>(std::calloc(n + 1, sizeof(float)));
  if (!f) FailNoMemory();
  return f;
}

// With m = 4, 5 becomes 8 / 4 * 4 = 8, and 8 stays 11 / 4 * 4 = 8.
int RoundUp(int n, int m) { return (n + m - 1) / m * m; }

Magnitudes MagnitudesOf(MATRIX m, int nRows, int nCols) {
  Magnitudes mag;
  for (int r = 0; r < nRows; ++r) MagnitudesAdd(mag, m[r], nCols);
  return mag;
}

// Splits [0, n) into nParts contiguous pieces; piece `part`.
void Share(int n, int part, int nParts, int& begin, int& end) {
  // The product is formed in 64 bits so that it can't overflow an int. One piece ends where the
  // next begins: 10 items in 4 parts are cut at 0, 2, 5, 7, 10. With fewer items than parts some
  // pieces are empty.
  begin = static_cast<int>(static_cast<long long>(n) * part / nParts);
  end = static_cast<int>(static_cast<long long>(n) * (part + 1) / nParts);
}

// The double copies of the weights the forward pass reads.
void CopyWeightsRow1(FastState& s, int h) {
  const float* w = s.net->w1[h];
  // Stored transposed, so that row i holds the weights from input i to all hidden units side by
  // side. The bias weight is not copied; ForwardTile reads it from the network.
  for (int i = 0; i < s.nIn; ++i) s.W1T.data[i * s.hidCols + h] = w[i];
}

void CopyWeightsRow2(FastState& s, int j) {
  const float* w = s.net->w2[j];
  for (int h = 0; h < s.nHid; ++h) {
    // The second layer is kept both ways round: by hidden unit for the output sums, by output unit
    // for the hidden error sums.
    s.W2T.data[h * s.outCols + j] = w[h];
    s.W2.data[j * s.hidCols + h] = w[h];
  }
}

// Runs a job's chains in vectors when its sums stay in float's normal range,
// else in the exact scalar form.
void Chains(const FastState& s, const ChainJob& job, bool inRange, int nRows, int nCols) {
  if (inRange)
    ChainsRun(s.level, job, 0, nRows, 0, nCols);
  else
    ChainsExact(job, 0, nRows, 0, nCols);
}

// ---- forward pass and error terms: patterns shared among the threads ----

void ForwardTile(FastState& s, FastScratch& sc, int p0, int n) {
  // Takes n patterns from p0 through hidden layer, output layer and back to the hidden error
  // terms. The order is fixed, as each part reads what the one before stored. The weights are only
  // read, so the error terms use the same weights as the outputs.
  Network& net = *s.net;
  const int nIn = s.nIn, nHid = s.nHid, nOut = s.nOut;
  double* acc = sc.acc.data;

  // Hidden layer: sums start at the bias weights.
  for (int r = 0; r < n; ++r)
    for (int h = 0; h < s.hidCols; ++h) acc[r * s.hidCols + h] = h < nHid ? net.w1[h][nIn] : 0.0f;
  ChainJob job;
  // Step i pairs input i of a pattern with row i of the transposed weights, so one row of acc
  // gathers the sums of all hidden units together.
  job.B = s.X0.data + static_cast<size_t>(p0) * s.inCols;
  job.bRow = s.inCols;
  job.bStep = 1;
  job.V = s.W1T.data;
  job.vStep = s.hidCols;
  job.acc = acc;
  job.accRow = s.hidCols;
  job.nSteps = nIn;
  // The weights' range is passed twice: once for the factors and once for the starting values,
  // which are bias weights and are counted in the same range.
  Chains(s, job, ChainsInRange(s.x0Mag, s.w1Mag, s.w1Mag, nIn), n, s.hidCols);
  // Drops the padding columns, so that the sums lie packed and one sigmoid call covers the whole
  // tile.
  for (int r = 0; r < n; ++r)
    for (int h = 0; h < nHid; ++h) sc.sums[r * nHid + h] = static_cast<float>(acc[r * s.hidCols + h]);
  SigmoidBatch(sc.sums, sc.outs, n * nHid);
  // Kept apart from the thread's running range because the output layer's range test below
  // concerns this tile alone.
  Magnitudes out1;
  MagnitudesAdd(out1, sc.outs, n * nHid);
  for (int r = 0; r < n; ++r) {
    const int p = p0 + r;
    float* o = net.out1[p];
    double* x = s.X1.data + static_cast<size_t>(p) * s.hidCols;
    for (int h = 0; h < nHid; ++h) {
      o[h] = sc.outs[r * nHid + h];
      x[h] = o[h];
    }
  }
  MagnitudesMerge(sc.out1, out1);

  // Output layer.
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < s.outCols; ++j) acc[r * s.outCols + j] = j < nOut ? net.w2[j][nHid] : 0.0f;
  // The job is reused: bStep and acc carry over from the hidden layer, and only the fields that
  // differ are set again.
  job.B = s.X1.data + static_cast<size_t>(p0) * s.hidCols;
  job.bRow = s.hidCols;
  job.V = s.W2T.data;
  job.vStep = s.outCols;
  job.accRow = s.outCols;
  job.nSteps = nHid;
  Chains(s, job, ChainsInRange(out1, s.w2Mag, s.w2Mag, nHid), n, s.outCols);
  for (int r = 0; r < n; ++r)
    for (int j = 0; j < nOut; ++j) sc.sums[r * nOut + j] = static_cast<float>(acc[r * s.outCols + j]);
  SigmoidBatch(sc.sums, sc.outs, n * nOut);
  Magnitudes delta2;
  for (int r = 0; r < n; ++r) {
    const int p = p0 + r;
    float* o = net.out2[p];
    std::memcpy(o, sc.outs + r * nOut, nOut * sizeof(float));
    float* d = net.delta2[p];
    OutputDeltaBatch(net.target[p], o, d, nOut);
    MagnitudesAdd(delta2, d, nOut);
    double* x = s.D2.data + static_cast<size_t>(p) * s.outCols;
    for (int j = 0; j < nOut; ++j) x[j] = d[j];
  }
  MagnitudesMerge(sc.delta2, delta2);

  // Hidden error terms: sums start at 0.
  for (int r = 0; r < n; ++r)
    for (int h = 0; h < s.hidCols; ++h) acc[r * s.hidCols + h] = 0.0;
  // Step j multiplies output unit j's error term by its weights to all hidden units, which sends
  // the errors back through the second layer.
  job.B = s.D2.data + static_cast<size_t>(p0) * s.outCols;
  job.bRow = s.outCols;
  job.V = s.W2.data;
  job.vStep = s.hidCols;
  job.accRow = s.hidCols;
  job.nSteps = nOut;
  Chains(s, job, ChainsInRange(delta2, s.w2Mag, Magnitudes(), nOut), n, s.hidCols);
  for (int r = 0; r < n; ++r)
    for (int h = 0; h < nHid; ++h) sc.sums[r * nHid + h] = static_cast<float>(acc[r * s.hidCols + h]);
  for (int r = 0; r < n; ++r) {
    const int p = p0 + r;
    float* d = net.delta1[p];
    HiddenDeltaBatch(net.out1[p], sc.sums + r * nHid, d, nHid);
    MagnitudesAdd(sc.delta1, d, nHid);
    double* x = s.D1.data + static_cast<size_t>(p) * s.hidCols;
    for (int h = 0; h < nHid; ++h) x[h] = d[h];
  }
}

// Needs no locks: a thread writes only the rows of its own patterns and its own scratch. The
// ranges are reset first, so a thread with no patterns hands empty ones to the merge.
void ForwardPhase(void* context, int thread, int nThreads) {
  FastState& s = *static_cast<FastState*>(context);
  FastScratch& sc = s.scratch[thread];
  sc.out1 = sc.delta1 = sc.delta2 = Magnitudes();
  int begin, end;
  Share(s.nPat, thread, nThreads, begin, end);
  for (int p = begin; p < end; p += kTile) ForwardTile(s, sc, p, std::min(kTile, end - p));
}

// ---- batch update: weights shared among the threads ----

// The update's chains as tasks: for each layer, blocks of up to 4 units
// (rows) by one column strip of two vectors.
struct UpdateTasks {
  int strip;             // columns per task
  int strips1, rows1;    // w1: column strips over inCols, row groups over nHid
  int strips2, rows2;    // w2
  int count() const { return strips1 * rows1 + strips2 * rows2; }
};

// With 4 lanes, 20 input columns and 10 hidden units, a strip is 8 columns, giving 3 strips by 3
// row groups, or 9 tasks for the first layer.
UpdateTasks TasksOf(const FastState& s) {
  UpdateTasks t;
  t.strip = 2 * SimdLanes(s.level);
  t.strips1 = (s.inCols + t.strip - 1) / t.strip;
  t.rows1 = (s.nHid + 3) / 4;
  t.strips2 = (s.hidCols + t.strip - 1) / t.strip;
  t.rows2 = (s.nOut + 3) / 4;
  return t;
}

// dw = eta * gradient + alpha * last change; the weight grows by dw.
inline float ApplyChange(float& weight, float& lastChange, float gradient, float eta, float alpha) {
  const float dw = TwoProductsD(eta, gradient, alpha, lastChange);
  // lastChange keeps dw for the next iteration's alpha term; the new weight is returned so that
  // the caller can refresh its double copies.
  weight = AddX(weight, dw);
  lastChange = dw;
  return weight;
}

// Clears, sums and applies the gradients of this thread's tasks. Each weight's sum belongs to one
// thread, which goes through all patterns itself, so no partial sums have to be combined.
void UpdatePhase(void* context, int thread, int nThreads) {
  FastState& s = *static_cast<FastState*>(context);
  Network& net = *s.net;
  FastScratch& sc = s.scratch[thread];
  const UpdateTasks t = TasksOf(s);
  int begin, end;
  Share(t.count(), thread, nThreads, begin, end);

  // The chain length is the full pattern count, not one pass, because the sums carry on from pass
  // to pass.
  const bool inRange1 = ChainsInRange(s.delta1Mag, s.x0Mag, Magnitudes(), s.nPat);
  const bool inRange2 = ChainsInRange(s.delta2Mag, s.out1Mag, Magnitudes(), s.nPat);

  // A task's rows [r0, r1) and columns [c0, c1) of one layer's chains.
  struct Span {
    bool second;
    int r0, r1, c0, c1;
  };
  // Tasks are numbered strip by strip, first layer before second. With 3 strips by 3 row groups
  // over 20 columns, strip width 8, task 7 is strip 2, group 1: rows 4 to 7, columns 16 to 19.
  // Task 9 opens the second layer.
  auto spanOf = [&](int task) {
    Span sp;
    sp.second = task >= t.strips1 * t.rows1;
    if (sp.second) task -= t.strips1 * t.rows1;
    const int rows = sp.second ? t.rows2 : t.rows1;
    const int strip = task / rows, group = task % rows;
    const int nRows = sp.second ? s.nOut : s.nHid, nCols = sp.second ? s.hidCols : s.inCols;
    sp.r0 = group * 4;
    sp.r1 = std::min(nRows, sp.r0 + 4);
    sp.c0 = strip * t.strip;
    sp.c1 = std::min(nCols, sp.c0 + t.strip);
    return sp;
  };
  // Here rows are units and steps are patterns, so bRow = 1 moves to the next unit and bStep jumps
  // a whole pattern row. The clearing loop calls it with no patterns, just for acc and accRow.
  auto jobOf = [&](const Span& sp, int p0, int n) {
    ChainJob job;
    job.nSteps = n;
    job.bRow = 1;
    if (sp.second) {
      job.B = s.D2.data + static_cast<size_t>(p0) * s.outCols;
      job.bStep = s.outCols;
      job.V = s.X1.data + static_cast<size_t>(p0) * s.hidCols;
      job.vStep = s.hidCols;
      job.acc = s.G2.data;
      job.accRow = s.hidCols;
    } else {
      job.B = s.D1.data + static_cast<size_t>(p0) * s.hidCols;
      job.bStep = s.hidCols;
      job.V = s.X0.data + static_cast<size_t>(p0) * s.inCols;
      job.vStep = s.inCols;
      job.acc = s.G1.data;
      job.accRow = s.inCols;
    }
    return job;
  };

  for (int task = begin; task < end; ++task) {
    const Span sp = spanOf(task);
    const ChainJob job = jobOf(sp, 0, 0);
    for (int r = sp.r0; r < sp.r1; ++r)
      for (int c = sp.c0; c < sp.c1; ++c) job.acc[r * job.accRow + c] = 0.0;
  }
  // Patterns are the outer loop, so all of the thread's tasks reuse the same 512 rows before
  // moving on. 1200 patterns make passes of 512, 512 and 176.
  for (int p0 = 0; p0 < s.nPat; p0 += kUpdateTile) {
    const int n = std::min(kUpdateTile, s.nPat - p0);
    for (int task = begin; task < end; ++task) {
      const Span sp = spanOf(task);
      const ChainJob job = jobOf(sp, p0, n);
      if (sp.second ? inRange2 : inRange1)
        ChainsRun(s.level, job, sp.r0, sp.r1, sp.c0, sp.c1);
      else
        ChainsExact(job, sp.r0, sp.r1, sp.c0, sp.c1);
    }
  }

  // Bias sums of this thread's share of units, patterns in ascending order.
  int b0, b1;
  // Bias weights are numbered through both layers: with 10 hidden units, u = 11 is output unit 1.
  Share(s.nHid + s.nOut, thread, nThreads, b0, b1);
  for (int u = b0; u < b1; ++u) (u < s.nHid ? s.bias1[u] : s.bias2[u - s.nHid]) = 0.0f;
  for (int p = 0; p < s.nPat; ++p) {
    for (int u = b0; u < std::min(b1, s.nHid); ++u) s.bias1[u] = AddX(net.delta1[p][u], s.bias1[u]);
    for (int u = std::max(b0, s.nHid); u < b1; ++u)
      s.bias2[u - s.nHid] = AddX(net.delta2[p][u - s.nHid], s.bias2[u - s.nHid]);
  }

  // The changes: every weight of this thread's tasks and bias weights.
  sc.w1 = sc.w2 = Magnitudes();
  // Weights may change while other threads are still summing, since the sums read only activations
  // and error terms.
  const float eta = s.eta, alpha = s.alpha;
  for (int task = begin; task < end; ++task) {
    const Span sp = spanOf(task);
    for (int r = sp.r0; r < sp.r1; ++r) {
      if (sp.second) {
        const int j = r;
        // Stops before the padding: index nHid in the network's row is the bias weight, which is
        // changed separately below.
        for (int h = sp.c0; h < std::min(sp.c1, s.nHid); ++h) {
          const float w = ApplyChange(net.w2[j][h], net.delw2[j][h],
                                      static_cast<float>(s.G2.data[j * s.hidCols + h]), eta, alpha);
          // Both copies are refreshed at once, because the next forward pass reads these and not
          // the network's row.
          s.W2T.data[h * s.outCols + j] = w;
          s.W2.data[j * s.hidCols + h] = w;
        }
        MagnitudesAdd(sc.w2, net.w2[j] + sp.c0, std::max(0, std::min(sp.c1, s.nHid) - sp.c0));
      } else {
        const int h = r;
        for (int i = sp.c0; i < std::min(sp.c1, s.nIn); ++i) {
          const float w = ApplyChange(net.w1[h][i], net.delw1[h][i],
                                      static_cast<float>(s.G1.data[h * s.inCols + i]), eta, alpha);
          s.W1T.data[i * s.hidCols + h] = w;
        }
        MagnitudesAdd(sc.w1, net.w1[h] + sp.c0, std::max(0, std::min(sp.c1, s.nIn) - sp.c0));
      }
    }
  }
  // Bias weights have no double copy to refresh, but they count in the ranges, since forward sums
  // start from them.
  for (int u = b0; u < b1; ++u) {
    if (u < s.nHid) {
      ApplyChange(net.w1[u][s.nIn], net.delw1[u][s.nIn], s.bias1[u], eta, alpha);
      MagnitudesAdd(sc.w1, &net.w1[u][s.nIn], 1);
    } else {
      const int j = u - s.nHid;
      ApplyChange(net.w2[j][s.nHid], net.delw2[j][s.nHid], s.bias2[j], eta, alpha);
      MagnitudesAdd(sc.w2, &net.w2[j][s.nHid], 1);
    }
  }
}

}  // namespace

int FastThreadsFor(int nPat, int nIn, int nHid, int nOut) {
  // Counts each weight twice, for forward pass and update, and the hidden-output pairs once more
  // for the error sums. 4000 patterns with 10 inputs, 10 hidden and 3 output units make 4000 * 316
  // = 1264000, enough for 4 threads if the machine has them.
  const double work = static_cast<double>(nPat) *
                      (2.0 * (nHid * (nIn + 1.0) + nOut * (nHid + 1.0)) + nHid * nOut);
  const int wanted = static_cast<int>(work / kWorkPerThread);
  return std::max(1, std::min(wanted, HardwareThreads()));
}

void FastBegin(FastState& s, Network& net, const FastOptions& options) {
  s.net = &net;
  s.level = options.level;
  s.nPat = net.nPatterns;
  s.nIn = net.nInputNodes;
  s.nHid = net.nHiddenNodes;
  s.nOut = net.nOutputNodes;
  // The instruction set must be known before the widths, and the widths before any block is made.
  const int lanes = SimdLanes(s.level);
  s.inCols = RoundUp(s.nIn, lanes);
  s.hidCols = RoundUp(s.nHid, lanes);
  s.outCols = RoundUp(s.nOut, lanes);
  const size_t P = s.nPat;
  s.X0 = BlockMake(P * s.inCols);
  s.X1 = BlockMake(P * s.hidCols);
  s.D2 = BlockMake(P * s.outCols);
  s.D1 = BlockMake(P * s.hidCols);
  s.W1T = BlockMake(static_cast<size_t>(s.nIn) * s.hidCols);
  s.W2T = BlockMake(static_cast<size_t>(s.nHid) * s.outCols);
  s.W2 = BlockMake(static_cast<size_t>(s.nOut) * s.hidCols);
  s.G1 = BlockMake(static_cast<size_t>(s.nHid) * s.inCols);
  s.G2 = BlockMake(static_cast<size_t>(s.nOut) * s.hidCols);
  s.bias1 = FloatsMake(s.nHid);
  s.bias2 = FloatsMake(s.nOut);

  for (int p = 0; p < s.nPat; ++p)
    for (int i = 0; i < s.nIn; ++i) s.X0.data[static_cast<size_t>(p) * s.inCols + i] = net.out0[p][i];
  for (int h = 0; h < s.nHid; ++h) CopyWeightsRow1(s, h);
  for (int j = 0; j < s.nOut; ++j) CopyWeightsRow2(s, j);
  // Inputs stay fixed during training, so their range is taken once; the weight ranges are
  // replaced after every update.
  s.x0Mag = MagnitudesOf(net.out0, s.nPat, s.nIn);
  s.w1Mag = MagnitudesOf(net.w1, s.nHid, s.nIn + 1);
  s.w2Mag = MagnitudesOf(net.w2, s.nOut, s.nHid + 1);

  const int nThreads = options.nThreads > 0 ? options.nThreads
                                            : FastThreadsFor(s.nPat, s.nIn, s.nHid, s.nOut);
  s.scratch = new FastScratch[nThreads];
  // The same scratch serves both layers, so it must fit the wider one.
  const int widest = std::max(s.hidCols, s.outCols);
  for (int t = 0; t < nThreads; ++t) {
    s.scratch[t].acc = BlockMake(static_cast<size_t>(kTile) * widest);
    s.scratch[t].sums = FloatsMake(static_cast<size_t>(kTile) * widest);
    s.scratch[t].outs = FloatsMake(static_cast<size_t>(kTile) * widest);
  }
  ThreadPoolStart(s.pool, nThreads);
}

bool FastIteration(FastState& s, float eta, float alpha) {
  s.eta = eta;
  s.alpha = alpha;
  const int nThreads = s.pool.nThreads;
  ThreadPoolRun(s.pool, ForwardPhase, &s);
  // Must be complete before the update starts, as every thread there bases its range test on these
  // totals.
  s.out1Mag = s.delta1Mag = s.delta2Mag = Magnitudes();
  for (int t = 0; t < nThreads; ++t) {
    MagnitudesMerge(s.out1Mag, s.scratch[t].out1);
    MagnitudesMerge(s.delta1Mag, s.scratch[t].delta1);
    MagnitudesMerge(s.delta2Mag, s.scratch[t].delta2);
  }
  if (getenv("BPDBG")) fprintf(stderr, "x0 %08x %08x d1 %08x %08x d2 %08x %08x o1 %08x %08x w1 %08x %08x w2 %08x %08x\n", s.x0Mag.minNonzero, s.x0Mag.max, s.delta1Mag.minNonzero, s.delta1Mag.max, s.delta2Mag.minNonzero, s.delta2Mag.max, s.out1Mag.minNonzero, s.out1Mag.max, s.w1Mag.minNonzero, s.w1Mag.max, s.w2Mag.minNonzero, s.w2Mag.max);
  ThreadPoolRun(s.pool, UpdatePhase, &s);
  s.w1Mag = s.w2Mag = Magnitudes();
  for (int t = 0; t < nThreads; ++t) {
    MagnitudesMerge(s.w1Mag, s.scratch[t].w1);
    MagnitudesMerge(s.w2Mag, s.scratch[t].w2);
  }
  // 0x7f800000 is the bit pattern of float infinity and NaN patterns lie above it, so one
  // comparison per layer catches both. The network already holds the new weights when this returns
  // false.
  s.weightsFinite = s.w1Mag.max < 0x7f800000u && s.w2Mag.max < 0x7f800000u;
  return s.weightsFinite;
}

void FastEnd(FastState& s) {
  // Read before the stop, which sets the pool's count to 1 and would leave the other threads'
  // scratch unfreed. Joining the workers comes before freeing what they use.
  const int nThreads = s.pool.nThreads;
  ThreadPoolStop(s.pool);
  if (s.scratch) {
    for (int t = 0; t < nThreads; ++t) {
      BlockFree(s.scratch[t].acc);
      std::free(s.scratch[t].sums);
      std::free(s.scratch[t].outs);
    }
    delete[] s.scratch;
    s.scratch = nullptr;
  }
  for (DoubleBlock* b : {&s.X0, &s.X1, &s.D2, &s.D1, &s.W1T, &s.W2T, &s.W2, &s.G1, &s.G2})
    BlockFree(*b);
  std::free(s.bias1);
  std::free(s.bias2);
  s.bias1 = s.bias2 = nullptr;
  s.net = nullptr;
}
