#include "net/arrays.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "sys/fail.h"
#include "sys/memory.h"

namespace {

// Bytes handed out for the current run's arrays, held against MemoryLimit().
size_t bytesInUse = 0;

// Zero-filled block of `count` elements of `size` bytes, or the out-of-memory end.
void* ZeroAllocate(Count count, size_t size) {
  if (count < 1) FailNoMemory();
  size_t bytes = static_cast<size_t>(count) * size;
  if (bytes > MemoryLimit() - bytesInUse) FailNoMemory();
  void* block = std::calloc(count, size);
  if (!block) FailNoMemory();
  bytesInUse += bytes;
  return block;
}

// Whether the whole network can be made: every count at least 1 and all
// eleven arrays together within the memory limit. Checked before the first
// block, so a request that can only fail ends the program at once instead
// of after gigabytes have been handed out.
bool NetworkFits(Count nPatterns, Count nInputNodes, Count nHiddenNodes, Count nOutputNodes) {
  const Count hiddenCols = static_cast<Count>(nHiddenNodes + 1);
  const Count inputCols = static_cast<Count>(nInputNodes + 1);
  for (Count c : {nPatterns, nInputNodes, nHiddenNodes, nOutputNodes, hiddenCols, inputCols}) {
    if (c < 1) return false;
  }
  const size_t P = nPatterns, I = nInputNodes, H = nHiddenNodes, O = nOutputNodes;
  const size_t reals = P * (I + 2 * H + 3 * O) + 2 * O * (H + 1) + 2 * H * (I + 1) + P;
  const size_t rowTables = 6 * P + 2 * O + 2 * H;
  return reals * sizeof(float) + rowTables * sizeof(PFLOAT) <= MemoryLimit() - bytesInUse;
}

}  // namespace

void VectorAllocate(VECTOR* vector, Count nCols) {
  *vector = static_cast<VECTOR>(ZeroAllocate(nCols, sizeof(float)));
}

void AllocateCols(PFLOAT matrix[], Count nRows, Count nCols) {
  for (Count i = 0; i < nRows; ++i) VectorAllocate(&matrix[i], nCols);
}

void MatrixAllocate(MATRIX* pmatrix, Count nRows, Count nCols) {
  *pmatrix = static_cast<MATRIX>(ZeroAllocate(nRows, sizeof(PFLOAT)));
  AllocateCols(*pmatrix, nRows, nCols);
}

void MatrixFree(MATRIX matrix, Count nRows) {
  if (!matrix) return;
  for (Count i = 0; i < nRows; ++i) std::free(matrix[i]);
  std::free(matrix);
}

void NetworkAllocate(Network& net, Count nPatterns, Count nInputNodes, Count nHiddenNodes,
                     Count nOutputNodes) {
  if (!NetworkFits(nPatterns, nInputNodes, nHiddenNodes, nOutputNodes)) FailNoMemory();
  net = Network();
  net.nPatterns = net.nPatternRows = nPatterns;
  net.nInputNodes = nInputNodes;
  net.nHiddenNodes = nHiddenNodes;
  net.nOutputNodes = nOutputNodes;
  const Count hiddenCols = static_cast<Count>(nHiddenNodes + 1);
  const Count inputCols = static_cast<Count>(nInputNodes + 1);
  MatrixAllocate(&net.out0, nPatterns, nInputNodes);
  MatrixAllocate(&net.out1, nPatterns, nHiddenNodes);
  MatrixAllocate(&net.out2, nPatterns, nOutputNodes);
  MatrixAllocate(&net.delta2, nPatterns, nOutputNodes);
  MatrixAllocate(&net.delw2, nOutputNodes, hiddenCols);
  MatrixAllocate(&net.w2, nOutputNodes, hiddenCols);
  MatrixAllocate(&net.delta1, nPatterns, nHiddenNodes);
  MatrixAllocate(&net.delw1, nHiddenNodes, inputCols);
  MatrixAllocate(&net.w1, nHiddenNodes, inputCols);
  MatrixAllocate(&net.target, nPatterns, nOutputNodes);
  VectorAllocate(&net.PatternID, nPatterns);
}

void NetworkFree(Network& net) {
  const Count rows = net.nPatternRows;
  MatrixFree(net.out0, rows);
  MatrixFree(net.out1, rows);
  MatrixFree(net.delta1, rows);
  MatrixFree(net.delw1, net.nHiddenNodes);
  MatrixFree(net.w1, net.nHiddenNodes);
  MatrixFree(net.out2, rows);
  MatrixFree(net.delta2, rows);
  MatrixFree(net.delw2, net.nOutputNodes);
  MatrixFree(net.w2, net.nOutputNodes);
  MatrixFree(net.target, rows);
  std::free(net.PatternID);
  net = Network();
  bytesInUse = 0;  // between runs no array exists
}

bool WeightsFinite(const Network& net) {
  for (int h = 0; h < net.nHiddenNodes; ++h)
    for (int i = 0; i <= net.nInputNodes; ++i)
      if (!std::isfinite(net.w1[h][i])) return false;
  for (int j = 0; j < net.nOutputNodes; ++j)
    for (int h = 0; h <= net.nHiddenNodes; ++h)
      if (!std::isfinite(net.w2[j][h])) return false;
  return true;
}

bool PatternsFinite(const Network& net) {
  for (int p = 0; p < net.nPatterns; ++p) {
    for (int i = 0; i < net.nInputNodes; ++i)
      if (!std::isfinite(net.out0[p][i])) return false;
    for (int j = 0; j < net.nOutputNodes; ++j)
      if (!std::isfinite(net.target[p][j])) return false;
  }
  return true;
}
