#include "fast/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <new>

#ifndef _WIN32
#include <pthread.h>
#endif
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BPNET_CPU_RELAX() _mm_pause()
#else
#define BPNET_CPU_RELAX() std::this_thread::yield()
#endif

namespace bpnet::detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the wait words are plain 32-bit words");

namespace {

// A waiter spins at most this long, and only while it expects its wait to
// end within it; a sleep and its wake-up cost a few microseconds of system
// time on both sides, and more on a virtual machine.
constexpr double kSpinMostNs = 50e3;
// The caller, whose wait for the last pieces holds up the whole iteration,
// spins longer.
constexpr double kCallerSpinMostNs = 500e3;
constexpr double kSpinLeastNs = 2e3;  // the spin of a waiter that expects no wait
// A piece that waits on another piece (ThreadPoolWaitAtLeast) spins up to
// this long, then sleeps. The pieces of an iteration's threads run a piece
// or so apart, each waiting on the one before, and a wait there is short but
// frequent: a sleep's wake-up would cost more than the wait. A waiter that
// finds itself descheduled sleeps at once, and it offers its CPU to other
// threads as the waits for a phase do.
constexpr double kPieceSpinNs = 300e3;
// A spinning waiter offers its CPU to any other thread that wants it this
// often, so that a worker waiting for that CPU runs.
constexpr double kYieldEveryNs = 10e3;
// Two looks at the clock this far apart in a spin: the waiter was
// descheduled, so its CPU has other work.
constexpr double kDescheduledNs = 20e3;

// Forks of this process made since it began, counted in each child (as the
// child begins): a pool whose workers were started at another count is the
// parent's, and its workers are not in this process.
std::atomic<uint32_t> forksSeen{0};

#ifndef _WIN32
void CountFork() { forksSeen.fetch_add(1, std::memory_order_relaxed); }
#endif

void CountForksFromNowOn() {
#ifndef _WIN32
  static const bool counting = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)counting;
#endif
}

// The pool's workers are those of the process that forked this one.
bool WorkersAreGone(const ThreadPool& pool) {
  return pool.forks != forksSeen.load(std::memory_order_relaxed) && !pool.workers.empty();
}

double NowNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double SpinLimitNs(const WaitGauge& gauge) {
  if (gauge.expectedNs > gauge.spinMostNs) return 0;
  return std::min(gauge.spinMostNs, kSpinLeastNs + 2 * gauge.expectedNs);
}

void Learn(WaitGauge& gauge, double waitedNs) {
  gauge.expectedNs += 0.25 * (waitedNs - gauge.expectedNs);
}

// Sleeps while word holds value; may return early.
void SleepWhile(ThreadPool& pool, std::atomic<uint32_t>& word, uint32_t value) {
#ifdef __linux__
  (void)pool;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
#else
  std::unique_lock<std::mutex> lock(pool.mutex);
  pool.wake.wait(lock, [&] { return word.load() != value; });
#endif
}

// Wakes up to n threads sleeping on word.
void WakeSleepers(ThreadPool& pool, std::atomic<uint32_t>& word, int n) {
#ifdef __linux__
  (void)pool;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
          0);
#else
  (void)word;
  (void)n;
  // Taking the lock orders the change of the word against a waiter that
  // has checked it and is about to wait.
  { std::lock_guard<std::mutex> lock(pool.mutex); }
  pool.wake.notify_all();
#endif
}

// Waits while waiting(word) holds and returns the word's value then: a
// spin as long as the gauge allows, then sleeps, counted in `asleep` so that
// the thread that changes the word knows to wake this one.
//
// The gauge learns how long the wait was, not how long it took to get back:
// after a sleep, that is until `changedNs` (when the word was changed, if the
// changer stamps it; else null). A wake-up on a virtual machine can take tens
// of microseconds; counted as waiting, it would keep a waiter that slept once
// asleep at every later wait, however short.
template <class Waiting>
uint32_t WaitWhile(ThreadPool& pool, std::atomic<uint32_t>& word, Waiting waiting, WaitGauge& gauge,
                   std::atomic<int>& asleep, const std::atomic<double>* changedNs) {
  const double start = NowNs(), limit = SpinLimitNs(gauge);
  double last = start, yielded = start;
  uint32_t now = word.load(std::memory_order_acquire);
  for (int k = 1; waiting(now); ++k) {
    BPNET_CPU_RELAX();
    if ((k & 15) == 0) {
      const double t = NowNs();
      if (t - start >= limit || t - last > kDescheduledNs) {
        // The count first, then a last look at the word: the thread that
        // changes it stores first and reads the count after.
        asleep.fetch_add(1);
        while (waiting(now = word.load())) SleepWhile(pool, word, now);
        asleep.fetch_sub(1);
        if (changedNs) {
          Learn(gauge, std::max(0.0, changedNs->load(std::memory_order_relaxed) - start));
          return now;
        }
        break;
      }
      last = t;
      if (t - yielded > kYieldEveryNs) {
        std::this_thread::yield();
        yielded = NowNs();  // a long yield (another thread had the CPU) shows at the next look
      }
    }
    now = word.load(std::memory_order_acquire);
  }
  Learn(gauge, NowNs() - start);
  return now;
}

// Runs piece k on `thread`, timed where the phases are; then counts it
// done, the last piece of the phase waking the caller if it sleeps.
void RunPiece(ThreadPool& pool, PieceFunction piece, void* context, int thread, int k) {
  if (PhaseTimes* const times = pool.times) {
    // (Each thread its own entry; the caller reads them once the phase's
    // last piece has counted itself done.)
    const double start = NowNs();
    piece(context, thread, k);
    times->busyNs[pool.timesKind][thread] += NowNs() - start;
  } else {
    piece(context, thread, k);
  }
  if (pool.unfinished.fetch_sub(1) == 1 && pool.callerAsleep.load() > 0)
    WakeSleepers(pool, pool.unfinished, 1);
}

// Takes and runs pieces of phase `phase` until none is left; in a phase of
// one piece per thread, the thread's own.
void RunPieces(ThreadPool& pool, uint32_t phase, PieceFunction piece, void* context, int nPieces,
               int thread, bool each) {
  if (each) {
    // The phase's tag, as in the pieces taken below: a worker that read the
    // phase as the caller was publishing the next one (the count in use
    // grown meanwhile) may hold the next one's piece and count, and runs
    // nothing now (its own piece of the last one, had it had one, would
    // have held that phase open); it runs the next one's when it sees it.
    if (thread < nPieces && (pool.work.load(std::memory_order_acquire) >> 32) == phase)
      RunPiece(pool, piece, context, thread, thread);
    return;
  }
  uint64_t w = pool.work.load(std::memory_order_acquire);
  for (;;) {
    if ((w >> 32) != phase || static_cast<int>(w & 0xffffffffu) >= nPieces) return;
    if (pool.work.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) {
      RunPiece(pool, piece, context, thread, static_cast<int>(w & 0xffffffffu));
      w = pool.work.load(std::memory_order_acquire);
    }
  }
}

void WorkerMain(ThreadPool* pool, int thread) {
  WaitGauge gauge;
  gauge.spinMostNs = kSpinMostNs;
  uint32_t seen = 0, resumesSeen = 0;
  for (;;) {
    // Beyond the threads in use: asleep until the count comes back up.
    for (uint32_t use; static_cast<uint32_t>(thread) >= (use = pool->inUse.load(std::memory_order_acquire));)
      SleepWhile(*pool, pool->inUse, use);
    const double expectedBefore = gauge.expectedNs;
    const uint32_t now = WaitWhile(
        *pool, pool->phase, [seen](uint32_t p) { return p == seen; }, gauge, pool->sleepers,
        &pool->publishedNs);
    if (pool->stopping.load(std::memory_order_acquire)) return;
    // The count of threads in use changed: the estimate goes back to what
    // the waits before taught. (The count is stored before the phase is
    // published.)
    const uint32_t resumes = pool->resumes.load(std::memory_order_relaxed);
    if (resumes != resumesSeen) {
      resumesSeen = resumes;
      gauge.expectedNs = expectedBefore;
    }
    PieceFunction piece = pool->piece.load(std::memory_order_acquire);
    void* context = pool->context.load(std::memory_order_acquire);
    const int nPieces = pool->nPieces.load(std::memory_order_acquire);
    const bool each = pool->each.load(std::memory_order_acquire);
    // A newer phase may have been published while reading: then read again.
    if (pool->phase.load(std::memory_order_acquire) != now) continue;
    seen = now;
    // A phase for fewer threads: back to sleep, above.
    if (static_cast<uint32_t>(thread) >= pool->inUse.load(std::memory_order_acquire)) continue;
    RunPieces(*pool, now, piece, context, nPieces, thread, each);
  }
}

// Makes phase the current one and wakes as many sleeping workers as can
// have a piece of it.
void Publish(ThreadPool& pool, uint32_t phase, int wanted) {
  pool.publishedNs.store(NowNs(), std::memory_order_relaxed);
  pool.phase.store(phase);
  const int sleeping = pool.sleepers.load();
  if (sleeping > 0) WakeSleepers(pool, pool.phase, std::min(sleeping, wanted));
}

}  // namespace

ThreadPool::~ThreadPool() { ThreadPoolStop(*this); }

void ThreadPoolStart(ThreadPool& pool, int nThreads) {
  nThreads = std::max(1, std::min(nThreads, kMostThreads));
  CountForksFromNowOn();
  pool.forks = forksSeen.load(std::memory_order_relaxed);
  pool.callerGauge.spinMostNs = kCallerSpinMostNs;
  pool.stopping = false;
  pool.nThreads = 1;
  pool.inUse.store(static_cast<uint32_t>(nThreads));
  try {
    pool.workers.reserve(nThreads - 1);
    for (int t = 1; t < nThreads; ++t) {
      pool.workers.emplace_back(WorkerMain, &pool, t);
      pool.nThreads = t + 1;
    }
  } catch (const std::exception&) {
    // No more threads to be had (std::system_error from the thread's
    // creation, or no memory for its record): go on with those there are.
  }
  pool.inUse.store(static_cast<uint32_t>(pool.nThreads));
}

namespace {

void RunPhase(ThreadPool& pool, PieceFunction piece, void* context, int nPieces, bool each) {
  if (pool.inUse.load(std::memory_order_relaxed) <= 1 || nPieces <= 1 || WorkersAreGone(pool)) {
    for (int k = 0; k < nPieces; ++k) {
      if (pool.times) {
        const double start = NowNs();
        piece(context, 0, k);
        pool.times->busyNs[pool.timesKind][0] += NowNs() - start;
      } else {
        piece(context, 0, k);
      }
    }
    return;
  }
  const uint32_t phase = ++pool.phases;
  // The new tag first: from here on no worker still in the last phase can
  // take a piece, whatever it read before.
  pool.work.store(static_cast<uint64_t>(phase) << 32, std::memory_order_release);
  pool.piece.store(piece, std::memory_order_release);
  pool.context.store(context, std::memory_order_release);
  pool.nPieces.store(nPieces, std::memory_order_release);
  pool.each.store(each, std::memory_order_release);
  pool.unfinished.store(static_cast<uint32_t>(nPieces), std::memory_order_release);
  // Every worker in use has a piece of its own when `each`: all of them
  // woken (a wake-up of some may find those beyond the count).
  Publish(pool, phase, each ? INT_MAX : nPieces - 1);
  RunPieces(pool, phase, piece, context, nPieces, 0, each);
  // Pieces other threads still run: a short spin, then sleep until the last
  // one ends, so that a worker the system has descheduled gets the CPU.
  WaitWhile(
      pool, pool.unfinished, [](uint32_t left) { return left != 0; }, pool.callerGauge,
      pool.callerAsleep, nullptr);
}

// The kind of a timed phase of `piece` in *pool.times, and its start.
double TimedPhaseStart(ThreadPool& pool, PieceFunction piece) {
  PhaseTimes& times = *pool.times;
  int kind = 0;
  while (kind < times.nKinds && times.kinds[kind] != piece) ++kind;
  if (kind == times.nKinds && kind < PhaseTimes::kKinds) times.kinds[times.nKinds++] = piece;
  pool.timesKind = std::min(kind, PhaseTimes::kKinds - 1);
  ++times.phases[pool.timesKind];
  return NowNs();
}

void TimedPhase(ThreadPool& pool, PieceFunction piece, void* context, int nPieces, bool each) {
  if (pool.times) {
    const double start = TimedPhaseStart(pool, piece);
    RunPhase(pool, piece, context, nPieces, each);
    pool.times->wallNs[pool.timesKind] += NowNs() - start;
  } else {
    RunPhase(pool, piece, context, nPieces, each);
  }
}

}  // namespace

void ThreadPoolRun(ThreadPool& pool, PieceFunction piece, void* context, int nPieces) {
  TimedPhase(pool, piece, context, nPieces, false);
}

int ThreadPoolTogether(const ThreadPool& pool) {
  return WorkersAreGone(pool) ? 1 : static_cast<int>(pool.inUse.load(std::memory_order_relaxed));
}

void ThreadPoolRunEach(ThreadPool& pool, PieceFunction piece, void* context) {
  TimedPhase(pool, piece, context, ThreadPoolTogether(pool), true);
}

namespace {

// Wakes every thread asleep on words[0] to words[nWords - 1], where more
// than `besides` threads are in a wait counted in `waiters` (the caller's own
// wait among them).
void WakeAllOn(ThreadPool& pool, std::atomic<uint32_t>* words, int nWords, std::atomic<int>& waiters,
               int besides) {
  if (waiters.load() > besides)
    for (int k = 0; k < nWords; ++k) WakeSleepers(pool, words[k], INT_MAX);
}

}  // namespace

void ThreadPoolWaitAtLeastWaking(ThreadPool& pool, std::atomic<uint32_t>& word, uint32_t least,
                                 std::atomic<int>& waiters, std::atomic<uint32_t>* words, int nWords) {
  if (word.load(std::memory_order_acquire) >= least) return;
  const double start = NowNs();
  double last = start, yielded = start;
  for (int k = 1; word.load(std::memory_order_acquire) < least; ++k) {
    BPNET_CPU_RELAX();
    if ((k & 15) != 0) continue;
    const double t = NowNs();
    if (t - start > kPieceSpinNs || t - last > kDescheduledNs) {
      // The count first, then a last look: the setter stores first and
      // reads the count after. The count's change orders this thread's own
      // sets before it: a thread asleep on one of them is woken here, or
      // sees it (this thread may sleep for good only once none can wait
      // for its sets).
      waiters.fetch_add(1);
      WakeAllOn(pool, words, nWords, waiters, 1);
      for (uint32_t now; (now = word.load()) < least;) SleepWhile(pool, word, now);
      waiters.fetch_sub(1);
      return;
    }
    last = t;
    if (t - yielded > kYieldEveryNs) {
      std::this_thread::yield();
      yielded = NowNs();
    }
  }
}

void ThreadPoolWaitAtLeast(ThreadPool& pool, std::atomic<uint32_t>& word, uint32_t least,
                           std::atomic<int>& waiters) {
  ThreadPoolWaitAtLeastWaking(pool, word, least, waiters, nullptr, 0);
}

void ThreadPoolSetAndWake(ThreadPool& pool, std::atomic<uint32_t>& word, uint32_t value,
                          std::atomic<int>& waiters) {
  word.store(value);
  if (waiters.load() > 0) WakeSleepers(pool, word, INT_MAX);
}

void ThreadPoolSet(std::atomic<uint32_t>& word, uint32_t value) { word.store(value, std::memory_order_release); }

void ThreadPoolWakeWaiters(ThreadPool& pool, std::atomic<uint32_t>* words, int nWords,
                           std::atomic<int>& waiters) {
  // The fence orders the sets before the count's load, as the store of
  // ThreadPoolSetAndWake does.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  WakeAllOn(pool, words, nWords, waiters, 0);
}

void ThreadPoolTimesSet(ThreadPool& pool, PhaseTimes* times) {
  if (times)
    for (std::vector<double>& busy : times->busyNs) busy.assign(pool.nThreads, 0.0);
  pool.times = times;
}

void ThreadPoolUse(ThreadPool& pool, int nThreads) {
  const uint32_t use = static_cast<uint32_t>(std::max(1, std::min(nThreads, pool.nThreads)));
  const uint32_t before = pool.inUse.load(std::memory_order_relaxed);
  if (use == before || WorkersAreGone(pool)) return;
  pool.resumes.fetch_add(1, std::memory_order_relaxed);
  pool.inUse.store(use);
  if (use > before) WakeSleepers(pool, pool.inUse, INT_MAX);
}

void ThreadPoolStop(ThreadPool& pool) {
  if (WorkersAreGone(pool)) {
    // The handles name threads of the parent process, which can be neither
    // joined nor detached here: each is ended without its destructor (a
    // joinable thread's would end the process).
    for (std::thread& worker : pool.workers) new (&worker) std::thread;
    pool.workers.clear();
  } else if (!pool.workers.empty()) {
    pool.stopping.store(true, std::memory_order_release);
    // Every worker in use, so that each sees the phase below and ends.
    pool.inUse.store(static_cast<uint32_t>(kMostThreads));
    WakeSleepers(pool, pool.inUse, INT_MAX);
    Publish(pool, ++pool.phases, INT_MAX);
    for (std::thread& worker : pool.workers) worker.join();
    pool.workers.clear();
  }
  pool.nThreads = 1;
}

}  // namespace bpnet::detail
