// The thread count and the pool: the CPUs a process may use (its cgroup's
// CPU quota read from a made-up file tree, its affinity mask), the
// BPNET_THREADS values, the pool's phases, thread count and idling, and the
// check of the count while training.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif
#ifdef __linux__
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "cli/settings.h"
#include "fast/fast_iteration.h"
#include "fast/thread_check.h"
#include "fast/thread_pool.h"
#include "sys/cpu.h"

using namespace bpnet::detail;

namespace {

// A scratch folder standing in for / : files written by path, removed at the end.
struct FileTree {
  std::string root;
  FileTree() {
    std::random_device seed;
    const auto base = std::filesystem::temp_directory_path();
    do {
      root = (base / ("bpnet-cgroup-" + std::to_string(seed()))).string();
    } while (!std::filesystem::create_directory(root));
  }
  ~FileTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::ofstream(root + path) << text;
  }
};

const char* kV2Mounts =
    "24 1 0:21 / /proc rw - proc proc rw\n"
    "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const char* kV1Mounts =
    "24 1 0:21 / /proc rw - proc proc rw\n"
    "33 25 0:29 / /sys/fs/cgroup/memory rw shared:12 - cgroup cgroup rw,memory\n"
    "34 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw shared:13 - cgroup cgroup rw,cpu,cpuacct\n";

}  // namespace

TEST(CgroupCpuQuota, CgroupV2QuotaOfTheGroupOrAnAncestorTightestWins) {
  struct Case {
    const char* what;
    const char* own;     // cpu.max of the process's group
    const char* parent;  // cpu.max of the group above it
    int cpus;
  } cases[] = {
      {"no quota anywhere", "max 100000", "max 100000", 0},
      {"2 CPUs exactly", "200000 100000", "max 100000", 2},
      {"2.5 CPUs round up to 3", "250000 100000", "max 100000", 3},
      {"a quota below one CPU still gives one", "5000 100000", "max 100000", 1},
      {"the parent's quota is tighter", "400000 100000", "150000 100000", 2},
      {"only the parent has one", "max 100000", "300000 50000", 6},
      {"unreadable values count as none", "lots 100000", "", 0},
  };
  for (const Case& c : cases) {
    FileTree tree;
    tree.Write("/proc/self/cgroup", "0::/batch/job7\n");
    tree.Write("/proc/self/mountinfo", kV2Mounts);
    tree.Write("/sys/fs/cgroup/batch/job7/cpu.max", std::string(c.own) + "\n");
    tree.Write("/sys/fs/cgroup/batch/cpu.max", std::string(c.parent) + "\n");
    EXPECT_EQ(CgroupCpuQuota(tree.root), c.cpus) << c.what;
  }
}

TEST(CgroupCpuQuota, CgroupV1CfsQuotaInTheCpuControllersMount) {
  FileTree tree;
  tree.Write("/proc/self/cgroup", "5:memory:/slurm/job9\n4:cpu,cpuacct:/slurm/job9\n");
  tree.Write("/proc/self/mountinfo", kV1Mounts);
  const std::string group = "/sys/fs/cgroup/cpu,cpuacct/slurm/job9/";
  tree.Write(group + "cpu.cfs_quota_us", "-1\n");
  tree.Write(group + "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupCpuQuota(tree.root), 0);
  tree.Write(group + "cpu.cfs_quota_us", "350000\n");
  EXPECT_EQ(CgroupCpuQuota(tree.root), 4);
  // The memory controller's folder is not read for CPU limits.
  tree.Write("/sys/fs/cgroup/memory/slurm/job9/cpu.cfs_quota_us", "100000\n");
  tree.Write("/sys/fs/cgroup/memory/slurm/job9/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupCpuQuota(tree.root), 4);
}

TEST(CgroupCpuQuota, ContainerMountsAndEscapedNames) {
  // A container sees its own group as the mount's root; the mount point
  // holds a blank, written \040 in mountinfo.
  FileTree tree;
  tree.Write("/proc/self/cgroup", "0::/\n");
  tree.Write("/proc/self/mountinfo",
             "30 1 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n");
  tree.Write("/sys/fs/my cgroup/cpu.max", "100000 100000\n");
  EXPECT_EQ(CgroupCpuQuota(tree.root), 1);
  // A mount of a subtree: the path below the mount's root.
  FileTree sub;
  sub.Write("/proc/self/cgroup", "0::/kube/pod3/app\n");
  sub.Write("/proc/self/mountinfo", "30 1 0:26 /kube/pod3 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  sub.Write("/sys/fs/cgroup/app/cpu.max", "max 100000\n");
  sub.Write("/sys/fs/cgroup/cpu.max", "800000 100000\n");
  EXPECT_EQ(CgroupCpuQuota(sub.root), 8);
}

TEST(CgroupCpuQuota, NothingToReadMeansNoQuota) {
  FileTree empty;
  EXPECT_EQ(CgroupCpuQuota(empty.root), 0);
  FileTree noMount;  // a group, but no cgroup file system mounted
  noMount.Write("/proc/self/cgroup", "0::/batch\n");
  noMount.Write("/proc/self/mountinfo", "24 1 0:21 / /proc rw - proc proc rw\n");
  EXPECT_EQ(CgroupCpuQuota(noMount.root), 0);
}

#ifdef __linux__
namespace {

// The CPUs of this process's affinity mask.
std::vector<int> CpusOfThisProcess() {
  cpu_set_t mine;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  return cpus;
}

// In a death test's child: keeps the first n of `cpus` (status 100 if it can't).
void KeepOnlyCpus(const std::vector<int>& cpus, size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t k = 0; k < n; ++k) CPU_SET(cpus[k], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(100);
}

}  // namespace

// In a child process of its own (CpusAllowed reads once per process): the
// CPU set given by the affinity mask is what CpusAllowed counts.
TEST(CpusAllowedDeathTest, FollowsTheAffinityMask) {
  // The threadsafe style starts the child with clone(), which qemu-user
  // does not run (the cross builds' tests set BPNET_EMULATED).
  if (std::getenv("BPNET_EMULATED")) GTEST_SKIP() << "death tests don't run under qemu-user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> cpus = CpusOfThisProcess();
  ASSERT_FALSE(cpus.empty());
  const int quota = CgroupCpuQuota("");
  for (size_t n : {size_t{1}, size_t{2}}) {
    if (cpus.size() < n) continue;
    EXPECT_EXIT(
        {
          KeepOnlyCpus(cpus, n);
          std::_Exit(std::min(CpusAllowed(), 99));
        },
        testing::ExitedWithCode(quota > 0 ? std::min<int>(n, quota) : static_cast<int>(n)), "");
  }
}

// CPUs given by a narrower mask are the run's own: a network that gains from
// threads uses them all there, one that doesn't stays on one thread; on the
// whole machine the same network keeps to one thread, to spare the CPU time.
TEST(CpusAllowedDeathTest, GivenCpusAreUsedWhenThreadsPay) {
  if (std::getenv("BPNET_EMULATED")) GTEST_SKIP() << "death tests don't run under qemu-user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> cpus = CpusOfThisProcess();
  if (cpus.size() < 3) GTEST_SKIP() << "fewer than three CPUs";
  const int quota = CgroupCpuQuota("");
  const int allowed = quota > 0 ? std::min(2, quota) : 2;
  // (The child runs this test again up to here, so nothing before reads
  // the cached CPU count.)
  EXPECT_EXIT(
      {
        KeepOnlyCpus(cpus, 2);
        // given, threads for 200 patterns of 30-20-5, threads for 4x2-2-1
        std::_Exit(CpusGiven() * 100 + FastThreadsFor(200, 30, 20, 5) * 10 + FastThreadsFor(4, 2, 2, 1));
      },
      testing::ExitedWithCode(100 + allowed * 10 + 1), "");
  if (!CpusGiven()) {
    EXPECT_EQ(FastThreadsFor(200, 30, 20, 5), 1);
    EXPECT_EQ(FastThreadsFor(4, 2, 2, 1), 1);
  }
}
#endif

TEST(ThreadsSetting, PositiveWholeNumbersOnly) {
  struct Case {
    const char* value;
    bool accepted;
    int nThreads;
  } cases[] = {
      {nullptr, true, 0}, {"", true, 0},       {"1", true, 1},       {"3", true, 3},
      {"007", true, 7},   {"1024", true, 1024}, {"1025", true, kMostThreads},
      {"99999999999999999999", true, kMostThreads},
      {"0", false, -1},   {"00", false, -1},    {"-2", false, -1},    {"+2", false, -1},
      {" 2", false, -1},  {"2 ", false, -1},    {"2.0", false, -1},   {"two", false, -1},
      {"4x", false, -1},  {"0x10", false, -1},
  };
  for (const Case& c : cases) {
    int nThreads = -1;
    EXPECT_EQ(ThreadsSettingRead(c.value, nThreads), c.accepted) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(nThreads, c.accepted && (!c.value || !*c.value) ? -1 : c.nThreads)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(SyncSetting, ZeroOrOneOnly) {
  const struct {
    const char* value;
    bool accepted, sync;
  } cases[] = {{nullptr, true, true}, {"", true, true},   {"1", true, true},   {"0", true, false},
               {"00", false, true},   {" 0", false, true}, {"0 ", false, true}, {"2", false, true},
               {"no", false, true},   {"-0", false, true}};
  for (const auto& c : cases) {
    bool sync = true, weights = true;
    EXPECT_EQ(SyncSettingRead(c.value, sync, weights), c.accepted) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(sync, c.sync) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(weights) << (c.value ? c.value : "(unset)");
  }
  bool sync = false, weights = true;  // unset leaves it as it is
  EXPECT_TRUE(SyncSettingRead(nullptr, sync, weights));
  EXPECT_FALSE(sync);
  // "none": neither the results nor the weights; other spellings are refused.
  sync = true;
  EXPECT_TRUE(SyncSettingRead("none", sync, weights));
  EXPECT_FALSE(sync);
  EXPECT_FALSE(weights);
  for (const char* refused : {"None", "none ", "no", "nonE"}) {
    sync = weights = true;
    EXPECT_FALSE(SyncSettingRead(refused, sync, weights)) << refused;
    EXPECT_TRUE(sync && weights) << refused;
  }
}

namespace {

struct Counts {
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<int>> byThread;
  int nThreads;
  explicit Counts(int pieces, int threads) : runs(pieces), byThread(threads), nThreads(threads) {}
};

void CountPiece(void* context, int thread, int piece) {
  Counts& c = *static_cast<Counts*>(context);
  c.runs[piece].fetch_add(1);
  if (thread >= 0 && thread < c.nThreads) c.byThread[thread].fetch_add(1);
}

#ifdef __linux__
int TasksOfThisProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// A thread made, joined and gone from the process's tasks. After it, a
// runtime that starts a thread of its own with the process's first one
// (ThreadSanitizer's) has it running, and counts of the tasks from then on
// see only the threads the code under test makes.
void FirstThreadMadeAndGone() {
  long tid = 0;
  std::thread([&tid] { tid = syscall(SYS_gettid); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (int wait = 0; wait < 2000 && access(task.c_str(), F_OK) == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::atomic<int> gMostTasks{0};
void CountTasks(void*, int, int) {
  const int n = TasksOfThisProcess();
  for (int seen = gMostTasks.load(); n > seen && !gMostTasks.compare_exchange_weak(seen, n);) {
  }
}
#endif

#ifndef _WIN32
double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
#endif

}  // namespace

TEST(ThreadPool, EveryPieceOfEveryPhaseRunsOnceOnAThreadInUse) {
  // More threads than this machine may have CPUs, phases of no, one, few
  // and many pieces, idle gaps that put the workers to sleep, and from the
  // second half on, phases on fewer of the threads, down to one and back up.
  for (int threads : {1, 2, 3, 8, 40}) {
    ThreadPool pool;
    ThreadPoolStart(pool, threads);
    ASSERT_EQ(pool.nThreads, threads);
    for (int round = 0; round < 120; ++round) {
      const int use = round < 60 ? threads : 1 + (round * 7) % threads;
      ThreadPoolUse(pool, use);
      const int pieces = (round * 37) % 101 == 0 ? 0 : (round * 37) % 101;
      Counts counts(pieces, threads);
      ThreadPoolRun(pool, CountPiece, &counts, pieces);
      for (int k = 0; k < pieces; ++k)
        ASSERT_EQ(counts.runs[k].load(), 1) << threads << " threads, piece " << k;
      int total = 0;
      for (int t = 0; t < threads; ++t) {
        total += counts.byThread[t].load();
        if (t >= use) {
          ASSERT_EQ(counts.byThread[t].load(), 0) << t << " of " << use << " in use";
        }
      }
      ASSERT_EQ(total, pieces);
      if (round % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ThreadPoolStop(pool);
    EXPECT_EQ(pool.nThreads, 1);
  }
}

namespace {

// A piece that takes about a tenth of a millisecond of its thread's time.
void BusyPiece(void* context, int thread, int piece) {
  CountPiece(context, thread, piece);
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace

namespace {

// Pieces of one phase in a chain: piece k waits until piece k - 1 has set
// the word to k, then sets it to k + 1; piece 0 first takes 3 ms, so that
// piece 1's wait goes to sleep.
struct Chain {
  ThreadPool* pool;
  std::atomic<uint32_t> word{0};
  std::atomic<int> waiters{0};
  std::vector<int> order;
};

void ChainPiece(void* context, int, int piece) {
  Chain& c = *static_cast<Chain*>(context);
  ThreadPoolWaitAtLeast(*c.pool, c.word, static_cast<uint32_t>(piece), c.waiters);
  if (piece == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  c.order.push_back(piece);  // ordered by the word
  ThreadPoolSetAndWake(*c.pool, c.word, static_cast<uint32_t>(piece + 1), c.waiters);
}

}  // namespace

TEST(ThreadPool, APieceWaitsForTheOneBeforeIt) {
  for (int threads : {1, 3, 8}) {
    ThreadPool pool;
    ThreadPoolStart(pool, threads);
    for (int round = 0; round < 5; ++round) {
      Chain chain;
      chain.pool = &pool;
      ThreadPoolRun(pool, ChainPiece, &chain, 6);
      EXPECT_EQ(chain.order, (std::vector<int>{0, 1, 2, 3, 4, 5})) << threads << " threads";
      EXPECT_EQ(chain.word.load(), 6u);
      EXPECT_EQ(chain.waiters.load(), 0);
    }
    ThreadPoolStop(pool);
  }
}

namespace {

// A phase of one piece per thread whose pieces all wait for each other (as
// an iteration's parts do): each counts itself in, then waits until every
// piece has, for at most five seconds (a piece left without a thread of its
// own would hold the others there for good).
struct Together {
  Counts counts;
  std::atomic<int> arrived{0};
  int expected = 0;
  std::atomic<int> stranded{0};
  Together(int threads) : counts(threads, threads) {}
};

void TogetherPiece(void* context, int thread, int piece) {
  Together& t = *static_cast<Together*>(context);
  if (piece != thread) t.stranded.fetch_add(1);
  CountPiece(&t.counts, thread, piece);
  t.arrived.fetch_add(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (t.arrived.load() < t.expected)
    if (std::chrono::steady_clock::now() > end) {
      t.stranded.fetch_add(1);
      return;
    }
}

}  // namespace

TEST(ThreadPool, EachThreadInUseRunsItsOwnPieceAtOnce) {
  // Counts that go down and back up between phases, so that the workers
  // beyond the count and those in use sleep on the same words; idle gaps
  // that put them all to sleep. Every thread in use runs its piece, and only
  // its own, all of them at once.
  for (int threads : {1, 3, 8}) {
    ThreadPool pool;
    ThreadPoolStart(pool, threads);
    for (int round = 0; round < 90; ++round) {
      const int use = round % 3 == 0 ? threads : round % 3 == 1 ? 1 : (threads + 1) / 2;
      ThreadPoolUse(pool, use);
      ASSERT_EQ(ThreadPoolTogether(pool), use);
      Together together(threads);
      together.expected = use;
      ThreadPoolRunEach(pool, TogetherPiece, &together);
      ASSERT_EQ(together.stranded.load(), 0) << threads << " threads, " << use << " in use, round " << round;
      for (int t = 0; t < threads; ++t)
        ASSERT_EQ(together.counts.byThread[t].load(), t < use ? 1 : 0) << "thread " << t << " of " << use;
      if (round % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ThreadPoolStop(pool);
  }
}

namespace {

// A ring of pieces, one per thread, over rounds: in round r thread t waits
// until thread t - 1 has set its word to r + 1 (thread 0: until the last
// thread has set its word to r, its round before), then sets its own word
// to r + 1 without a wake (ThreadPoolSet), and wakes its sleepers only once
// all its rounds are done. Some pieces take 2 ms first, so that the others'
// waits go to sleep; a wait must then wake the sleepers on its own thread's
// words before it sleeps, or the ring would sleep for good.
struct Ring {
  ThreadPool* pool;
  std::vector<std::atomic<uint32_t>> words;
  std::atomic<int> waiters{0};
  int rounds;
  Ring(ThreadPool* p, int threads, int r) : pool(p), words(threads), rounds(r) {}
};

void RingPiece(void* context, int thread, int) {
  Ring& ring = *static_cast<Ring*>(context);
  const int n = static_cast<int>(ring.words.size());
  for (int r = 0; r < ring.rounds; ++r) {
    std::atomic<uint32_t>& before = ring.words[(thread + n - 1) % n];
    ThreadPoolWaitAtLeastWaking(*ring.pool, before, static_cast<uint32_t>(thread == 0 ? r : r + 1), ring.waiters,
                                ring.words.data(), n);
    if ((r + thread) % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ThreadPoolSet(ring.words[thread], static_cast<uint32_t>(r + 1));
  }
  ThreadPoolWakeWaiters(*ring.pool, ring.words.data(), n, ring.waiters);
}

}  // namespace

TEST(ThreadPool, SetsWithoutAWakeWakeTheirSleepersLateNeverNot) {
  for (int threads : {2, 3, 8}) {
    ThreadPool pool;
    ThreadPoolStart(pool, threads);
    Ring ring(&pool, threads, 12);
    ThreadPoolRunEach(pool, RingPiece, &ring);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(ring.words[t].load(), 12u) << threads << " threads";
    EXPECT_EQ(ring.waiters.load(), 0);
    ThreadPoolStop(pool);
  }
}

TEST(ThreadPool, PhaseTimesAreEachKindsOwn) {
  // Two kinds of phase, timed on four threads and then on one: each kind's
  // phases counted, each thread's time in its pieces within the phases'
  // wall time, and all of it at least the pieces' own time.
  for (int use : {4, 1}) {
    ThreadPool pool;
    ThreadPoolStart(pool, 4);
    ThreadPoolUse(pool, use);
    PhaseTimes times;
    ThreadPoolTimesSet(pool, &times);
    Counts counts(40, 4);
    for (int round = 0; round < 3; ++round) {
      ThreadPoolRun(pool, BusyPiece, &counts, 8);
      ThreadPoolRun(pool, CountPiece, &counts, 40);
    }
    ThreadPoolTimesSet(pool, nullptr);
    ThreadPoolRun(pool, BusyPiece, &counts, 8);  // not timed
    ASSERT_EQ(times.nKinds, 2);
    EXPECT_EQ(times.kinds[0], BusyPiece);
    EXPECT_EQ(times.kinds[1], CountPiece);
    EXPECT_EQ(times.phases[0], 3u);
    EXPECT_EQ(times.phases[1], 3u);
    double busy = 0;
    for (int t = 0; t < 4; ++t) {
      EXPECT_LE(times.busyNs[0][t], times.wallNs[0]) << "thread " << t;
      if (t >= use) {
        EXPECT_EQ(times.busyNs[0][t], 0.0) << "thread " << t << " of " << use;
      }
      busy += times.busyNs[0][t];
    }
    EXPECT_GE(busy, 24 * 100e3);  // 24 pieces of 100 us
    ThreadPoolStop(pool);
  }
}

#ifdef __linux__
TEST(ThreadPool, ThreeThreadsMeanThreeThreadsInTheProcess) {
  FirstThreadMadeAndGone();
  const int before = TasksOfThisProcess();
  ThreadPool pool;
  ThreadPoolStart(pool, 3);
  gMostTasks = 0;
  for (int round = 0; round < 20; ++round) ThreadPoolRun(pool, CountTasks, nullptr, 12);
  ThreadPoolStop(pool);
  EXPECT_EQ(gMostTasks.load(), before + 2);
  // A joined thread may stay listed for a moment while the system reaps it.
  for (int wait = 0; wait < 2000 && TasksOfThisProcess() != before; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(TasksOfThisProcess(), before);
}
#endif

#ifdef __linux__
TEST(ThreadPool, APoolLeftWithoutAStopJoinsItsWorkers) {
  // An exception or an early return past the pool's owner: the pool's end
  // joins its workers (a joinable worker's end would end the process).
  FirstThreadMadeAndGone();
  const int before = TasksOfThisProcess();
  {
    ThreadPool pool;
    ThreadPoolStart(pool, 4);
    Counts counts(16, 4);
    ThreadPoolRun(pool, CountPiece, &counts, 16);
  }
  for (int wait = 0; wait < 2000 && TasksOfThisProcess() != before; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(TasksOfThisProcess(), before);
}
#endif

#ifndef _WIN32
TEST(ThreadPool, AChildOfAForkRunsThePhasesAloneAndEndsCleanly) {
  // A fork between two phases (from a training's callback): the child has
  // none of the workers, yet runs every piece of its phases, at any count in
  // use, and stops the pool, as the parent goes on with its threads.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep locks of their own that a fork doesn't
  // hand over: a child of a threaded parent can hang in its first new.
  GTEST_SKIP() << "a sanitizer's allocator may hang the child of a threaded process's fork";
#endif
  // The emulator itself fails an assertion in the child of a threaded fork.
  if (std::getenv("BPNET_EMULATED")) GTEST_SKIP() << "qemu-user can't fork a threaded program";
  ThreadPool pool;
  ThreadPoolStart(pool, 4);
  ASSERT_EQ(pool.nThreads, 4);
  Counts first(32, 4);
  ThreadPoolRun(pool, CountPiece, &first, 32);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int wrong = 0;
    for (int round = 0; round < 20; ++round) {
      ThreadPoolUse(pool, 1 + round % 4);
      Counts counts(40, 4);
      ThreadPoolRun(pool, CountPiece, &counts, 40);
      for (int k = 0; k < 40; ++k) wrong += counts.runs[k].load() != 1;
      wrong += counts.byThread[0].load() != 40;
      // One piece per thread: the caller's alone.
      wrong += ThreadPoolTogether(pool) != 1;
      Counts each(4, 4);
      ThreadPoolRunEach(pool, CountPiece, &each);
      wrong += each.runs[0].load() != 1 || each.byThread[0].load() != 1;
    }
    ThreadPoolStop(pool);
#ifndef BPNET_TSAN  // (which can't follow threads started after such a fork)
    ThreadPoolStart(pool, 3);  // a pool of the child's own
    Counts own(30, 3);
    ThreadPoolRun(pool, CountPiece, &own, 30);
    for (int k = 0; k < 30; ++k) wrong += own.runs[k].load() != 1;
    ThreadPoolStop(pool);
#endif
    _exit(wrong == 0 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  // (A child stuck joining threads it doesn't have would never end.)
  for (int wait = 0; wait < 60000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child of the fork did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  Counts after(64, 4);
  ThreadPoolRun(pool, CountPiece, &after, 64);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(after.runs[k].load(), 1);
  ThreadPoolStop(pool);
}

TEST(ThreadPool, IdleWorkersSleep) {
  // Workers that have spun out their short wait sleep: a pool with more
  // threads than CPUs, left idle, takes next to no CPU time.
  ThreadPool pool;
  ThreadPoolStart(pool, 8);
  Counts counts(64, 8);
  for (int round = 0; round < 100; ++round) ThreadPoolRun(pool, CountPiece, &counts, 64);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // spins end
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idleCpu = CpuSeconds() - cpu0;
  ThreadPoolStop(pool);
  // Spinning workers would take 7 x 0.2 s.
  EXPECT_LT(idleCpu, 0.05);
}

TEST(ThreadPool, WorkersBeyondTheCountInUseSleep) {
  // Phases on two of eight threads for 200 ms: the six others take next to
  // no CPU time (spinning or taking pieces, they would take 6 x 0.2 s).
  ThreadPool pool;
  ThreadPoolStart(pool, 8);
  ThreadPoolUse(pool, 2);
  const auto spin = [](void*, int, int) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  const double cpu0 = CpuSeconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  double wall = 0;
  for (auto start = std::chrono::steady_clock::now(); start < end; start = std::chrono::steady_clock::now()) {
    ThreadPoolRun(pool, spin, nullptr, 8);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double cpu = CpuSeconds() - cpu0;
  ThreadPoolStop(pool);
  EXPECT_LT(cpu, 2 * wall + 0.05);
}
#endif

namespace {

// A run of the thread count's check over iterations whose time at each
// count and iteration the function gives.
struct CheckedRun {
  double seconds = 0;   // all iterations
  double lastHalf = 0;  // the second half's
  int countAtEnd = 0;   // the count chosen at the end
  int offCount = 0;     // iterations at another count than the one expected
};

CheckedRun RunChecked(int nThreads, int n, const std::function<double(int count, int q)>& time,
                      int expected) {
  ThreadCheck check;
  ThreadCheckBegin(check, nThreads);
  CheckedRun run;
  for (int q = 0; q < n; ++q) {
    const int count = ThreadCheckCount(check);
    const double t = time(count, q);
    ThreadCheckRecord(check, t);
    run.seconds += t;
    if (q >= n / 2) run.lastHalf += t;
    run.offCount += count != expected;
  }
  run.countAtEnd = check.counts[check.chosen];
  return run;
}

// An iteration's time on `count` threads when the host gives `cpus` CPUs:
// the work shared out among the threads that have a CPU, and each thread
// beyond them slowing the others (they wait for it at each phase's end).
double HostTime(int cpus, int count) {
  const double shared = 1.0 / std::min(count, cpus);
  return count > cpus ? shared * (1 + 0.3 * (count - cpus)) : shared;
}

}  // namespace

TEST(ThreadCheck, LadderHalvesTheCountDownToOne) {
  const struct {
    int nThreads;
    std::vector<int> counts;
  } cases[] = {{1, {1}}, {2, {2, 1}}, {5, {5, 3, 2, 1}}, {8, {8, 4, 2, 1}}, {15, {15, 8, 4, 2, 1}}};
  for (const auto& c : cases) {
    ThreadCheck check;
    ThreadCheckBegin(check, c.nThreads);
    EXPECT_EQ(std::vector<int>(check.counts, check.counts + check.nCounts), c.counts) << c.nThreads;
    EXPECT_EQ(ThreadCheckRungOf(check, c.nThreads), 0);
    EXPECT_EQ(ThreadCheckRungOf(check, 1), check.nCounts - 1);
  }
  ThreadCheck check;
  ThreadCheckBegin(check, kMostThreads);
  EXPECT_EQ(check.counts[check.nCounts - 1], 1);
  EXPECT_EQ(ThreadCheckRungOf(check, 3), check.nCounts - 2);  // the largest count at most 3: 2
}

TEST(ThreadCheck, FollowsTheCountTheHostGives) {
  const int n = 20000;
  const auto host = [](int cpus) { return [cpus](int count, int) { return HostTime(cpus, count); }; };
  // All CPUs there: the pool's threads stay, the tries of fewer lose at most
  // kLossShare of all the time.
  CheckedRun run = RunChecked(4, n, host(4), 4);
  EXPECT_EQ(run.countAtEnd, 4);
  EXPECT_LE(run.seconds, n * HostTime(4, 4) / (1 - kLossShare));
  // The same with every fifth iteration held up: the check goes by the
  // fastest iterations and keeps the threads.
  run = RunChecked(4, n, [](int count, int q) { return (q % 5 == 0 ? 10 : 1) * HostTime(4, count); }, 4);
  EXPECT_EQ(run.countAtEnd, 4);
  EXPECT_LT(run.offCount, n / 20);
  // The host gives 4 of 15 CPUs: the count walks down to 4 and stays.
  run = RunChecked(15, n, host(4), 4);
  EXPECT_EQ(run.countAtEnd, 4);
  EXPECT_LE(run.lastHalf, 1.03 * HostTime(4, 4) * n / 2);
  // ... within a short run too: the first tries come early.
  EXPECT_EQ(RunChecked(15, 300, host(4), 4).countAtEnd, 4);
  // The caller alone fastest, every other count as slow as the pool's
  // threads (the CPUs are taken by others): it is found all the same.
  const auto aloneFastest = [](int count, int) { return count == 1 ? 0.6 : 1.0; };
  run = RunChecked(8, n, aloneFastest, 1);
  EXPECT_EQ(run.countAtEnd, 1);
  EXPECT_LE(run.lastHalf, 1.03 * 0.6 * n / 2);
  EXPECT_EQ(RunChecked(4, 300, aloneFastest, 1).countAtEnd, 1);
  // The host takes CPUs half-way: the count follows within a few windows of
  // iterations. And gives them back: the counts above are tried again within
  // kMostGap iterations, and the count climbs back. The tries lose their share.
  const auto change = [](int before, int after) {
    return [before, after](int count, int q) { return HostTime(q < n / 2 ? before : after, count); };
  };
  run = RunChecked(15, n, change(15, 4), 4);
  EXPECT_EQ(run.countAtEnd, 4);
  EXPECT_LE(run.lastHalf, HostTime(4, 4) * n / 2 + 4 * kCheckWindow * (HostTime(4, 15) - HostTime(4, 4)) +
                              kLossShare * run.seconds);
  run = RunChecked(15, n, change(4, 15), 15);
  EXPECT_EQ(run.countAtEnd, 15);
  EXPECT_LE(run.lastHalf, HostTime(15, 15) * n / 2 +
                              (kMostGap + 4 * kCheckWindow) * (HostTime(15, 4) - HostTime(15, 15)) +
                              kLossShare * run.seconds);
  // One thread: nothing to choose.
  run = RunChecked(1, n, aloneFastest, 1);
  EXPECT_EQ(run.offCount, 0);
}
