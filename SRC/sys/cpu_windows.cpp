// The CPUs the process may run on, Windows form (the affinity part of
// CpusAllowed in cpu.cpp): the processors of its affinity mask, over every
// processor group when the mask can't be read.
#include <windows.h>

#include "sys/cpu.h"

namespace bpnet::detail {

int WindowsAffinityCpus(int& machine) {
  DWORD_PTR process = 0, system = 0;
  int n = 0;
  machine = 0;
  // A process runs in one processor group unless it asks for more; its
  // affinity mask then tells the processors it may use.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    for (DWORD_PTR bits = process; bits != 0; bits &= bits - 1) ++n;
    for (DWORD_PTR bits = system; bits != 0; bits &= bits - 1) ++machine;
  } else {
    n = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    machine = n;
  }
  return n < 1 ? 1 : n;
}

}  // namespace bpnet::detail
