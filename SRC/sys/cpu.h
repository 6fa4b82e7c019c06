// What the CPU offers: the vector level the kernels run at, decided once,
// and how many CPUs this process may use.
//
// The kernels compiled once per level (the files named *_sse2.cpp,
// *_avx2.cpp, *_avx512.cpp, *_neon.cpp around a *-inl.h body) are chosen by
// one mechanism, sys/cpu_dispatch.h, from the level in use: a copy is only
// ever called at or below the CPU's level.
#pragma once

#include <string>

namespace bpnet::detail {

// The vector levels. A build has the levels of its processor family (x86-64:
// baseline, sse2, avx2, avx512; ARM64: baseline, neon; others: baseline),
// numbered upward in that order, so that within a build a higher number is a
// wider level.
enum SimdLevel {
  kSimdBaseline,  // every build: no copy made for a level (the chains in the exact scalar form)
  kSimdSse2,      // x86-64: two doubles per vector
  kSimdAvx2,      // x86-64: four doubles per vector, with fused multiply-add (AVX2 + FMA)
  kSimdAvx512,    // x86-64: eight doubles per vector (AVX-512F, with AVX2 + FMA)
  kSimdNeon,      // ARM64: two doubles per vector
  kSimdLevelCount
};

// The levels this build has copies for, lowest first (*count of them).
const SimdLevel* SimdLevelsOfBuild(int* count);

// A level's name, as BPNET_SIMD takes it: "baseline", "sse2", "avx2",
// "avx512", "neon".
const char* SimdLevelName(SimdLevel level);
// The names of the build's levels, lowest first: "baseline, sse2, avx2, avx512".
std::string SimdLevelNamesOfBuild();

// The widest level of this build that the CPU runs; the same on every call.
SimdLevel CpuSimdLevel();
// True for a level of this build that the CPU runs.
bool SimdLevelHere(SimdLevel level);

// The level the kernels run at: the CPU's, or a lower one that BPNET_SIMD
// names (a limit: a level above the CPU's leaves the CPU's). The variable
// is read once, at the first call.
SimdLevel SimdLevelInUse();

// BPNET_SIMD's value when it is set, not empty, and names no level of this
// build (it then sets no limit); null otherwise. The program refuses such a
// value at its start.
const char* SimdSettingRefused();

// The block shape of the chain kernel's grid step where a level has more
// than one (avx512): R rows by 2 vectors of chains, the sums of a block in
// registers. Both shapes give the same bits; which one is faster depends on
// the CPU's latencies (fast/chains-inl.h).
enum GridBlock { kGridBlock4x2, kGridBlock6x2, kGridBlockCount };
// Its name, as BPNET_BLOCK takes it: "4x2", "6x2".
const char* GridBlockName(GridBlock block);
// The rows of a block of that shape.
int GridBlockRows(GridBlock block);
// The faster shape on this CPU, by its family (a table in cpu.cpp, with the
// measurements that decide each row); the same on every call.
GridBlock CpuGridBlock();
// The shape the kernels use: the one BPNET_BLOCK names, else the CPU's. The
// variable is read once, at the first call.
GridBlock GridBlockInUse();
// BPNET_BLOCK's value when it is set, not empty and names no shape; null
// otherwise. The program refuses such a value at its start.
const char* GridBlockSettingRefused();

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

}  // namespace bpnet::detail
