// The run-time check of the thread count. The count is picked before the
// first iteration from the size of the work and the CPUs the process may
// use; whether those CPUs are really there is only seen while training (a
// virtual machine whose host takes them back, other processes on them).
// Every so often an iteration runs on the calling thread alone instead, and
// while the caller alone is clearly faster than the pool's threads, the
// iterations stay on it; every so often the threads are tried again. The
// bits are the same either way: only the time depends on the choice.
//
// The tries are few: the time they lose (their iterations' time beyond what
// the chosen way would have taken) is kept within kLossShare of the time of
// all iterations, and the gap between two tries doubles, up to kMostGap
// iterations, while they change nothing. The first try comes sooner, at
// kFirstLossShare: until it, the other way's time is a guess from the
// threads' count, and the check has to act within short runs too.
#pragma once

constexpr int kCheckWindow = 8;        // the chosen way's last iterations kept
constexpr int kTryIterations = 2;      // iterations per try of the other way
constexpr double kLossShare = 0.005;   // most time lost to tries, of all time
constexpr double kFirstLossShare = 0.05;  // the same for the first try, whose cost is a guess
constexpr double kSwitchRatio = 0.9;   // the other way must be this much faster
constexpr int kFirstGap = 4;           // iterations before the first try
constexpr int kMostGap = 512;          // iterations between tries, at most

struct ThreadCheck {
  int nThreads = 1;            // the pool's threads
  bool solo = false;           // the chosen way: the caller alone
  double recent[kCheckWindow] = {};  // seconds of the chosen way's last iterations
  int nRecent = 0;             // how many of them are there (at most kCheckWindow)
  int nextRecent = 0;          // where the next one goes
  double triedBest = 0;        // the other way's fastest iteration at the last try (0: none yet)
  int trying = 0;              // iterations of the try left to run (0: not trying)
  double tryBest = 0;          // the fastest of the try running
  int sinceTry = 0;            // iterations since the last try ended
  int gap = kFirstGap;         // iterations until the next try
  double totalSeconds = 0;     // every iteration's time
  double lostSeconds = 0;      // the tries' time beyond the chosen way's
};

// Starts the check for a pool of nThreads threads, the threads chosen.
void ThreadCheckBegin(ThreadCheck& check, int nThreads);
// True when the next iteration runs on the caller alone.
bool ThreadCheckSolo(ThreadCheck& check);
// Records the time of the iteration just run the way ThreadCheckSolo said.
void ThreadCheckRecord(ThreadCheck& check, double seconds);
