/*
 * Converts environment strings into settings whose defaults the caller must set first, since an
 * unset or empty value succeeds without touching them.
 */
#include "cli/settings.h"

#include <algorithm>
#include <cstring>

#include "fast/thread_pool.h"

namespace bpnet::detail {

bool ThreadsSettingRead(const char* value, int& nThreads) {
  if (!value || !*value) return true;
  long n = 0;
  for (const char* c = value; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    // The cap at one past the limit keeps n from overflowing however many digits follow, while the
    // loop still checks each character.
    n = std::min<long>(n * 10 + (*c - '0'), kMostThreads + 1L);
  }
  if (n == 0) return false;
  nThreads = static_cast<int>(std::min<long>(n, kMostThreads));
  return true;
}

namespace {

// "0" or "1" sets `on`; null or empty leaves it; anything else is refused.
bool SwitchSettingRead(const char* value, bool& on) {
  if (!value || !*value) return true;
  if ((value[0] != '0' && value[0] != '1') || value[1] != '\0') return false;
  on = value[0] == '1';
  return true;
}

}  // namespace

bool SyncSettingRead(const char* value, bool& syncResults, bool& syncWeights) {
  if (value && std::strcmp(value, "none") == 0) {
    syncResults = syncWeights = false;
    return true;
  }
  // A "0" or "1" reaches syncResults only; syncWeights keeps the caller's value.
  return SwitchSettingRead(value, syncResults);
}

bool WatchedSettingRead(const char* value, bool& watched) { return SwitchSettingRead(value, watched); }

}  // namespace bpnet::detail
