// Many small networks at once: the cost per run-iteration of N trainings of
// one shape through bpnet::TrainMany (one network per vector lane) and one
// after another through bpnet::Train, in one process, at each vector level
// this machine has (or the one given). The trainings run all their
// iterations (threshold 0); each network has its own weights, rate and
// momentum. Times are the best of several rounds, the two forms alternated.
//
//   bench_many [RUNS [ROUNDS [LEVEL]]]
//
// BENCH_MANY_LANES_ONLY=1 leaves out the trainings one after another,
// BENCH_MANY_THREADS=N runs TrainMany on N threads,
// BENCH_MANY_SMALL_ONLY=1 the three larger shapes (whose runs TrainMany
// trains in lanes only up to a size, ManyLanesKernels::mostWork).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bpnet/bpnet.h"
#include "sys/cpu.h"
#include "sys/cpu_testing.h"

using namespace bpnet::detail;

namespace {

struct Shape {
  const char* name;
  int inputs, hidden, outputs;
  bpnet::Patterns patterns;
  int iterations;
};

bpnet::Patterns Xor() {
  bpnet::Patterns p;
  p.inputs = 2;
  p.outputs = 1;
  p.input = {0, 0, 0, 1, 1, 0, 1, 1};
  p.target = {0, 1, 1, 0};
  p.id = {1, 2, 3, 4};
  return p;
}

bpnet::Patterns Encoder(int n) {
  bpnet::Patterns p;
  p.inputs = p.outputs = n;
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) p.input.push_back(i == k ? 1.0f : 0.0f);
    for (int i = 0; i < n; ++i) p.target.push_back(i == k ? 1.0f : 0.0f);
    p.id.push_back(static_cast<float>(k + 1));
  }
  return p;
}

// Patterns of uniform inputs and 0/1 targets, the same for every run.
bpnet::Patterns Random(int count, int inputs, int outputs) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  bpnet::Patterns p;
  p.inputs = inputs;
  p.outputs = outputs;
  for (int k = 0; k < count * inputs; ++k) p.input.push_back(u(rng));
  for (int k = 0; k < count * outputs; ++k) p.target.push_back(static_cast<float>(rng() % 2));
  for (int k = 0; k < count; ++k) p.id.push_back(static_cast<float>(k + 1));
  return p;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // (BENCH_MANY_LANES_ONLY=1: the lanes alone, for a profile of them.)
  const bool lanesOnly = std::getenv("BENCH_MANY_LANES_ONLY") != nullptr;
  // (BENCH_MANY_THREADS=N: TrainMany's packs on N threads; the figures are
  // then wall time per run-iteration.)
  const int threads = std::getenv("BENCH_MANY_THREADS") ? std::atoi(std::getenv("BENCH_MANY_THREADS")) : 1;
  std::vector<SimdLevel> levels = SimdLevelsHere();
  if (argc > 3) {
    levels.erase(std::remove_if(levels.begin(), levels.end(),
                                [&](SimdLevel l) { return std::strcmp(SimdLevelName(l), argv[3]) != 0; }),
                 levels.end());
  }
  std::vector<Shape> shapes = {{"xor 2-2-1", 2, 2, 1, Xor(), 2000},
                               {"encoder 8-3-8", 8, 3, 8, Encoder(8), 500},
                               {"50x8-6-2", 8, 6, 2, Random(50, 8, 2), 100},
                               {"150x4-8-3", 4, 8, 3, Random(150, 4, 3), 40},
                               {"200x16-8-4", 16, 8, 4, Random(200, 16, 4), 20}};
  if (std::getenv("BENCH_MANY_SMALL_ONLY")) shapes.resize(2);
  std::printf("%-14s %-9s %6s %12s %12s %8s\n", "shape", "level", "runs", "alone ns", "lanes ns",
              "ratio");
  for (const SimdLevel level : levels) {
    SimdLevelPinned pinned(level);
    for (const Shape& shape : shapes) {
      std::mt19937 rng(42);
      std::uniform_real_distribution<float> w(-1.0f, 1.0f), rate(0.1f, 1.0f), momentum(0.0f, 0.9f);
      std::vector<bpnet::Network> start;
      std::vector<bpnet::TrainingOptions> options(runs);
      for (int k = 0; k < runs; ++k) {
        std::vector<float> weights(bpnet::Network::WeightCount(shape.inputs, shape.hidden, shape.outputs));
        for (float& x : weights) x = w(rng);
        start.emplace_back(shape.inputs, shape.hidden, shape.outputs, weights);
        options[k].iterations = shape.iterations;
        options[k].rate = rate(rng);
        options[k].momentum = momentum(rng);
        options[k].threshold = 0.0f;
        options[k].report = 100;
        options[k].threads = 1;
      }
      double alone = 1e30, lanes = 1e30;
      for (int r = 0; r < rounds; ++r) {
        std::vector<bpnet::Network> nets = start;
        auto t0 = std::chrono::steady_clock::now();
        if (!lanesOnly)
          for (int k = 0; k < runs; ++k) bpnet::Train(nets[k], shape.patterns, options[k]);
        alone = std::min(alone, Seconds(t0));
        nets = start;
        std::vector<bpnet::ManyRun> many;
        for (int k = 0; k < runs; ++k) many.push_back({&nets[k], &shape.patterns, options[k]});
        t0 = std::chrono::steady_clock::now();
        bpnet::TrainMany(many, threads);
        lanes = std::min(lanes, Seconds(t0));
      }
      const double perRunIteration = 1e9 / (static_cast<double>(runs) * shape.iterations);
      std::printf("%-14s %-9s %6d %12.1f %12.1f %7.2fx\n", shape.name, SimdLevelName(level), runs,
                  alone * perRunIteration, lanes * perRunIteration, alone / lanes);
    }
  }
  return 0;
}
