#include "sys/cpu.h"

#include <thread>

namespace {

SimdLevel Probe() {
#if defined(__x86_64__) && !defined(BPNET_NO_X86_KERNELS)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && __builtin_cpu_supports("avx512f")) return kSimdAvx512;
  if (avx2) return kSimdAvx2;
#endif
  return kSimdBaseline;
}

}  // namespace

SimdLevel CpuSimdLevel() {
  static const SimdLevel level = Probe();
  return level;
}

int SimdLanes(SimdLevel level) {
  switch (level) {
    case kSimdAvx512: return 8;
    case kSimdAvx2: return 4;
    default: return 2;
  }
}

#ifndef _WIN32  // Windows: cpu_windows.cpp
int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}
#endif
