#include "cli/settings.h"

#include <algorithm>

#include "fast/thread_pool.h"

namespace bpnet::detail {

bool ThreadsSettingRead(const char* value, int& nThreads) {
  if (!value || !*value) return true;
  long n = 0;
  for (const char* c = value; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    n = std::min<long>(n * 10 + (*c - '0'), kMostThreads + 1L);
  }
  if (n == 0) return false;
  nThreads = static_cast<int>(std::min<long>(n, kMostThreads));
  return true;
}

bool SyncSettingRead(const char* value, bool& syncResults) {
  if (!value || !*value) return true;
  if ((value[0] != '0' && value[0] != '1') || value[1] != '\0') return false;
  syncResults = value[0] == '1';
  return true;
}

}  // namespace bpnet::detail
