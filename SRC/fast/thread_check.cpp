#include "fast/thread_check.h"

#include <algorithm>

namespace {

// The fastest of the chosen way's last iterations: the others were slowed by
// something else (the host, a report step's error measure before them).
double RecentBest(const ThreadCheck& check) {
  double best = check.recent[0];
  for (int k = 1; k < check.nRecent; ++k) best = std::min(best, check.recent[k]);
  return best;
}

bool TryDue(ThreadCheck& check) {
  if (check.nRecent < 2) return false;
  const double best = RecentBest(check);
  // The chosen way is now about as slow as the other was at its last try:
  // the other may be the faster now, so it is tried soon.
  if (check.triedBest > 0 && kSwitchRatio * best > check.triedBest) check.gap = kFirstGap;
  if (check.sinceTry < check.gap) return false;
  // What the try will lose: from the other way's time at the last try; before
  // any, the caller alone is taken to be as slow as the threads' time
  // nThreads times over, and the threads as fast as the caller alone.
  const double other = check.triedBest > 0 ? check.triedBest
                       : check.solo       ? best
                                          : best * check.nThreads;
  const double loss = kTryIterations * std::max(0.0, other - best);
  const double share = check.triedBest > 0 ? kLossShare : kFirstLossShare;
  return check.lostSeconds + loss <= share * (check.totalSeconds + loss);
}

}  // namespace

void ThreadCheckBegin(ThreadCheck& check, int nThreads) {
  check = ThreadCheck();
  check.nThreads = nThreads;
}

bool ThreadCheckSolo(ThreadCheck& check) {
  if (check.trying == 0 && check.nThreads > 1 && TryDue(check)) {
    check.trying = kTryIterations;
    check.tryBest = 0;
  }
  return check.trying > 0 ? !check.solo : check.solo;
}

void ThreadCheckRecord(ThreadCheck& check, double seconds) {
  check.totalSeconds += seconds;
  if (check.trying == 0) {
    check.recent[check.nextRecent] = seconds;
    check.nextRecent = (check.nextRecent + 1) % kCheckWindow;
    check.nRecent = std::min(check.nRecent + 1, kCheckWindow);
    ++check.sinceTry;
    return;
  }
  const double best = RecentBest(check);
  check.lostSeconds += seconds - best;
  check.tryBest = check.tryBest > 0 ? std::min(check.tryBest, seconds) : seconds;
  if (--check.trying > 0) return;
  check.sinceTry = 0;
  if (check.tryBest < kSwitchRatio * best) {
    // The other way is faster now: it becomes the chosen way, and is tried
    // against soon, in case this was chance.
    check.solo = !check.solo;
    check.triedBest = best;
    check.recent[0] = check.tryBest;
    check.nRecent = check.nextRecent = 1;
    check.gap = kFirstGap;
  } else {
    check.triedBest = check.tryBest;
    check.gap = std::min(2 * check.gap, kMostGap);
  }
}
