/*
 * Runs phases by bumping a generation counter that the workers watch. The caller stores the phase
 * and the worker count, bumps the counter, does its own share as thread 0, then spins until the
 * workers have counted themselves out. A stop uses the same bump with a flag set.
 */
#include "fastpool.h"

#include <immintrin.h>

namespace {

constexpr int kSpinsBeforeSleep = 1 << 16;  // about 0.1 ms of pauses

void WorkerMain(ThreadPool* pool, int thread) {
  unsigned seen = 0;
  for (;;) {
    unsigned now;
    int spins = 0;
    while ((now = pool->generation.load(std::memory_order_acquire)) == seen) {
      if (++spins < kSpinsBeforeSleep) {
        _mm_pause();
        continue;
      }
      std::unique_lock<std::mutex> lock(pool->mutex);
      // Counted while holding the lock, so a later bump is sure to see this sleeper and notify it.
      pool->sleepers.fetch_add(1);
      pool->wake.wait(lock, [&] { return pool->generation.load() != seen; });
      pool->sleepers.fetch_sub(1);
      spins = 0;
    }
    seen = now;
    // Tested before the phase, because the bump that stops the pool brings no new work.
    if (pool->stopping.load(std::memory_order_acquire)) return;
    pool->phase(pool->context, thread, pool->nThreads);
    // This release pairs with the caller's acquire, making the worker's results visible once the
    // count is 0.
    pool->running.fetch_sub(1, std::memory_order_release);
  }
}

void StartGeneration(ThreadPool& pool) {
  {
    // Taking the lock orders the bump against a worker about to sleep.
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.generation.fetch_add(1, std::memory_order_release);
  }
  if (pool.sleepers.load() > 0) pool.wake.notify_all();
}

}  // namespace

int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

void ThreadPoolStart(ThreadPool& pool, int nThreads) {
  pool.nThreads = nThreads < 1 ? 1 : nThreads;
  pool.stopping = false;
  for (int t = 1; t < pool.nThreads; ++t) pool.workers.emplace_back(WorkerMain, &pool, t);
}

void ThreadPoolRun(ThreadPool& pool, PhaseFunction phase, void* context) {
  if (pool.nThreads == 1) {
    phase(context, 0, 1);
    return;
  }
  pool.phase = phase;
  pool.context = context;
  // Set before the bump, or a quick worker would count down a stale value.
  pool.running.store(pool.nThreads - 1, std::memory_order_relaxed);
  StartGeneration(pool);
  phase(context, 0, pool.nThreads);
  while (pool.running.load(std::memory_order_acquire) != 0) _mm_pause();
}

void ThreadPoolStop(ThreadPool& pool) {
  if (!pool.workers.empty()) {
    pool.stopping.store(true, std::memory_order_release);
    StartGeneration(pool);
    for (std::thread& worker : pool.workers) worker.join();
    pool.workers.clear();
  }
  pool.nThreads = 1;
}
