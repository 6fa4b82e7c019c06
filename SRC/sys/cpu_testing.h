// For tests and benchmarks: the level the kernels run at from now on, as
// BPNET_SIMD would set it (lowered to the CPU's level), so that one process
// can run the same work at every level. Called while no training runs.
#pragma once

#include <vector>

#include "sys/cpu.h"

namespace bpnet::detail {

void SimdLevelPin(SimdLevel level);

// The levels of this build the CPU runs, lowest first.
inline std::vector<SimdLevel> SimdLevelsHere() {
  int n = 0;
  const SimdLevel* levels = SimdLevelsOfBuild(&n);
  std::vector<SimdLevel> here;
  for (int k = 0; k < n; ++k)
    if (SimdLevelHere(levels[k])) here.push_back(levels[k]);
  return here;
}

// Pins a level for as long as it lives, then gives back the one before.
struct SimdLevelPinned {
  SimdLevel saved = SimdLevelInUse();
  explicit SimdLevelPinned(SimdLevel level) { SimdLevelPin(level); }
  ~SimdLevelPinned() { SimdLevelPin(saved); }
};

// The grid block's shape from now on, as BPNET_BLOCK would set it. Called
// while no training runs.
void GridBlockPin(GridBlock block);

// Pins a shape for as long as it lives, then gives back the one before.
struct GridBlockPinned {
  GridBlock saved = GridBlockInUse();
  explicit GridBlockPinned(GridBlock block) { GridBlockPin(block); }
  ~GridBlockPinned() { GridBlockPin(saved); }
};

}  // namespace bpnet::detail
