// A persistent pool of worker threads for the fast training path: started
// once per training run, it runs one phase of an iteration at a time on all
// its threads and returns when every thread has finished. Workers wait by
// spinning for a short while, then sleep, so a pool left idle costs nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// The work of one phase: called once on every thread with its number
// (0 = the calling thread) and the thread count.
typedef void (*PhaseFunction)(void* context, int thread, int nThreads);

struct ThreadPool {
  int nThreads = 1;
  std::vector<std::thread> workers;
  PhaseFunction phase = nullptr;
  void* context = nullptr;
  std::atomic<unsigned> generation{0};  // bumped to start a phase
  std::atomic<int> running{0};          // workers still inside the phase
  std::atomic<int> sleepers{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable wake;
};

// Starts nThreads - 1 workers (none for 1).
void ThreadPoolStart(ThreadPool& pool, int nThreads);
// Runs phase on every thread, the caller being thread 0; returns when all are done.
void ThreadPoolRun(ThreadPool& pool, PhaseFunction phase, void* context);
// Ends and joins the workers.
void ThreadPoolStop(ThreadPool& pool);

// Threads the machine offers.
int HardwareThreads();
