// A persistent pool of worker threads for the fast training path: started
// once per training run, it runs one phase of an iteration at a time. A
// phase is a number of independent pieces of work that the threads take one
// at a time; the phase ends when every piece is done, so a thread that the
// system holds back delays at most the piece it has taken, and a thread that
// arrives late finds nothing left. A phase may also be one piece per thread
// in use, each thread always its own (ThreadPoolRunEach), for pieces that
// keep their data in their thread's caches; there a thread held back holds
// up the phase.
//
// Waiting, by the workers for the next phase and by the caller for the last
// pieces of a phase, is a short spin while the wait is expected to be short
// (each waiter keeps a running estimate of how long its waits take), then a
// sleep on the word it waits for (a futex on Linux, a condition variable
// elsewhere). A waiter that finds itself descheduled while spinning goes to
// sleep at once: its CPU is wanted by another thread. An idle pool costs
// nothing, and a pool with more threads than CPUs does not spin them
// against each other.
//
// The phases may run on fewer of the pool's threads than it has
// (ThreadPoolUse): the workers beyond the count sleep until it comes back
// up, and take no CPU meanwhile.
//
// The pool owns its workers: its destructor ends and joins them, so an
// exception or an early return through the pool's owner leaves no thread
// behind. A child of a fork has none of the parent's workers: a pool started
// before the fork runs every phase on the calling thread in the child, and
// its stop there forgets the workers instead of joining them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bpnet::detail {

// The most threads a pool runs (BPNET_THREADS beyond it counts as this).
constexpr int kMostThreads = 1024;

// One piece of a phase, run on thread `thread` (0 = the calling thread).
typedef void (*PieceFunction)(void* context, int thread, int piece);

// How long a waiter expects its waits to take, from the ones it has seen.
struct WaitGauge {
  double expectedNs = 0;
  double spinMostNs = 0;  // no spin longer than this, nor when waits take longer
};

// For benchmarks (ThreadPoolTimesSet): what each kind of phase cost, the
// kinds told apart by the piece function they run: its phases, their wall
// time from the start to the last piece's end, and each thread's time in
// its pieces, all summed. A thread's wall time less its time in pieces is
// what it spent waiting for pieces, for the phase's start or for its end.
struct PhaseTimes {
  static constexpr int kKinds = 4;
  int nKinds = 0;
  PieceFunction kinds[kKinds] = {};
  uint64_t phases[kKinds] = {};
  double wallNs[kKinds] = {};
  std::vector<double> busyNs[kKinds];  // per thread of the pool
};

struct ThreadPool {
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  int nThreads = 1;  // the caller and the workers that could be started
  std::vector<std::thread> workers;
  // The threads that take pieces: the caller and workers 1 to inUse - 1.
  // The others sleep on this word.
  std::atomic<uint32_t> inUse{1};
  uint32_t phases = 0;                   // phases started (the caller's count)
  std::atomic<uint32_t> phase{0};        // published phase number; workers wait on it
  std::atomic<double> publishedNs{0};    // when it was published (steady clock)
  std::atomic<uint64_t> work{0};         // phase number << 32 | next piece
  std::atomic<PieceFunction> piece{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<int> nPieces{0};
  std::atomic<bool> each{false};         // the phase is one piece per thread, piece t on thread t
  std::atomic<uint32_t> unfinished{0};   // pieces of this phase not yet done; the caller waits on it
  std::atomic<int> sleepers{0};          // workers asleep or about to be
  std::atomic<int> callerAsleep{0};
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> resumes{0};      // changes of inUse: the waits across them are not learnt
  uint32_t forks = 0;                    // the process's forks when the workers were started
  PhaseTimes* times = nullptr;           // set by ThreadPoolTimesSet, between phases
  int timesKind = 0;                     // the phase's kind in *times
  WaitGauge callerGauge;
  // The sleep where there is no futex.
  std::mutex mutex;
  std::condition_variable wake;
};

// Starts up to nThreads - 1 workers (none for 1). A thread the system
// refuses (a process or memory limit) is not an error: the pool runs with
// the workers it has, and nThreads says how many threads that is.
void ThreadPoolStart(ThreadPool& pool, int nThreads);
// Runs pieces 0 to nPieces - 1 on the threads in use, the caller taking
// part; returns when all are done.
void ThreadPoolRun(ThreadPool& pool, PieceFunction piece, void* context, int nPieces);
// Runs piece t on thread t of each of the threads in use at once (the
// caller piece 0), for pieces that wait on each other's progress: each has a
// thread of its own, and a thread always takes the same piece, so that what
// a piece writes for itself stays in that thread's caches from one phase to
// the next. ThreadPoolTogether tells how many pieces that is beforehand: the
// threads in use, or 1 in a child of a fork (the caller alone).
int ThreadPoolTogether(const ThreadPool& pool);
void ThreadPoolRunEach(ThreadPool& pool, PieceFunction piece, void* context);
// The phases from the next one on run on nThreads of the pool's threads (at
// least 1, at most nThreads; all of them after ThreadPoolStart). A worker's
// wait across the change says nothing of how long waits between phases
// take (at one thread the caller runs alone, and no phase is published):
// it is not learnt, or it would keep the worker asleep through the next
// phases.
void ThreadPoolUse(ThreadPool& pool, int nThreads);
// For a piece that waits on another of the same phase (one taken before
// it, so that it is running): waits until word is at least `least`, a
// short spin and then a sleep on the word, counted in `waiters`, so that a
// thread the system holds back gets the CPU; and the other side, which
// sets the word and wakes the threads asleep on it.
void ThreadPoolWaitAtLeast(ThreadPool& pool, std::atomic<uint32_t>& word, uint32_t least,
                           std::atomic<int>& waiters);
void ThreadPoolSetAndWake(ThreadPool& pool, std::atomic<uint32_t>& word, uint32_t value,
                          std::atomic<int>& waiters);
// The same for words set often, where the setter's fence at every set
// would cost more than its waits: ThreadPoolSet only stores the word (a
// release), and the setter wakes the threads asleep on its words (words[0]
// to words[nWords - 1]) later with ThreadPoolWakeWaiters, which it must
// call once its sets are done and before it may wait itself; a wait of its
// own names its words (ThreadPoolWaitAtLeastWaking), and wakes their
// sleepers before it sleeps. A sleeper is then woken late, never left asleep.
void ThreadPoolSet(std::atomic<uint32_t>& word, uint32_t value);
void ThreadPoolWakeWaiters(ThreadPool& pool, std::atomic<uint32_t>* words, int nWords,
                           std::atomic<int>& waiters);
void ThreadPoolWaitAtLeastWaking(ThreadPool& pool, std::atomic<uint32_t>& word, uint32_t least,
                                 std::atomic<int>& waiters, std::atomic<uint32_t>* words, int nWords);

// Times the phases from now on into *times (null: no more), which lives
// as long as they run. Called between phases.
void ThreadPoolTimesSet(ThreadPool& pool, PhaseTimes* times);
// Ends and joins the workers (in a child of a fork, forgets them). Stopping
// a stopped pool does nothing.
void ThreadPoolStop(ThreadPool& pool);

}  // namespace bpnet::detail
