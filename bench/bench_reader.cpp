// Reader speed: the pattern and weights readers on generated files of about
// 75 MB each, as a run reads them; prints MB/s (median of five reads).
//
//   bench_reader [FOLDER]   (the files are made in FOLDER, default /tmp, and removed)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cli/run_files.h"
#include "net/arrays.h"
#include "io/network_files.h"

using namespace bpnet::detail;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double FileBytes(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  std::fseek(f, 0, SEEK_END);
  const double bytes = static_cast<double>(std::ftell(f));
  std::fclose(f);
  return bytes;
}

template <typename Load>
void Time(const char* what, const std::string& name, Load load) {
  std::vector<double> times;
  for (int k = 0; k < 5; ++k) {
    const double t0 = Now();
    load();
    times.push_back(Now() - t0);
  }
  std::sort(times.begin(), times.end());
  const double bytes = FileBytes(name);
  std::printf("%-8s %5.0f MB in %.3f s: %4.0f MB/s\n", what, bytes / 1e6, times[2], bytes / 1e6 / times[2]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const int nPat = 32767, nIn = 256, nHid = 128, nOut = 32;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> x(-1.0f, 1.0f);

  const std::string patterns = folder + "/bench_reader_patterns.txt";
  std::FILE* f = std::fopen(patterns.c_str(), "w");
  for (int p = 0; p < nPat; ++p) {
    for (int i = 0; i < nIn; ++i) std::fprintf(f, "%.6f ", x(rng));
    for (int j = 0; j < nOut; ++j) std::fprintf(f, "%d ", static_cast<int>(rng() & 1));
    std::fprintf(f, "%d\n", p);
  }
  std::fclose(f);

  // Weights of a network with as many weights as the pattern file has numbers,
  // in the saved form (%g).
  const int wIn = 4095, wHid = 2300, wOut = 1;
  const std::string weights = folder + "/bench_reader_weights.txt";
  f = std::fopen(weights.c_str(), "w");
  const long nWeights = static_cast<long>(wHid) * (wIn + 1) + static_cast<long>(wOut) * (wHid + 1);
  for (long k = 0; k < nWeights; ++k) std::fprintf(f, "%g%c", x(rng), k % 8 == 7 ? '\n' : ' ');
  std::fclose(f);

  {
    Network net;
    NetworkAllocate(net, nPat, nIn, nHid, nOut);
    Time("patterns", patterns, [&] { PatternsLoad(net, patterns); });
    NetworkFree(net);
  }
  {
    Network net;
    NetworkAllocate(net, 1, wIn, wHid, wOut);
    Time("weights", weights, [&] { WeightsLoad(net, weights); });
    NetworkFree(net);
  }
  std::remove(patterns.c_str());
  std::remove(weights.c_str());
  return 0;
}
