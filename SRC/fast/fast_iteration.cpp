// The fast iteration: its phases on the thread pool (or on the calling
// thread alone), what each phase's pieces gather merged between them, the
// thread count and its check, and the run's begin and end. The passes
// themselves are in forward.cpp, error_terms.cpp, update.cpp and
// small_network.cpp; the state and its memory in fast_state.cpp.
#include "fast/fast_iteration.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "fast/passes.h"
#include "sys/cpu.h"

namespace {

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

PieceLayout LayoutFor(const FastState& s, int nThreads, int updatePatterns) {
  PieceLayout layout;
  layout.update = UpdatePiecesFor(s, nThreads);
  // Forward pieces: about four per thread, so that the threads end together.
  layout.tile = std::max(12, std::min(kTile, 3 * (s.nPat / (12 * nThreads))));
  // The update in parts of the patterns small enough that the threads, all
  // in the same part, find its rows in the shared cache: each thread's
  // chains read only some of each row, and would otherwise each fetch the
  // rows from memory.
  layout.partPatterns = s.nPat;
  if (updatePatterns > 0) {
    layout.partPatterns = std::min(s.nPat, updatePatterns);
  } else if (nThreads > 1) {
    const double rowBytes = 8.0 * (s.inCols + 2.0 * s.hidCols + s.outCols);
    const int part = std::max(1, static_cast<int>(kUpdatePartBytes / rowBytes / kUpdateTile)) * kUpdateTile;
    layout.partPatterns = std::min(s.nPat, part);
  }
  return layout;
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
  const int wanted = options.nThreads > 0
                         ? options.nThreads
                         : FastThreadsFor(net.nPatterns, net.nInputNodes, net.nHiddenNodes, net.nOutputNodes);
  if (!FastStateFits(s, net, wanted)) {
    s.net = nullptr;
    return false;
  }
  // The threads before the scratch, which is made for as many threads as
  // the system gave.
  ThreadPoolStart(s.pool, wanted);
  const int nThreads = s.pool.nThreads;
  if (!FastStateMake(s, nThreads)) {
    ThreadPoolStop(s.pool);
    return false;
  }
  ThreadCheckBegin(s.check, nThreads);
  if (!s.small)  // (a small network's iteration is one piece of its own)
    for (int rung = 0; rung < s.check.nCounts; ++rung)
      s.layouts[rung] = LayoutFor(s, s.check.counts[rung], options.updatePatterns);
  s.rung = 0;
  s.checking = options.nThreads <= 0 && nThreads > 1;
  return true;
}

IterationOutcome FastIteration(FastState& s, float eta, float alpha) {
  if (!s.checking) return FastIterationOn(s, eta, alpha, s.pool.nThreads);
  const int count = ThreadCheckCount(s.check);
  const double start = NowSeconds();
  const IterationOutcome outcome = FastIterationOn(s, eta, alpha, count);
  ThreadCheckRecord(s.check, NowSeconds() - start);
  return outcome;
}

IterationOutcome FastIterationOn(FastState& s, float eta, float alpha, int count) {
  s.eta = eta;
  s.alpha = alpha;
  s.iterated = true;
  if (s.small) return SmallIteration(s);
  const int rung = ThreadCheckRungOf(s.check, count);
  if (rung != s.rung) {
    ThreadPoolUse(s.pool, s.check.counts[rung]);
    s.rung = rung;
  }
  const PieceLayout& layout = Running(s);
  const int nThreads = s.pool.nThreads;
  for (int t = 0; t < nThreads; ++t) s.scratch[t].gathered = Gathered();
  ThreadPoolRun(s.pool, ForwardPiece, &s, (s.nPat + layout.tile - 1) / layout.tile);

  // What the forward pieces found decides how the update's chains run.
  IterationOutcome outcome;
  FastLayer& hidden = s.layers[0];
  FastLayer& output = s.layers[1];
  output.inputsMag = hidden.errorsMag = output.errorsMag = Magnitudes();
  for (int t = 0; t < nThreads; ++t) {
    const Gathered& g = s.scratch[t].gathered;
    outcome.expOverflows += g.expOverflows;
    MagnitudesMerge(output.inputsMag, g.hiddenOutputs);
    for (FastLayer& layer : s.layers) MagnitudesMerge(layer.errorsMag, g.errors[layer.index]);
  }
  for (FastLayer& layer : s.layers) {
    layer.inRange = ChainsInRange(layer.errorsMag, layer.inputsMag, Magnitudes(), s.nPat);
    layer.onGrid = ProductsOnGrid(layer.errorsMag, layer.inputsMag);
    layer.narrowFloor = layer.narrowInputs ? NarrowFloor(layer.errorsMag, layer.inputsMag) : 0.0;
  }
  for (s.part = 0; s.part * layout.partPatterns < s.nPat; ++s.part)
    ThreadPoolRun(s.pool, UpdatePiece, &s, layout.update.count);

  outcome.weightsFinite = true;
  for (FastLayer& layer : s.layers) {
    layer.weightsMag = Magnitudes();
    for (int t = 0; t < nThreads; ++t) MagnitudesMerge(layer.weightsMag, s.scratch[t].gathered.weights[layer.index]);
    outcome.weightsFinite &= layer.weightsMag.max < 0x7f800000u;
  }
  return outcome;
}

void FastEnd(FastState& s) {
  FastStateWriteBack(s);
  ThreadPoolStop(s.pool);
  FastStateFree(s);
}
