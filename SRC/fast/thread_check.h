// The run-time check of the thread count. The count is picked before the
// first iteration from the size of the work and the CPUs the process may
// use; whether those CPUs are really there is only seen while training (a
// virtual machine whose host takes them back, other processes on them).
// The check keeps a ladder of counts, the pool's threads and then about half
// as many each time down to one (15, 8, 4, 2, 1), and runs the iterations at
// one of them, the chosen count. Every so often an iteration runs at
// another count instead: the next count down, the next up, or one thread;
// while another count is clearly faster than the chosen one, the
// iterations stay on it, and its neighbours are tried soon after. So the
// count walks down to what the host really gives and back up when it gives
// more. The bits are the same at every count: only the time depends on the
// choice.
//
// The tries are few: the time they lose (their iterations' time beyond what
// the chosen count would have taken) is kept within kLossShare of the time
// of all iterations, and the gap between two tries of a kind (fewer, more,
// one) doubles, up to kMostGap iterations, while they change nothing. A
// count's first try comes sooner, at kFirstLossShare: until it, its time is
// a guess (fewer threads as slow as the work shared out perfectly, more
// threads as fast as the chosen count), and the check has to act within
// short runs too. When the chosen count changes, the times of the other
// counts are forgotten: they were measured on a host that has changed.
#pragma once

namespace bpnet::detail {

constexpr int kCheckWindow = 8;        // the chosen count's last iterations kept
constexpr int kTryIterations = 2;      // iterations per try of another count
constexpr double kLossShare = 0.005;   // most time lost to tries, of all time
constexpr double kFirstLossShare = 0.05;  // the same for a count's first try, whose cost is a guess
constexpr double kSwitchRatio = 0.9;   // another count must be this much faster
constexpr int kFirstGap = 4;           // iterations before the first try
constexpr int kMostGap = 512;          // iterations between tries, at most
constexpr int kMostCounts = 12;        // rungs of the ladder: from the pool's most threads to one
constexpr int kTryKinds = 3;           // the next count down, the next up, one thread

struct ThreadCheck {
  int counts[kMostCounts] = {};  // the ladder, most threads first, the last one 1
  int nCounts = 1;
  int chosen = 0;                // the chosen count's rung
  double recent[kCheckWindow] = {};  // seconds of the chosen count's last iterations
  int nRecent = 0;               // how many of them are there (at most kCheckWindow)
  int nextRecent = 0;            // where the next one goes
  // Each rung's fastest iteration at its last try, or the chosen count's
  // fastest when the check left it (0: never run).
  double triedBest[kMostCounts] = {};
  int trying = 0;                // iterations of the try left to run (0: not trying)
  int tryRung = 0, tryKind = 0;  // the count being tried, and its kind
  double tryBest = 0;            // the fastest of the try running
  int leaning = 0;               // the kind tried first when several are due: the last move's
  // By kind of try: iterations since the last, and until the next.
  int sinceTry[kTryKinds] = {};
  int gap[kTryKinds] = {kFirstGap, kFirstGap, kFirstGap};
  double totalSeconds = 0;       // every iteration's time
  double lostSeconds = 0;        // the tries' time beyond the chosen count's
};

// Starts the check for a pool of nThreads threads, all of them chosen.
void ThreadCheckBegin(ThreadCheck& check, int nThreads);
// The rung of the ladder that runs an iteration asked for on nThreads
// threads: the first whose count is at most that (the last, 1, for any).
int ThreadCheckRungOf(const ThreadCheck& check, int nThreads);
// The thread count of the next iteration.
int ThreadCheckCount(ThreadCheck& check);
// Records the time of the iteration just run at the count ThreadCheckCount said.
void ThreadCheckRecord(ThreadCheck& check, double seconds);

}  // namespace bpnet::detail
