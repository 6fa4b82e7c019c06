/*
 * Creates, fills, checks and releases a network's arrays while holding all networks of the process
 * to one memory limit. NetworkTryAllocate asks NetworkFitsWide about the total, then builds each
 * matrix row by row; every block comes from ZeroAllocate, which charges it to the shared counter
 * bytesInUse and to net.bytes. NetworkFree gives net.bytes back to that counter. The copy and
 * check routines index the rows directly, so they need a network whose allocation succeeded.
 */
#include "net/arrays.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sys/memory.h"

namespace bpnet::detail {

namespace {

// Bytes handed out for the arrays of every network that exists now, held
// against MemoryLimit(). Several networks may be made and freed at once on
// different threads (a library's callers), so the count is atomic.
std::atomic<size_t> bytesInUse{0};

// Zero-filled block of `count` elements of `size` bytes counted in `net`, or
// null when the count is below 1 or the memory is not there.
void* ZeroAllocate(Network& net, int count, size_t size) {
  if (count < 1) return nullptr;
  const size_t bytes = static_cast<size_t>(count) * size;
  const size_t limit = MemoryLimit();
  size_t used = bytesInUse.load();
  do {
    // Testing used > limit first keeps limit - used from wrapping below zero. A failed exchange
    // reloads used, so the test runs again on the new total.
    if (used > limit || bytes > limit - used) return nullptr;
  } while (!bytesInUse.compare_exchange_weak(used, used + bytes));
  void* block = std::calloc(count, size);
  if (!block) {
    // The bytes were reserved before calloc, so they go back when it fails.
    bytesInUse -= bytes;
    return nullptr;
  }
  net.bytes += bytes;
  return block;
}

}  // namespace

double NetworkBytes(int nPatterns, int nInputNodes, int nHiddenNodes, int nOutputNodes) {
  // For 4 patterns, 2 inputs, 2 hidden units and 1 output: 36 + 6 + 12 + 4 = 58 reals and 24 + 2 +
  // 4 = 30 row pointers, or 472 bytes with 4-byte floats and 8-byte pointers.
  const double P = nPatterns, I = nInputNodes, H = nHiddenNodes, O = nOutputNodes;
  const double reals = P * (I + 2 * H + 3 * O) + 2 * O * (H + 1) + 2 * H * (I + 1) + P;
  const double rowTables = 6 * P + 2 * O + 2 * H;
  return reals * sizeof(float) + rowTables * sizeof(PFLOAT);
}

bool NetworkFits(Count nPatterns, Count nInputNodes, Count nHiddenNodes, Count nOutputNodes) {
  // The cast back to 16 bits turns 32767 + 1 into -32768, which the test below refuses.
  const Count hiddenCols = static_cast<Count>(nHiddenNodes + 1);
  const Count inputCols = static_cast<Count>(nInputNodes + 1);
  return hiddenCols >= 1 && inputCols >= 1 &&
         NetworkFitsWide(nPatterns, nInputNodes, nHiddenNodes, nOutputNodes);
}

// Checked before the first block, so a request that can only fail ends the
// program at once instead of after gigabytes have been handed out. The
// bytes are counted in double, which holds them exactly as far as any
// memory goes (32-bit counts can make a product beyond 64 bits).
bool NetworkFitsWide(int nPatterns, int nInputNodes, int nHiddenNodes, int nOutputNodes) {
  for (int c : {nPatterns, nInputNodes, nHiddenNodes, nOutputNodes}) {
    if (c < 1) return false;
  }
  // The weight rows have a column more than their layer (the bias).
  if (nInputNodes == INT_MAX || nHiddenNodes == INT_MAX) return false;
  // This reserves nothing: another thread may take the memory before the blocks are made, so
  // ZeroAllocate checks the limit again for each one.
  const size_t limit = MemoryLimit(), used = bytesInUse.load();
  return used <= limit && NetworkBytes(nPatterns, nInputNodes, nHiddenNodes, nOutputNodes) <=
                              static_cast<double>(limit - used);
}

bool VectorAllocate(Network& net, VECTOR* vector, int nCols) {
  *vector = static_cast<VECTOR>(ZeroAllocate(net, nCols, sizeof(float)));
  return *vector != nullptr;
}

bool AllocateCols(Network& net, PFLOAT matrix[], int nRows, int nCols) {
  // After a failure the remaining entries are still null from the zero-filled table, so MatrixFree
  // can run over all nRows.
  for (int i = 0; i < nRows; ++i)
    if (!VectorAllocate(net, &matrix[i], nCols)) return false;
  return true;
}

bool MatrixAllocate(Network& net, MATRIX* pmatrix, int nRows, int nCols) {
  *pmatrix = static_cast<MATRIX>(ZeroAllocate(net, nRows, sizeof(PFLOAT)));
  return *pmatrix && AllocateCols(net, *pmatrix, nRows, nCols);
}

void MatrixFree(MATRIX matrix, int nRows) {
  if (!matrix) return;
  for (int i = 0; i < nRows; ++i) std::free(matrix[i]);
  std::free(matrix);
}

bool NetworkTryAllocate(Network& net, int nPatterns, int nInputNodes, int nHiddenNodes,
                        int nOutputNodes) {
  // Old pointers are overwritten, not freed, so a network that still holds arrays must go through
  // NetworkFree first.
  net = Network();
  if (!NetworkFitsWide(nPatterns, nInputNodes, nHiddenNodes, nOutputNodes)) return false;
  // The counts are set before any block is made, because NetworkFree takes its row counts from
  // them when a later allocation fails.
  net.nPatterns = net.nPatternRows = nPatterns;
  net.nInputNodes = nInputNodes;
  net.nHiddenNodes = nHiddenNodes;
  net.nOutputNodes = nOutputNodes;
  const int hiddenCols = nHiddenNodes + 1, inputCols = nInputNodes + 1;
  const bool made = MatrixAllocate(net, &net.out0, nPatterns, nInputNodes) &&
                    MatrixAllocate(net, &net.out1, nPatterns, nHiddenNodes) &&
                    MatrixAllocate(net, &net.out2, nPatterns, nOutputNodes) &&
                    MatrixAllocate(net, &net.delta2, nPatterns, nOutputNodes) &&
                    MatrixAllocate(net, &net.delw2, nOutputNodes, hiddenCols) &&
                    MatrixAllocate(net, &net.w2, nOutputNodes, hiddenCols) &&
                    MatrixAllocate(net, &net.delta1, nPatterns, nHiddenNodes) &&
                    MatrixAllocate(net, &net.delw1, nHiddenNodes, inputCols) &&
                    MatrixAllocate(net, &net.w1, nHiddenNodes, inputCols) &&
                    MatrixAllocate(net, &net.target, nPatterns, nOutputNodes) &&
                    VectorAllocate(net, &net.PatternID, nPatterns);
  if (!made) NetworkFree(net);
  return made;
}

void WeightRowsFromFlat(Network& net, const float* w, const float* c) {
  const size_t first = net.nInputNodes + 1, second = net.nHiddenNodes + 1;
  for (int h = 0; h < net.nHiddenNodes; ++h, w += first, c += first) {
    std::memcpy(net.w1[h], w, first * sizeof(float));
    std::memcpy(net.delw1[h], c, first * sizeof(float));
  }
  // w and c carry on from where the hidden rows ended. With 2 inputs and 3 hidden units, the
  // hidden rows start at 0, 3 and 6, and the first output row at 9, 4 values long.
  for (int j = 0; j < net.nOutputNodes; ++j, w += second, c += second) {
    std::memcpy(net.w2[j], w, second * sizeof(float));
    std::memcpy(net.delw2[j], c, second * sizeof(float));
  }
}

void WeightRowsToFlat(const Network& net, float* w, float* c) {
  const size_t first = net.nInputNodes + 1, second = net.nHiddenNodes + 1;
  for (int h = 0; h < net.nHiddenNodes; ++h, w += first, c += first) {
    std::memcpy(w, net.w1[h], first * sizeof(float));
    std::memcpy(c, net.delw1[h], first * sizeof(float));
  }
  for (int j = 0; j < net.nOutputNodes; ++j, w += second, c += second) {
    std::memcpy(w, net.w2[j], second * sizeof(float));
    std::memcpy(c, net.delw2[j], second * sizeof(float));
  }
}

void NetworkFree(Network& net) {
  // nPatterns may have been lowered since creation: with 100 rows made and 60 in use, freeing by
  // nPatterns would leak rows 60 to 99.
  const int rows = net.nPatternRows;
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
  bytesInUse -= net.bytes;
  // With null pointers and zero bytes, a second NetworkFree does nothing.
  net = Network();
}

bool WeightsFinite(const Network& net) {
  // Both inner loops run to <= because the bias sits in the extra last column.
  for (int h = 0; h < net.nHiddenNodes; ++h)
    for (int i = 0; i <= net.nInputNodes; ++i)
      if (!std::isfinite(net.w1[h][i])) return false;
  for (int j = 0; j < net.nOutputNodes; ++j)
    for (int h = 0; h <= net.nHiddenNodes; ++h)
      if (!std::isfinite(net.w2[j][h])) return false;
  return true;
}

bool PatternsFinite(const Network& net) {
  // Goes by nPatterns, so rows beyond the patterns in use are not looked at.
  for (int p = 0; p < net.nPatterns; ++p) {
    for (int i = 0; i < net.nInputNodes; ++i)
      if (!std::isfinite(net.out0[p][i])) return false;
    for (int j = 0; j < net.nOutputNodes; ++j)
      if (!std::isfinite(net.target[p][j])) return false;
  }
  return true;
}

}  // namespace bpnet::detail
