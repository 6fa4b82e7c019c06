#include "cli/settings.h"

#include <algorithm>

#include "fast/thread_pool.h"

float eta;
float alpha;
Count nReportErrors;
float ErrorLevel;
uint8_t MonitorError;
int nThreads;

void SettingsDefaults() {
  eta = 0.15f;
  alpha = 0.075f;
  nReportErrors = 100;
  ErrorLevel = 0.04f;
  MonitorError = 0;
  nThreads = 0;
}

bool ThreadsSettingRead(const char* value) {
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
