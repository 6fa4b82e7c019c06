// A persistent pool of worker threads for the fast training path: started
// once per training run, it runs one phase of an iteration at a time. A
// phase is a number of independent pieces of work that the threads take one
// at a time; the phase ends when every piece is done, so a thread that the
// system holds back delays at most the piece it has taken, and a thread that
// arrives late finds nothing left. Workers wait by spinning for a short
// while, then sleep, so a pool left idle costs nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// One piece of a phase, run on thread `thread` (0 = the calling thread).
typedef void (*PieceFunction)(void* context, int thread, int piece);

struct ThreadPool {
  int nThreads = 1;
  std::vector<std::thread> workers;
  unsigned phases = 0;                   // phases started (the caller's count)
  std::atomic<unsigned> generation{0};   // published phase number
  std::atomic<uint64_t> work{0};         // phase number << 32 | next piece
  std::atomic<PieceFunction> piece{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<int> nPieces{0};
  std::atomic<int> done{0};              // pieces finished in this phase
  std::atomic<int> sleepers{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable wake;
};

// Starts nThreads - 1 workers (none for 1).
void ThreadPoolStart(ThreadPool& pool, int nThreads);
// Runs pieces 0 to nPieces - 1 on the pool, the caller taking part; returns
// when all are done.
void ThreadPoolRun(ThreadPool& pool, PieceFunction piece, void* context, int nPieces);
// Ends and joins the workers.
void ThreadPoolStop(ThreadPool& pool);
