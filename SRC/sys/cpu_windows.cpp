// The threads to run, Windows form (the POSIX one is in cpu.cpp): the
// processors the process may run on, by its affinity mask, over every
// processor group.
#include <windows.h>

#include "sys/cpu.h"

int HardwareThreads() {
  static const int threads = [] {
    DWORD_PTR process = 0, system = 0;
    int n = 0;
    // A process runs in one processor group unless it asks for more; its
    // affinity mask then tells the processors it may use.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
      for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++n;
    } else {
      n = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    }
    return n < 1 ? 1 : n;
  }();
  return threads;
}
