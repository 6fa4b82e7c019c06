#include "sys/cpu.h"
#include "sys/cpu_testing.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#if BPNET_X86_KERNELS
#include <cpuid.h>
#endif

#ifdef __linux__
#include <sched.h>
#include <unistd.h>
#endif

namespace bpnet::detail {

namespace {

constexpr const char* kLevelNames[kSimdLevelCount] = {"baseline", "sse2", "avx2", "avx512", "neon"};

constexpr SimdLevel kBuildLevels[] = {
    kSimdBaseline,
#if BPNET_X86_KERNELS
    kSimdSse2, kSimdAvx2, kSimdAvx512,
#elif BPNET_NEON_KERNELS
    kSimdNeon,
#endif
};
constexpr int kBuildLevelCount = sizeof kBuildLevels / sizeof kBuildLevels[0];

SimdLevel Probe() {
#if BPNET_X86_KERNELS
  // Every x86-64 CPU has SSE2.
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && __builtin_cpu_supports("avx512f")) return kSimdAvx512;
  if (avx2) return kSimdAvx2;
  return kSimdSse2;
#elif BPNET_NEON_KERNELS
  return kSimdNeon;  // every ARM64 CPU has it
#else
  return kSimdBaseline;
#endif
}

// The build's level of that name, or -1.
int LevelNamed(const char* name) {
  for (SimdLevel level : kBuildLevels)
    if (std::strcmp(name, kLevelNames[level]) == 0) return level;
  return -1;
}

const char* SimdSetting() {
  const char* value = std::getenv("BPNET_SIMD");
  return value && *value ? value : nullptr;
}

// The level in use, once decided (-1 before); SimdLevelPin sets it too.
std::atomic<int> levelInUse{-1};

constexpr const char* kGridBlockNames[kGridBlockCount] = {"4x2", "6x2"};

// The grid block's shape by the CPU's family. The 4x2 block's step (the
// multiply-add, the rounding's integer addition and mask, the midpoint
// test) is a chain of latencies per sum; 8 sums in flight hide it where
// integer additions take one cycle, not where they take two:
//  - AMD family 26 (Zen 5, 512-bit vector integer add and `and` of 2
//    cycles): 1.51 cycles per vector step with 4x2 blocks, 1.22 with 6x2
//    (the same chains, 12 sums in flight); the whole kernel 1.24 times
//    faster. 6x2.
//  - The others, among them AMD family 25 (Zen 4), where the 4x2 step runs
//    at its instruction floor: 4x2.
GridBlock ProbeGridBlock() {
#if BPNET_X86_KERNELS
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return kGridBlock4x2;
  const bool amd = ebx == 0x68747541u && edx == 0x69746e65u && ecx == 0x444d4163u;  // "AuthenticAMD"
  if (!amd || !__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return kGridBlock4x2;
  const unsigned base = (eax >> 8) & 0xf, family = base + (base == 0xf ? (eax >> 20) & 0xff : 0);
  if (family == 26) return kGridBlock6x2;
#endif
  return kGridBlock4x2;
}

int GridBlockNamed(const char* name) {
  for (int b = 0; b < kGridBlockCount; ++b)
    if (std::strcmp(name, kGridBlockNames[b]) == 0) return b;
  return -1;
}

const char* GridBlockSetting() {
  const char* value = std::getenv("BPNET_BLOCK");
  return value && *value ? value : nullptr;
}

// The shape in use, once decided (-1 before); GridBlockPin sets it too.
std::atomic<int> gridBlockInUse{-1};

}  // namespace

const SimdLevel* SimdLevelsOfBuild(int* count) {
  *count = kBuildLevelCount;
  return kBuildLevels;
}

const char* SimdLevelName(SimdLevel level) {
  return level >= 0 && level < kSimdLevelCount ? kLevelNames[level] : "?";
}

std::string SimdLevelNamesOfBuild() {
  std::string names;
  for (SimdLevel level : kBuildLevels) names += (names.empty() ? "" : ", ") + std::string(kLevelNames[level]);
  return names;
}

SimdLevel CpuSimdLevel() {
  static const SimdLevel level = Probe();
  return level;
}

SimdLevel SimdLevelInUse() {
  int level = levelInUse.load(std::memory_order_relaxed);
  if (level < 0) {
    level = CpuSimdLevel();
    if (const char* setting = SimdSetting()) {
      const int limit = LevelNamed(setting);
      if (limit >= 0) level = std::min(level, limit);
    }
    // Threads that decide at once decide the same.
    int undecided = -1;
    if (!levelInUse.compare_exchange_strong(undecided, level, std::memory_order_relaxed))
      level = undecided;
  }
  return static_cast<SimdLevel>(level);
}

const char* SimdSettingRefused() {
  const char* setting = SimdSetting();
  return setting && LevelNamed(setting) < 0 ? setting : nullptr;
}

bool SimdLevelHere(SimdLevel level) {
  for (SimdLevel l : kBuildLevels)
    if (l == level) return level <= CpuSimdLevel();
  return false;
}

const char* GridBlockName(GridBlock block) {
  return block >= 0 && block < kGridBlockCount ? kGridBlockNames[block] : "?";
}

int GridBlockRows(GridBlock block) { return block == kGridBlock6x2 ? 6 : 4; }

GridBlock CpuGridBlock() {
  static const GridBlock block = ProbeGridBlock();
  return block;
}

GridBlock GridBlockInUse() {
  int block = gridBlockInUse.load(std::memory_order_relaxed);
  if (block < 0) {
    block = CpuGridBlock();
    if (const char* setting = GridBlockSetting()) {
      const int named = GridBlockNamed(setting);
      if (named >= 0) block = named;
    }
    int undecided = -1;
    if (!gridBlockInUse.compare_exchange_strong(undecided, block, std::memory_order_relaxed))
      block = undecided;
  }
  return static_cast<GridBlock>(block);
}

const char* GridBlockSettingRefused() {
  const char* setting = GridBlockSetting();
  return setting && GridBlockNamed(setting) < 0 ? setting : nullptr;
}

void GridBlockPin(GridBlock block) { gridBlockInUse.store(block, std::memory_order_relaxed); }

void SimdLevelPin(SimdLevel level) {
  // The widest level of the build at or below both.
  SimdLevel pinned = kSimdBaseline;
  for (SimdLevel l : kBuildLevels)
    if (l <= level && l <= CpuSimdLevel()) pinned = l;
  levelInUse.store(pinned, std::memory_order_relaxed);
}

namespace {

// The first line of a file, "" when it can't be read.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A whole number of at most 18 digits, -1 for anything else.
long long WholeNumber(const std::string& text) {
  if (text.empty() || text.size() > 18) return -1;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// CPUs a quota of `quota` time units per `period` allows, rounded up; 0 for
// no quota (or one that makes no sense).
int QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(cpus, 1 << 20));
}

// cgroup v2: "max 100000" or "250000 100000".
int CpuMaxQuota(const std::string& dir) {
  const std::vector<std::string> w = Words(FirstLine(dir + "/cpu.max"));
  if (w.size() != 2 || w[0] == "max") return 0;
  return QuotaCpus(WholeNumber(w[0]), WholeNumber(w[1]));
}

// cgroup v1: the quota in microseconds, -1 for none, and the period.
int CfsQuota(const std::string& dir) {
  const std::vector<std::string> q = Words(FirstLine(dir + "/cpu.cfs_quota_us"));
  const std::vector<std::string> p = Words(FirstLine(dir + "/cpu.cfs_period_us"));
  if (q.size() != 1 || p.size() != 1) return 0;
  return QuotaCpus(WholeNumber(q[0]), WholeNumber(p[0]));
}

// A mountinfo path with its octal escapes (\040 for a blank) undone.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    const auto octal = [&](size_t at, char top) { return s[at] >= '0' && s[at] <= top; };
    if (s[k] == '\\' && k + 3 < s.size() && octal(k + 1, '3') && octal(k + 2, '7') && octal(k + 3, '7')) {
      out += static_cast<char>((s[k + 1] - '0') * 64 + (s[k + 2] - '0') * 8 + (s[k + 3] - '0'));
      k += 3;
    } else {
      out += s[k];
    }
  }
  return out;
}

bool HasWord(const std::string& list, const std::string& word) {
  std::istringstream in(list);
  for (std::string w; std::getline(in, w, ',');)
    if (w == word) return true;
  return false;
}

// The tightest quota from `dir` up to `top`, the mount point (both as
// given, `dir` inside `top`).
int TightestQuota(const std::string& top, std::string dir, bool v2) {
  int best = 0;
  for (;;) {
    const int q = v2 ? CpuMaxQuota(dir) : CfsQuota(dir);
    if (q > 0 && (best == 0 || q < best)) best = q;
    if (dir.size() <= top.size()) return best;
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash < top.size()) {
      dir = top;
    } else {
      dir.erase(slash);
    }
  }
}

// The CPUs of the affinity mask; `machine` gets the CPUs online where the
// system tells (else 0).
int AffinityCpus(int& machine) {
  machine = 0;
#ifdef __linux__
  machine = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // Sets of up to 2^16 CPUs; the call fails with EINVAL on a set too small.
  for (int n = 1024; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
    CPU_FREE(set);
    if (got > 0) return got;
    if (got == 0) break;
  }
#elif defined(_WIN32)
  return WindowsAffinityCpus(machine);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

struct Allowance {
  int cpus = 1;
  bool given = false;
};

const Allowance& AllowanceRead() {
  static const Allowance allowance = [] {
    Allowance a;
    int machine = 0;
    const int affinity = AffinityCpus(machine);
    int n = affinity;
#ifdef __linux__
    const int quota = CgroupCpuQuota("");
    if (quota > 0) n = std::min(n, quota);
#endif
    a.cpus = std::max(1, n);
    a.given = a.cpus < std::max(machine, affinity);
    return a;
  }();
  return allowance;
}

}  // namespace

int CgroupCpuQuota(const std::string& root) {
  // Lines "ID:CONTROLLERS:PATH"; v2's is "0::PATH".
  std::string v1Path, v2Path;
  bool haveV1 = false, haveV2 = false;
  {
    std::ifstream in(root + "/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      if (line.compare(0, a, "0") == 0 && controllers.empty()) {
        v2Path = path;
        haveV2 = true;
      } else if (HasWord(controllers, "cpu")) {
        v1Path = path;
        haveV1 = true;
      }
    }
  }
  if (!haveV1 && !haveV2) return 0;
  // Lines "ID PARENT DEV ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS".
  int best = 0;
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> w = Words(line);
    const auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() < 5 || dash == w.end() || w.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const bool v2 = type == "cgroup2" && haveV2;
    const bool v1 = type == "cgroup" && haveV1 && HasWord(dash[3], "cpu");
    if (!v1 && !v2) continue;
    const std::string mountRoot = Unescape(w[3]), mountPoint = root + Unescape(w[4]);
    const std::string& path = v2 ? v2Path : v1Path;
    // The group's folder under the mount point, when the mount shows it.
    std::string dir = mountPoint;
    if (mountRoot == "/") {
      if (path != "/") dir += path;
    } else if (path.compare(0, mountRoot.size(), mountRoot) == 0 &&
               (path.size() == mountRoot.size() || path[mountRoot.size()] == '/')) {
      dir += path.substr(mountRoot.size());
    }
    const int q = TightestQuota(mountPoint, dir, v2);
    if (q > 0 && (best == 0 || q < best)) best = q;
  }
  return best;
}

int CpusAllowed() { return AllowanceRead().cpus; }

bool CpusGiven() { return AllowanceRead().given; }

}  // namespace bpnet::detail
