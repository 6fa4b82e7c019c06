// The fast iteration: one phase of the thread pool (or the calling thread
// alone) in which each thread runs its parts of the patterns forward and
// then their update pieces, what the threads gather merged after it, the
// thread count and its check, and the run's begin and end. The passes
// themselves are in forward.cpp, error_terms.cpp, update.cpp and
// small_network.cpp; the state and its memory in fast_state.cpp.
#include "fast/fast_iteration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include "fast/passes.h"
#include "sys/cpu.h"

namespace bpnet::detail {

namespace {

// The thread count for a network of `work` multiply-adds per iteration:
// (work / kWorkUnit)^(1/3), rounded down, and one thread below
// kLeastSharedWork. The time of an iteration stops falling well before the
// threads run out of pieces (the phases' start and end, and the rows that
// move between the threads' caches, cost more with every thread), and the
// CPU time grows with every thread that waits: this count keeps the CPU time
// within about twice the single thread's and the time close to that of the
// fastest count. Measured on 15 vCPUs (AMD EPYC, load average 5 to 9), the
// time and CPU time of one iteration, medians of 5 runs of 1000 to 4000
// iterations: 1797 patterns of 64-32-10 take 1.55 ms on one thread, 0.59
// ms on 5 (CPU 2.76 ms), 0.43 ms on 8 (CPU 3.04 ms), 0.50 and 0.47 ms on 10
// and 15 (CPU 3.24, 3.45 ms): 8 threads. 1198 of 64-16-10: 0.74 ms on one,
// 0.29 on 4 (CPU 1.17), 0.25 on 5 (CPU 1.23), 0.19 on 8 (CPU 1.46): 5
// threads. 1000 of 30-20-5: 0.32 ms on one, 0.24 on 3 and 0.21 on 4 (CPU
// 0.72, 0.73): 4. 500 of 30-20-5: 0.195 ms on one, 0.19 on 2 (CPU 0.36),
// 0.12 on 3 (CPU 0.37): 3. From 300 patterns of 30-20-5 down, two threads
// are faster only while no other process wants the second CPU (0.045 or
// 0.09 ms against 0.075 at 200, by the moment): one thread. All CPUs for
// the largest networks. (When the host gives fewer CPUs than the count,
// the check of the count walks it down: fast/thread_check.h.)
constexpr double kWorkUnit = 18e3;
constexpr double kLeastSharedWork = 5e5;
// CPUs given to the process (CpusGiven: a CPU set, a quota) are the run's
// own, and there the count is the one that makes an iteration fastest,
// whatever the CPU time: one thread for every kGivenWorkPerThread
// multiply-adds (about 20 us of work each), never fewer than the count above.
// Measured under taskset -c 0-3: 100 patterns of 30-20-5 take 1.3-1.6 times
// less time on two threads than on one, 200 patterns 2.2-2.7 times less on
// four; 50 patterns gain nothing dependable.
constexpr double kGivenWorkPerThread = 75e3;
// The rows of a part (of the double copies), which its thread writes in
// the forward pass and reads again in the update, stay in its caches, and
// the update's sums, which move to the next part's thread, are small
// beside them. Below that size a thread runs one part: each part more
// costs every update piece one more wait for the thread before and one more
// fetch of its sums from there (at 1797 patterns of 64-32-10 on 7 threads,
// one part each takes 0.13 ms an iteration, two 0.145 ms).
constexpr double kPartBytes = 2e6;

PieceLayout LayoutFor(const FastState& s, int nThreads, int updatePatterns) {
  PieceLayout layout;
  // The parts go to at most as many threads as there are CPUs: each waits
  // for the one before at every update piece, and one waiting for a CPU
  // would hold up all after it. (A count beyond the CPUs, as BPNET_THREADS
  // may give, has its other threads take the weights' changes only.)
  nThreads = std::max(1, std::min(nThreads, CpusAllowed()));
  layout.threads = nThreads;
  layout.update = UpdatePiecesFor(s, nThreads);
  // FastForward's pieces: about four per thread, so that the threads end together.
  layout.tile = std::max(12, std::min(kTile, 3 * (s.nPat / (12 * nThreads))));
  if (updatePatterns > 0) {
    layout.parts = (s.nPat + updatePatterns - 1) / updatePatterns;
  } else {
    const double rowBytes = 8.0 * (s.inCols + 2.0 * s.hidCols + s.outCols);
    const double perThread = std::ceil(s.nPat * rowBytes / (nThreads * kPartBytes));
    layout.parts = nThreads * static_cast<int>(std::max(1.0, std::min(perThread, 1e6)));
  }
  layout.parts = std::max(1, std::min(layout.parts, s.nPat));
  return layout;
}

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int FastThreadsFor(int nPat, int nIn, int nHid, int nOut) {
  const double work = static_cast<double>(nPat) *
                      (2.0 * (nHid * (nIn + 1.0) + nOut * (nHid + 1.0)) + nHid * nOut);
  int wanted = work < kLeastSharedWork ? 1 : static_cast<int>(std::cbrt(work / kWorkUnit) + 1e-9);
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
  if (!s.small) {  // (a small network's iteration is one piece of its own)
    int mostPieces = 0, mostParts = 0;
    for (int rung = 0; rung < s.check.nCounts; ++rung) {
      s.layouts[rung] = LayoutFor(s, s.check.counts[rung], options.updatePatterns);
      mostPieces = std::max(mostPieces, s.layouts[rung].update.count);
      mostParts = std::max(mostParts, s.layouts[rung].parts);
    }
    s.partsDone = new (std::nothrow) std::atomic<uint32_t>[mostPieces]();
    s.partChoices = new (std::nothrow) PartChoice[mostParts];
    if (!s.partsDone || !s.partChoices) {
      ThreadPoolStop(s.pool);
      FastStateFree(s);
      return false;
    }
  }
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

namespace {

// Thread `thread`'s piece of an iteration: its parts of the patterns
// (PieceLayout), each forward and then its update pieces; then the changes
// of the weights that are its to make.
void IterationPiece(void* state, int thread, int) {
  FastState& s = *static_cast<FastState*>(state);
  FastScratch& sc = s.scratch[thread];
  const PieceLayout& layout = *s.layout;
  for (int part = thread < layout.threads ? thread : layout.parts; part < layout.parts; part += layout.threads) {
    sc.gathered.hiddenOutputs = Magnitudes();
    sc.gathered.errors[0] = sc.gathered.errors[1] = Magnitudes();
    const double start = s.timing ? NowSeconds() : 0;
    ForwardPart(s, sc, PartBegin(s.nPat, layout.parts, part), PartBegin(s.nPat, layout.parts, part + 1));
    const double forwardEnd = s.timing ? NowSeconds() : 0;
    UpdatePart(s, sc, layout, part);
    if (s.timing) {
      sc.forwardNs += 1e9 * (forwardEnd - start);
      sc.updateNs += 1e9 * (NowSeconds() - forwardEnd);
    }
  }
  const double start = s.timing ? NowSeconds() : 0;
  UpdateChanges(s, sc, layout);
  if (s.timing) sc.changesNs += 1e9 * (NowSeconds() - start);
}

}  // namespace

IterationOutcome FastIterationOn(FastState& s, float eta, float alpha, int count) {
  s.eta = eta;
  s.alpha = alpha;
  s.iterated = true;
  if (s.small) return SmallIteration(s);
  const int rung = ThreadCheckRungOf(s.check, count);
  // The threads beyond the layout's (beyond the CPUs) sleep meanwhile.
  s.rung = rung;
  ThreadPoolUse(s.pool, Running(s).threads);
  // The parts' threads must all run at once (each waits on the one before);
  // in a child of a fork the caller runs alone, by one thread's layout.
  s.layout = ThreadPoolTogether(s.pool) >= Running(s).threads ? &Running(s) : &s.layouts[s.check.nCounts - 1];
  const int nThreads = s.pool.nThreads;
  for (int t = 0; t < nThreads; ++t) s.scratch[t].gathered = Gathered();
  for (int k = 0; k < s.layout->update.count; ++k) s.partsDone[k].store(0, std::memory_order_relaxed);
  s.changesTaken.store(0, std::memory_order_relaxed);
  ThreadPoolRunEach(s.pool, IterationPiece, &s);

  IterationOutcome outcome;
  outcome.weightsFinite = true;
  for (int t = 0; t < nThreads; ++t) outcome.expOverflows += s.scratch[t].gathered.expOverflows;
  for (FastLayer& layer : s.layers) {
    layer.weightsMag = Magnitudes();
    for (int t = 0; t < nThreads; ++t) MagnitudesMerge(layer.weightsMag, s.scratch[t].gathered.weights[layer.index]);
    outcome.weightsFinite &= layer.weightsMag.max < 0x7f800000u;
  }
  return outcome;
}

void FastForward(FastState& s) {
  const int rung = ThreadCheckRungOf(s.check, s.pool.nThreads);
  s.rung = rung;
  ThreadPoolUse(s.pool, s.check.counts[rung]);
  for (int t = 0; t < s.pool.nThreads; ++t) s.scratch[t].gathered = Gathered();
  ThreadPoolRun(s.pool, ForwardOnlyPiece, &s, (s.nPat + Running(s).tile - 1) / Running(s).tile);
}

void FastEnd(FastState& s) {
  FastStateWriteBack(s);
  ThreadPoolStop(s.pool);
  FastStateFree(s);
}

}  // namespace bpnet::detail
