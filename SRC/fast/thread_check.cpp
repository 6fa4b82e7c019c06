#include "fast/thread_check.h"

#include <algorithm>

namespace bpnet::detail {

namespace {

// The kinds of try from the chosen count: the next count down, the next
// up, one thread (where that is not already the next down).
enum TryKind { kTryFewer, kTryMore, kTryOne };

// The rung a kind of try goes to, or -1 where the ladder has none.
int RungOfKind(const ThreadCheck& check, int kind) {
  const int fewer = check.chosen + 1, one = check.nCounts - 1;
  switch (kind) {
    case kTryFewer: return fewer < check.nCounts ? fewer : -1;
    case kTryMore: return check.chosen > 0 ? check.chosen - 1 : -1;
    default: return one > fewer ? one : -1;
  }
}

// The fastest of the chosen count's last iterations: the others were slowed
// by something else (the host, a report step's error measure before them).
double RecentBest(const ThreadCheck& check) {
  double best = check.recent[0];
  for (int k = 1; k < check.nRecent; ++k) best = std::min(best, check.recent[k]);
  return best;
}

// Whether a try of `rung` fits in what the tries may lose. What it will
// lose: from the count's time at its last try; before any, fewer threads are
// taken to share the chosen count's work out perfectly, and more threads to
// be as fast as the chosen count.
bool Affordable(const ThreadCheck& check, int rung, double best) {
  const double tried = check.triedBest[rung];
  const int count = check.counts[rung], chosen = check.counts[check.chosen];
  const double other = tried > 0 ? tried : count < chosen ? best * chosen / count : best;
  const double loss = kTryIterations * std::max(0.0, other - best);
  const double share = tried > 0 ? kLossShare : kFirstLossShare;
  return check.lostSeconds + loss <= share * (check.totalSeconds + loss);
}

// The kind of try to make now, or -1.
int TryDue(ThreadCheck& check) {
  if (check.nRecent < 2) return -1;
  const double best = RecentBest(check);
  // A count that was faster at its last try than the chosen one is now: the
  // chosen count has slowed, and that one is tried soon, before the others.
  int pick = -1;
  double pickTried = 0;  // the pick's time at its last try, when it is favoured
  for (int k = 0; k < kTryKinds; ++k) {
    const int kind = (check.leaning + k) % kTryKinds, rung = RungOfKind(check, kind);
    if (rung < 0) continue;
    const double tried = check.triedBest[rung];
    const bool favoured = tried > 0 && kSwitchRatio * best > tried;
    if (favoured) check.gap[kind] = std::min(check.gap[kind], kFirstGap);
    if (check.sinceTry[kind] < check.gap[kind] || !Affordable(check, rung, best)) continue;
    // Among the kinds due, the favoured one with the fastest time, else the
    // first from the leaning on.
    if (pick < 0 || (favoured && (pickTried == 0 || tried < pickTried))) {
      pick = kind;
      pickTried = favoured ? tried : 0;
    }
  }
  return pick;
}

}  // namespace

void ThreadCheckBegin(ThreadCheck& check, int nThreads) {
  check = ThreadCheck();
  check.counts[0] = std::max(1, nThreads);
  while (check.counts[check.nCounts - 1] > 1 && check.nCounts < kMostCounts) {
    check.counts[check.nCounts] = (check.counts[check.nCounts - 1] + 1) / 2;
    ++check.nCounts;
  }
  check.counts[check.nCounts - 1] = 1;
}

int ThreadCheckRungOf(const ThreadCheck& check, int nThreads) {
  for (int rung = 0; rung < check.nCounts; ++rung)
    if (check.counts[rung] <= nThreads) return rung;
  return check.nCounts - 1;
}

int ThreadCheckCount(ThreadCheck& check) {
  if (check.trying == 0 && check.nCounts > 1) {
    const int kind = TryDue(check);
    if (kind >= 0) {
      check.trying = kTryIterations;
      check.tryKind = kind;
      check.tryRung = RungOfKind(check, kind);
      check.tryBest = 0;
    }
  }
  return check.counts[check.trying > 0 ? check.tryRung : check.chosen];
}

void ThreadCheckRecord(ThreadCheck& check, double seconds) {
  check.totalSeconds += seconds;
  if (check.trying == 0) {
    check.recent[check.nextRecent] = seconds;
    check.nextRecent = (check.nextRecent + 1) % kCheckWindow;
    check.nRecent = std::min(check.nRecent + 1, kCheckWindow);
    for (int& since : check.sinceTry) ++since;
    return;
  }
  const double best = RecentBest(check);
  check.lostSeconds += seconds - best;
  check.tryBest = check.tryBest > 0 ? std::min(check.tryBest, seconds) : seconds;
  if (--check.trying > 0) return;
  if (check.tryBest < kSwitchRatio * best) {
    // The count tried is faster now: it becomes the chosen one. The others'
    // times are forgotten but the count left's, and the next tries come
    // soon, the next in the same direction first (after one thread, the
    // next up), in case this was chance and to follow the host further.
    std::fill(check.triedBest, check.triedBest + kMostCounts, 0.0);
    check.triedBest[check.chosen] = best;
    check.chosen = check.tryRung;
    check.recent[0] = check.tryBest;
    check.nRecent = check.nextRecent = 1;
    std::fill(check.sinceTry, check.sinceTry + kTryKinds, 0);
    std::fill(check.gap, check.gap + kTryKinds, kFirstGap);
    check.leaning = check.tryKind == kTryOne ? kTryMore : check.tryKind;
  } else {
    check.triedBest[check.tryRung] = check.tryBest;
    check.sinceTry[check.tryKind] = 0;
    check.gap[check.tryKind] = std::min(2 * check.gap[check.tryKind], kMostGap);
  }
}

}  // namespace bpnet::detail
