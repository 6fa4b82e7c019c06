#include "fast/thread_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BPNET_CPU_RELAX() _mm_pause()
#else
#define BPNET_CPU_RELAX() std::this_thread::yield()
#endif

namespace {

constexpr int kSpinsBeforeSleep = 1 << 15;

// Takes and runs pieces of phase `phase` until none is left.
void RunPieces(ThreadPool& pool, unsigned phase, PieceFunction piece, void* context, int nPieces,
               int thread) {
  uint64_t w = pool.work.load(std::memory_order_acquire);
  for (;;) {
    if ((w >> 32) != phase || static_cast<int>(w & 0xffffffffu) >= nPieces) return;
    if (pool.work.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) {
      piece(context, thread, static_cast<int>(w & 0xffffffffu));
      pool.done.fetch_add(1, std::memory_order_release);
      w = pool.work.load(std::memory_order_acquire);
    }
  }
}

void WorkerMain(ThreadPool* pool, int thread) {
  unsigned seen = 0;
  for (;;) {
    unsigned now;
    int spins = 0;
    while ((now = pool->generation.load(std::memory_order_acquire)) == seen) {
      if (++spins < kSpinsBeforeSleep) {
        BPNET_CPU_RELAX();
        continue;
      }
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->sleepers.fetch_add(1);
      pool->wake.wait(lock, [&] { return pool->generation.load() != seen; });
      pool->sleepers.fetch_sub(1);
      spins = 0;
    }
    if (pool->stopping.load(std::memory_order_acquire)) return;
    PieceFunction piece = pool->piece.load(std::memory_order_acquire);
    void* context = pool->context.load(std::memory_order_acquire);
    const int nPieces = pool->nPieces.load(std::memory_order_acquire);
    // A newer phase may have been published while reading: then read again.
    if (pool->generation.load(std::memory_order_acquire) != now) continue;
    seen = now;
    RunPieces(*pool, now, piece, context, nPieces, thread);
  }
}

void Publish(ThreadPool& pool, unsigned phase) {
  {
    // Taking the lock orders the bump against a worker about to sleep.
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.generation.store(phase, std::memory_order_release);
  }
  if (pool.sleepers.load() > 0) pool.wake.notify_all();
}

}  // namespace

void ThreadPoolStart(ThreadPool& pool, int nThreads) {
  pool.nThreads = nThreads < 1 ? 1 : nThreads;
  pool.stopping = false;
  for (int t = 1; t < pool.nThreads; ++t) pool.workers.emplace_back(WorkerMain, &pool, t);
}

void ThreadPoolRun(ThreadPool& pool, PieceFunction piece, void* context, int nPieces) {
  if (pool.nThreads == 1 || nPieces <= 1) {
    for (int k = 0; k < nPieces; ++k) piece(context, 0, k);
    return;
  }
  const unsigned phase = ++pool.phases;
  // The new tag first: from here on no worker still in the last phase can
  // take a piece, whatever it read before.
  pool.done.store(0, std::memory_order_relaxed);
  pool.work.store(static_cast<uint64_t>(phase) << 32, std::memory_order_release);
  pool.piece.store(piece, std::memory_order_release);
  pool.context.store(context, std::memory_order_release);
  pool.nPieces.store(nPieces, std::memory_order_release);
  Publish(pool, phase);
  RunPieces(pool, phase, piece, context, nPieces, 0);
  while (pool.done.load(std::memory_order_acquire) != nPieces) BPNET_CPU_RELAX();
}

void ThreadPoolStop(ThreadPool& pool) {
  if (!pool.workers.empty()) {
    pool.stopping.store(true, std::memory_order_release);
    Publish(pool, ++pool.phases);
    for (std::thread& worker : pool.workers) worker.join();
    pool.workers.clear();
  }
  pool.nThreads = 1;
}
