// Tells the test scripts whether this machine runs a vector level of this
// build:
//
//   simd_level_here LEVEL
//   simd_level_here --list      (the build's levels, as BPNET_SIMD's message lists them)
//
// Status 0 when it does; 77 (ctest's skipped test), saying so, when the
// build has the level but the CPU does not; 2 when the build has no level
// of that name.
#include <cstdio>
#include <cstring>

#include "sys/cpu.h"

using namespace bpnet::detail;

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: simd_level_here LEVEL | --list\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--list") == 0) {
    std::printf("%s\n", SimdLevelNamesOfBuild().c_str());
    return 0;
  }
  int n = 0;
  const SimdLevel* levels = SimdLevelsOfBuild(&n);
  for (int k = 0; k < n; ++k) {
    if (std::strcmp(argv[1], SimdLevelName(levels[k])) != 0) continue;
    if (SimdLevelHere(levels[k])) return 0;
    std::printf("level %s skipped: this machine's CPU lacks it (its widest is %s)\n", argv[1],
                SimdLevelName(CpuSimdLevel()));
    return 77;
  }
  std::fprintf(stderr, "simd_level_here: %s is not a level of this build (%s)\n", argv[1],
               SimdLevelNamesOfBuild().c_str());
  return 2;
}
