// What the CPU offers: the widest vector instruction set this build can use
// on it, decided once, and how many CPUs this process may use.
//
// Every piece of code compiled for one instruction set (the files named
// *_sse2.cpp, *_avx2.cpp, *_avx512.cpp, *_fma.cpp around a *-inl.h body) is
// called only at or below the level CpuSimdLevel() gives.
#pragma once

enum SimdLevel {
  kSimdBaseline = 0,  // two doubles per vector (SSE2 on x86-64, ARM64's vector unit; else scalar)
  kSimdAvx2 = 1,      // four doubles per vector, with fused multiply-add (AVX2 + FMA)
  kSimdAvx512 = 2,    // eight doubles per vector (AVX-512F, with AVX2 + FMA)
};

// The widest level the CPU runs and this build has code for; the same value
// on every call.
SimdLevel CpuSimdLevel();

// Doubles per vector at a level: 2, 4 or 8.
int SimdLanes(SimdLevel level);

// CPUs this process may run on at once: the CPUs of its affinity mask (a
// batch scheduler's or taskset's CPU set), or fewer when a CPU quota of its
// control group allows less time per period (cgroup v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us; a quota of 2.5 CPUs counts as 3).
// At least 1; read once.
int CpusAllowed();

// True when the process was given fewer CPUs than the machine has online: a
// narrower affinity mask or a quota below them (a batch scheduler's job,
// taskset, a container's limit). Those CPUs are set aside for this run, so
// its threads need not spare them for others. Read once.
bool CpusGiven();

#include <string>

// The quota part, for a file tree under `root` ("" for the real one): reads
// ROOT/proc/self/cgroup and ROOT/proc/self/mountinfo, finds the process's
// own control group in the CPU controller's mounts, and returns the CPUs
// that the tightest quota on the way from that group up to the mount point
// allows, rounded up; 0 when no quota is set or nothing can be read.
int CgroupCpuQuota(const std::string& root);

#ifdef _WIN32
// Windows: the processors of the process's affinity mask, or every active
// processor of every group when the mask can't be read (cpu_windows.cpp);
// `machine` gets the processors of the mask's group (all when unread).
int WindowsAffinityCpus(int& machine);
#endif
