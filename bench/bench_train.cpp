// Times one training iteration (every pattern forward, error terms, one
// batch update) of random networks, done several ways, and prints a
// markdown table: median ms per iteration, G multiply-adds per second and
// the ratio to bpnet's fast form on all threads.
//
//   bench_train [--quick] [--fast-only] [--one-thread] [--no-reader] [--sizes 4x2-2-1,200x30-20-5,...]
//   bench_train --threads 1,2,4,all,auto [--quick] [--sizes ...]
// Either form takes --inputs random|binary|sixteenths|mixed: the patterns'
// inputs uniform in [0, 1) (the default), 0 or 1, k/16, or mixed columns
// (most of exact 0, 0.5 and 1, every fourth uniform, as many real data sets
// have).
// The second form times only bpnet's fast form at the given thread counts
// ("all": the CPUs allowed; "auto": the count the program picks) and prints
// one line per size and count: "threads SIZE COUNT USED WALL_MS CPU_MS", the
// median wall time of one iteration and the process's CPU time per
// iteration, all threads together.
//
//   bench_train --threads 1,2,4,all --phases [--quick] [--sizes ...]
// shows where each thread's time goes: per size and count, one line
// "phases SIZE COUNT iteration PHASES WALL_US THREAD_US...", per iteration:
// its phases (one), their wall time in microseconds, and each thread's time
// in its piece (the rest of the wall time it waited at the phase's start or
// end); then "phases SIZE COUNT forward|update|waits|changes THREAD_US...":
// each thread's time in its parts' forward pass, in their update pieces, in
// the waits before those pieces (part of the update's), and in the weights'
// changes it took.
//
//   bench_train --ceiling 1,2,4,8,all
// times the machine itself: n threads at once, each running the same
// register-only loop of double multiply-adds (no memory traffic, nothing
// shared), and prints "ceiling COUNT WALL_MS", the median time of the
// slowest. Time on 1 / time on n is the most any work can scale on these
// CPUs at that moment (a host's other guests, its shared cores and clocks).
// Then "kernel COUNT WALL_MS": the same for the chain kernel alone, each
// thread on a job of its own in its caches; time on 1 / time on n is the
// most the training's vector work can scale on these CPUs at that moment.
//
//   bench_train --resume
// times the thread pool's first three iterations after a stretch on the
// calling thread alone, against its steady iterations (microseconds).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "cli/run_files.h"
#include "net/arrays.h"
#include "fast/chains.h"
#include "fast/fast_iteration.h"
#include "fast/passes.h"
#include "fast/thread_pool.h"
#include "sys/cpu.h"
#include "net/reference.h"
#include "io/network_files.h"
#include "arith/extended.h"

#if defined(BPNET_PORTABLE) && BPNET_PORTABLE
#define BPNET_PORTABLE_BUILD 1
#else
#define BPNET_PORTABLE_BUILD 0
#endif

#ifdef BENCH_HAVE_FANN
#include <floatfann.h>
#endif

using namespace bpnet::detail;

namespace {

struct Size {
  int nPat, nIn, nHid, nOut;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Multiply-adds of one iteration: forward, hidden error terms, update.
double MulAdds(const Size& s) {
  const double forward = double(s.nPat) * (s.nHid * (s.nIn + 1.0) + s.nOut * (s.nHid + 1.0));
  return 2 * forward + double(s.nPat) * s.nHid * s.nOut;
}

// Median seconds per iteration: batches of iterations, each batch long
// enough to time, until the time budget or the batch count is used up.
double Median(const std::function<void()>& iteration, double budget, int maxBatches) {
  const double t0 = Now();
  iteration();  // warm up
  const double once = std::max(Now() - t0, 1e-9);
  const int perBatch = std::max(1, static_cast<int>(2e-3 / once));
  std::vector<double> times;
  const double start = Now();
  while (static_cast<int>(times.size()) < maxBatches && (times.size() < 3 || Now() - start < budget)) {
    const double b0 = Now();
    for (int k = 0; k < perBatch; ++k) iteration();
    times.push_back((Now() - b0) / perBatch);
    if (once > budget) break;  // one iteration is all the budget allows
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double CpuNow() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Median wall seconds per iteration as Median does, and CPU seconds per
// iteration over all the timed batches.
struct WallAndCpu {
  double wall, cpu;
};
WallAndCpu MedianWithCpu(const std::function<void()>& iteration, double budget, int maxBatches) {
  long count = 0;
  double cpu = 0;
  const double wall = Median(
      [&] {
        const double c0 = CpuNow();
        iteration();
        cpu += CpuNow() - c0;
        ++count;
      },
      budget, maxBatches);
  return {wall, cpu / count};
}

// The patterns' inputs (--inputs): uniform in [0, 1) (24 significant
// bits), 0 or 1, or sixteenths k/16 (k = 0 to 16, as scanned digits have):
// the last two make the first layer's jobs narrow. Mixed: three columns in
// four hold 0, 0.5 or 1, every fourth (columns 3, 7, ...) is uniform: not
// narrow, yet most sums of the first layer's chains land on float midpoints.
enum InputKind { kRandomInputs, kBinaryInputs, kSixteenthInputs, kMixedInputs };
InputKind gInputs = kRandomInputs;

void FillRandom(Network& net, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> w(-0.3f, 0.3f), uniform(0.0f, 1.0f);
  auto x = [&](std::mt19937_64& r, int column) {
    switch (gInputs) {
      case kBinaryInputs: return static_cast<float>(r() & 1);
      case kSixteenthInputs: return static_cast<float>(r() % 17) / 16;
      case kMixedInputs: return column % 4 == 3 ? uniform(r) : static_cast<float>(r() % 3) / 2;
      default: return uniform(r);
    }
  };
  for (int h = 0; h < net.nHiddenNodes; ++h)
    for (int i = 0; i <= net.nInputNodes; ++i) net.w1[h][i] = w(rng);
  for (int j = 0; j < net.nOutputNodes; ++j)
    for (int h = 0; h <= net.nHiddenNodes; ++h) net.w2[j][h] = w(rng);
  for (int p = 0; p < net.nPatterns; ++p) {
    for (int i = 0; i < net.nInputNodes; ++i) net.out0[p][i] = x(rng, i);
    for (int j = 0; j < net.nOutputNodes; ++j) net.target[p][j] = static_cast<float>(rng() & 1);
  }
}

// The same iteration as plain float32 code, written the obvious way with
// loops the compiler can vectorise; one thread.
struct PlainFloat {
  Size s;
  std::vector<float> in, tgt, w1, w2, dw1, dw2, hid, out, d1, d2, g1, g2;
  PlainFloat(const Network& net, const Size& size) : s(size) {
    const int I = s.nIn + 1, H = s.nHid + 1;
    in.resize(size_t(s.nPat) * I);
    tgt.resize(size_t(s.nPat) * s.nOut);
    for (int p = 0; p < s.nPat; ++p) {
      for (int i = 0; i < s.nIn; ++i) in[size_t(p) * I + i] = net.out0[p][i];
      in[size_t(p) * I + s.nIn] = 1;
      for (int j = 0; j < s.nOut; ++j) tgt[size_t(p) * s.nOut + j] = net.target[p][j];
    }
    w1.resize(size_t(s.nHid) * I);
    w2.resize(size_t(s.nOut) * H);
    for (int h = 0; h < s.nHid; ++h)
      for (int i = 0; i < I; ++i) w1[size_t(h) * I + i] = net.w1[h][i];
    for (int j = 0; j < s.nOut; ++j)
      for (int h = 0; h < H; ++h) w2[size_t(j) * H + h] = net.w2[j][h];
    dw1.assign(w1.size(), 0);
    dw2.assign(w2.size(), 0);
    g1.resize(w1.size());
    g2.resize(w2.size());
    hid.resize(size_t(s.nPat) * H);
    out.resize(size_t(s.nPat) * s.nOut);
    d1.resize(size_t(s.nPat) * s.nHid);
    d2.resize(size_t(s.nPat) * s.nOut);
  }
  void Iteration(float eta, float alpha) {
    const int I = s.nIn + 1, H = s.nHid + 1, O = s.nOut;
    for (int p = 0; p < s.nPat; ++p) {
      const float* x = &in[size_t(p) * I];
      float* hp = &hid[size_t(p) * H];
      for (int h = 0; h < s.nHid; ++h) {
        const float* w = &w1[size_t(h) * I];
        float sum = 0;
        for (int i = 0; i < I; ++i) sum += w[i] * x[i];
        hp[h] = 1.0f / (1.0f + std::exp(-sum));
      }
      hp[s.nHid] = 1;
      for (int j = 0; j < O; ++j) {
        const float* w = &w2[size_t(j) * H];
        float sum = 0;
        for (int h = 0; h < H; ++h) sum += w[h] * hp[h];
        const float o = 1.0f / (1.0f + std::exp(-sum));
        out[size_t(p) * O + j] = o;
        d2[size_t(p) * O + j] = (tgt[size_t(p) * O + j] - o) * o * (1 - o);
      }
      for (int h = 0; h < s.nHid; ++h) {
        float sum = 0;
        for (int j = 0; j < O; ++j) sum += d2[size_t(p) * O + j] * w2[size_t(j) * H + h];
        d1[size_t(p) * s.nHid + h] = hp[h] * sum * (1 - hp[h]);
      }
    }
    std::fill(g1.begin(), g1.end(), 0.0f);
    std::fill(g2.begin(), g2.end(), 0.0f);
    for (int p = 0; p < s.nPat; ++p) {
      for (int j = 0; j < O; ++j) {
        const float d = d2[size_t(p) * O + j];
        float* g = &g2[size_t(j) * H];
        const float* hp = &hid[size_t(p) * H];
        for (int h = 0; h < H; ++h) g[h] += d * hp[h];
      }
      for (int h = 0; h < s.nHid; ++h) {
        const float d = d1[size_t(p) * s.nHid + h];
        float* g = &g1[size_t(h) * I];
        const float* x = &in[size_t(p) * I];
        for (int i = 0; i < I; ++i) g[i] += d * x[i];
      }
    }
    for (size_t k = 0; k < w1.size(); ++k) {
      dw1[k] = eta * g1[k] + alpha * dw1[k];
      w1[k] += dw1[k];
    }
    for (size_t k = 0; k < w2.size(); ++k) {
      dw2[k] = eta * g2[k] + alpha * dw2[k];
      w2[k] += dw2[k];
    }
  }
};

struct Row {
  std::string size, form;
  double seconds, madds;
  bool ok;
};

std::string Label(const Size& s) {
  return std::to_string(s.nPat) + "x" + std::to_string(s.nIn) + "-" + std::to_string(s.nHid) +
         "-" + std::to_string(s.nOut);
}

// A network in the arrays, made and filled for one size.
struct BenchNet {
  Network net;
  BenchNet(const Size& s) {
    NetworkAllocate(net, s.nPat, s.nIn, s.nHid, s.nOut);
    FillRandom(net, 42);
  }
  ~BenchNet() { NetworkFree(net); }
};

void RunSize(const Size& s, bool quick, bool fastOnly, bool oneThread, std::vector<Row>& rows) {
  // bpnet's step sums the patterns' gradients, FANN's batch step works on
  // the mean error over the set: eta = 0.7 / patterns against FANN's 0.7.
  // (A larger eta saturates the random networks, whose sums then take the
  // exact path more often.)
  const float eta = 0.7f / s.nPat, alpha = 0.5f;
  const double madds = MulAdds(s);
  const bool big = madds > 1e8;
  const double budget = quick ? 0.3 : (big ? 3.0 : 1.0);
  const std::string label = Label(s);
  auto add = [&](const std::string& form, double seconds) {
    rows.push_back({label, form, seconds, madds, true});
    std::fprintf(stderr, "  %-20s %-28s %12.6f ms\n", label.c_str(), form.c_str(), seconds * 1e3);
  };

  const int all = CpusAllowed();
  for (int threads : {1, all}) {
    if (oneThread && threads != 1) break;
    BenchNet b(s);
    FastState state;
    FastOptions options;
    options.nThreads = threads;
    FastBegin(state, b.net, options);
    const double t = Median([&] { FastIteration(state, eta, alpha); }, budget, big ? 9 : 31);
    FastEnd(state);
    add(threads == 1 ? "bpnet fast, 1 thread" : "bpnet fast, " + std::to_string(all) + " threads", t);
  }
  if (oneThread) return;
  {
    BenchNet b(s);
    FastState state;
    FastBegin(state, b.net);  // the thread count the program itself picks
    const double t = Median([&] { FastIteration(state, eta, alpha); }, budget, big ? 9 : 31);
    add("bpnet fast, as run (" + std::to_string(state.pool.nThreads) + " thr)", t);
    FastEnd(state);
  }
  if (fastOnly) return;
  {
    BenchNet b(s);
    const double t = Median([&] { ReferenceIteration(b.net, eta, alpha); }, quick ? 0.3 : 2.0, 5);
    add(BPNET_HAVE_X87_LONG_DOUBLE && !BPNET_PORTABLE_BUILD ? "bpnet reference (x87)" : "bpnet reference (exact double)", t);
  }
  {
    BenchNet b(s);
    PlainFloat f(b.net, s);
    const double t = Median([&] { f.Iteration(eta, alpha); }, budget, 9);
    add("plain float32 loop", t);
  }
#ifdef BENCH_HAVE_FANN
  {
    BenchNet b(s);
    fann* ann = fann_create_standard(3, s.nIn, s.nHid, s.nOut);
    fann_set_activation_function_hidden(ann, FANN_SIGMOID);
    fann_set_activation_function_output(ann, FANN_SIGMOID);
    fann_set_training_algorithm(ann, FANN_TRAIN_BATCH);
    fann_set_learning_rate(ann, 0.7f);
    fann_set_learning_momentum(ann, alpha);
    fann_randomize_weights(ann, -0.3f, 0.3f);
    fann_train_data* data = fann_create_train(s.nPat, s.nIn, s.nOut);
    for (int p = 0; p < s.nPat; ++p) {
      for (int i = 0; i < s.nIn; ++i) data->input[p][i] = b.net.out0[p][i];
      for (int j = 0; j < s.nOut; ++j) data->output[p][j] = b.net.target[p][j];
    }
    const double t = Median([&] { fann_train_epoch(ann, data); }, quick ? 0.3 : 2.0, 9);
    add("FANN batch (float)", t);
    fann_destroy_train(data);
    fann_destroy(ann);
  }
#endif
}

// The fast form at each thread count of `list`; see the head of the file.
void ThreadTimings(const Size& s, const std::string& list, bool quick) {
  const float eta = 0.7f / s.nPat, alpha = 0.5f;
  const bool big = MulAdds(s) > 1e8;
  const double budget = quick ? 0.3 : (big ? 3.0 : 1.0);
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    at = end + 1;
    BenchNet b(s);
    FastState state;
    FastOptions options;
    options.nThreads = item == "auto" ? 0 : item == "all" ? CpusAllowed() : std::atoi(item.c_str());
    if (options.nThreads < 0 || !FastBegin(state, b.net, options)) continue;
    const WallAndCpu t = MedianWithCpu([&] { FastIteration(state, eta, alpha); }, budget, big ? 9 : 31);
    std::printf("threads %s %s %d %.6g %.6g\n", Label(s).c_str(), item.c_str(), state.pool.nThreads,
                t.wall * 1e3, t.cpu * 1e3);
    std::fflush(stdout);
    FastEnd(state);
  }
}

// Where the time of an iteration goes on each thread; see the head of the
// file.
void PhaseTimings(const Size& s, const std::string& list, bool quick) {
  const float eta = 0.7f / s.nPat, alpha = 0.5f;
  const double budget = quick ? 0.3 : (MulAdds(s) > 1e8 ? 3.0 : 1.0);
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    at = end + 1;
    BenchNet b(s);
    FastState state;
    FastOptions options;
    options.nThreads = item == "all" ? CpusAllowed() : std::atoi(item.c_str());
    if (options.nThreads <= 0 || !FastBegin(state, b.net, options)) continue;
    for (int k = 0; k < 3; ++k) FastIteration(state, eta, alpha);  // warm up
    PhaseTimes times;
    ThreadPoolTimesSet(state.pool, &times);
    state.timing = true;
    long iterations = 0;
    const double start = Now();
    while (iterations < 3 || Now() - start < budget) {
      FastIteration(state, eta, alpha);
      ++iterations;
    }
    ThreadPoolTimesSet(state.pool, nullptr);
    for (int kind = 0; kind < times.nKinds; ++kind) {
      const char* name = times.kinds[kind] == ForwardOnlyPiece ? "forward" : "iteration";
      std::printf("phases %s %s %s %.3g %.4g", Label(s).c_str(), item.c_str(), name,
                  static_cast<double>(times.phases[kind]) / iterations, times.wallNs[kind] / 1e3 / iterations);
      for (double busy : times.busyNs[kind]) std::printf(" %.4g", busy / 1e3 / iterations);
      std::printf("\n");
    }
    // Each thread's time in the iterations by what it did.
    const struct {
      const char* name;
      double FastScratch::*ns;
    } splits[] = {{"forward", &FastScratch::forwardNs}, {"update", &FastScratch::updateNs},
                  {"waits", &FastScratch::waitNs}, {"changes", &FastScratch::changesNs}};
    for (const auto& split : splits) {
      std::printf("phases %s %s %s", Label(s).c_str(), item.c_str(), split.name);
      for (int t = 0; t < state.pool.nThreads; ++t) std::printf(" %.4g", state.scratch[t].*split.ns / 1e3 / iterations);
      std::printf("\n");
    }
    std::fflush(stdout);
    FastEnd(state);
  }
}

// Twelve independent chains of multiply-adds on two-double vectors, kept
// in registers: bound by the CPU's arithmetic throughput alone.
double RegisterLoop(long steps) {
  typedef double V __attribute__((vector_size(16)));
  V a[12];
  for (int i = 0; i < 12; ++i) a[i] = V{1e-3 * i, 2e-3 * i};
  const V b = {0.9999999, 0.9999998}, c = {1e-9, 2e-9};
  for (long k = 0; k < steps; ++k)
    for (int i = 0; i < 12; ++i) a[i] = a[i] * b + c;
  double sum = 0;
  for (int i = 0; i < 12; ++i) sum += a[i][0] + a[i][1];
  return sum;
}

// The chain kernel alone on a job of its own that stays in the thread's
// caches (48 rows x 4 vectors of chains, 128 steps, products on the grid, as
// in the large networks' update): bound by the vector unit alone, with no
// memory traffic and nothing shared.
double KernelLoop(long chainSteps, unsigned seed) {
  const ChainsKernels& chains = ChainsInUse();
  const int rows = 48, cols = 4 * chains.lanes, steps = 128;
  std::vector<double> b(rows * steps), v(steps * cols), acc(rows * cols, 0.0);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (double& x : b) x = uniform(gen) * 1e-3f;
  for (double& x : v) x = uniform(gen);
  ChainJob job;
  job.B = b.data();
  job.bRow = steps;
  job.bStep = 1;
  job.V = v.data();
  job.vStep = cols;
  job.acc = acc.data();
  job.accRow = cols;
  job.nSteps = steps;
  job.onGrid = true;
  for (long done = 0; done < chainSteps; done += static_cast<long>(rows) * cols * steps)
    chains.run(job, 0, rows, 0, cols);
  return acc[0];
}

// Median wall ms of n threads at once, each running loop(t).
template <class Loop>
double AllAtOnceMs(int n, Loop loop) {
  std::vector<double> times;
  for (int round = 0; round < 5; ++round) {
    std::vector<double> sums(n);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) threads.emplace_back([&sums, &loop, t] { sums[t] = loop(t); });
    for (std::thread& t : threads) t.join();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (sums[0] != sums[0]) std::printf("(no result)\n");  // keeps the loop's result in use
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2] * 1e3;
}

void CeilingTimings(const std::string& list) {
  constexpr long kSteps = 100000000;       // about 0.2 s on one thread
  constexpr long kChainSteps = 3000000000;  // about 0.2 s on one thread at 8 lanes
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(at, end - at);
    at = end + 1;
    const int n = item == "all" ? CpusAllowed() : std::atoi(item.c_str());
    if (n < 1) continue;
    std::printf("ceiling %s %.6g\n", item.c_str(), AllAtOnceMs(n, [](int) { return RegisterLoop(kSteps); }));
    std::printf("kernel %s %.6g\n", item.c_str(),
                AllAtOnceMs(n, [](int t) { return KernelLoop(kChainSteps, 1234u + t); }));
    std::fflush(stdout);
  }
}

// The pool's first iterations after the caller ran alone (as the run's
// check of its thread count makes it now and then), against its steady
// ones: "resume SIZE THREADS: ..." in microseconds.
void ResumeTimings(const Size& size, int threads) {
  BenchNet b(size);
  FastState state;
  FastOptions options;
  options.nThreads = threads;
  if (!FastBegin(state, b.net, options)) return;
  const float eta = 0.7f / size.nPat, alpha = 0.5f;
  for (int k = 0; k < 200; ++k) FastIterationOn(state, eta, alpha, threads);
  constexpr int kRounds = 20, kRun = 50;
  double alone = 0, steady = 0, after[3] = {};
  for (int r = 0; r < kRounds; ++r) {
    double start = Now();
    for (int k = 0; k < kRun; ++k) FastIterationOn(state, eta, alpha, 1);
    alone += (Now() - start) / kRun;
    for (double& t : after) {
      start = Now();
      FastIterationOn(state, eta, alpha, threads);
      t += Now() - start;
    }
    start = Now();
    for (int k = 0; k < kRun; ++k) FastIterationOn(state, eta, alpha, threads);
    steady += (Now() - start) / kRun;
  }
  const double us = 1e6 / kRounds;
  std::printf("resume %s %d: caller alone %.1f, threads after it %.1f %.1f %.1f, steady %.1f\n",
              Label(size).c_str(), threads, alone * us, after[0] * us, after[1] * us, after[2] * us,
              steady * us);
  FastEnd(state);
}

// Reads a generated pattern file the way a run does and reports MB/s.
void ReaderSpeed() {
  const Size s = {32767, 256, 128, 32};
  const char* name = "/tmp/bench_patterns.txt";
  {
    std::FILE* f = std::fopen(name, "w");
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> x(-1.0f, 1.0f);
    for (int p = 0; p < s.nPat; ++p) {
      for (int i = 0; i < s.nIn; ++i) std::fprintf(f, "%.6f ", x(rng));
      for (int j = 0; j < s.nOut; ++j) std::fprintf(f, "%d ", static_cast<int>(rng() & 1));
      std::fprintf(f, "%d\n", p);
    }
    std::fclose(f);
  }
  std::FILE* f = std::fopen(name, "rb");
  std::fseek(f, 0, SEEK_END);
  const double bytes = static_cast<double>(std::ftell(f));
  std::fclose(f);
  BenchNet b(s);
  std::vector<double> times;
  for (int k = 0; k < 3; ++k) {
    const double t0 = Now();
    PatternsLoad(b.net, name);
    times.push_back(Now() - t0);
  }
  std::sort(times.begin(), times.end());
  std::printf("\nPattern reader: %.0f MB file of %d patterns read in %.3f s: %.0f MB/s\n", bytes / 1e6,
              s.nPat, times[1], bytes / 1e6 / times[1]);
  std::remove(name);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, reader = true, fastOnly = false, oneThread = false, phases = false;
  std::string threadList, ceilingList;
  std::vector<Size> sizes = {{4, 2, 2, 1}, {200, 30, 20, 5}, {1797, 64, 32, 10}, {32767, 256, 128, 32}};
  for (int a = 1; a < argc; ++a) {
    if (!std::strcmp(argv[a], "--quick")) quick = true;
    if (!std::strcmp(argv[a], "--no-reader")) reader = false;
    if (!std::strcmp(argv[a], "--fast-only")) fastOnly = true, reader = false;
    if (!std::strcmp(argv[a], "--one-thread")) oneThread = true, reader = false;
    if (!std::strcmp(argv[a], "--phases")) phases = true;
    if (!std::strcmp(argv[a], "--threads") && a + 1 < argc) threadList = argv[++a];
    if (!std::strcmp(argv[a], "--ceiling") && a + 1 < argc) ceilingList = argv[++a];
    if (!std::strcmp(argv[a], "--inputs") && a + 1 < argc) {
      const std::string kind = argv[++a];
      gInputs = kind == "binary"       ? kBinaryInputs
                : kind == "sixteenths" ? kSixteenthInputs
                : kind == "mixed"      ? kMixedInputs
                                       : kRandomInputs;
    }
    if (!std::strcmp(argv[a], "--resume")) {
      ResumeTimings({200, 30, 20, 5}, 4);
      ResumeTimings({1198, 64, 16, 10}, 4);
      ResumeTimings({1797, 64, 32, 10}, 5);
      return 0;
    }
    if (!std::strcmp(argv[a], "--sizes") && a + 1 < argc) {
      sizes.clear();
      std::string list = argv[++a];
      for (size_t at = 0; at < list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        Size s;
        if (std::sscanf(list.substr(at, end - at).c_str(), "%dx%d-%d-%d", &s.nPat, &s.nIn, &s.nHid,
                        &s.nOut) == 4)
          sizes.push_back(s);
        at = end + 1;
      }
    }
  }
  if (!ceilingList.empty()) {
    CeilingTimings(ceilingList);
    return 0;
  }
  if (!threadList.empty()) {
    for (const Size& s : sizes) phases ? PhaseTimings(s, threadList, quick) : ThreadTimings(s, threadList, quick);
    return 0;
  }
  std::vector<Row> rows;
  for (const Size& s : sizes) RunSize(s, quick, fastOnly, oneThread, rows);

  std::printf("| size (patterns x in-hidden-out) | form | ms / iteration | G multiply-adds/s |"
              " time / bpnet fast 1 thread | time / bpnet fast best |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    double one = 0, best = 0;
    for (const Row& o : rows) {
      if (o.size != r.size || o.form.rfind("bpnet fast", 0) != 0) continue;
      if (o.form.find("1 thread") != std::string::npos) one = o.seconds;
      if (best == 0 || o.seconds < best) best = o.seconds;
    }
    std::printf("| %s | %s | %.4g | %.3g | %.3g | %.3g |\n", r.size.c_str(), r.form.c_str(),
                r.seconds * 1e3, r.madds / r.seconds / 1e9, one > 0 ? r.seconds / one : 0.0,
                best > 0 ? r.seconds / best : 0.0);
  }
  if (reader) ReaderSpeed();
  std::fflush(stdout);
  return 0;
}
