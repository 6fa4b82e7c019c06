// The network arrays of a run: types, creation and release.
//
// The names here (PFLOAT, VECTOR, MATRIX, out0, delw1, nHiddenNodes,
// MatrixAllocate, ...) keep the form of the original program on purpose:
// its run files, messages and documentation speak of them, and a reader who
// holds the two side by side finds every array and count under the same
// name. The rest of the code uses names of its own.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int16_t Count;  // every count, index and iteration number of a run file
typedef float* PFLOAT;
typedef PFLOAT VECTOR;  // owns one zero-filled block of reals
typedef PFLOAT* MATRIX; // table of row pointers, each row its own VECTOR

// The eleven arrays of a run with the counts they were made for.
struct Network {
  Count nPatterns = 0;      // patterns in use (a short pattern file lowers it)
  Count nPatternRows = 0;   // rows the per-pattern matrices were created with
  Count nInputNodes = 0;
  Count nHiddenNodes = 0;
  Count nOutputNodes = 0;
  size_t bytes = 0;         // bytes its arrays hold, counted against MemoryLimit()

  MATRIX out0 = nullptr;    // nPatterns x nInputNodes: inputs
  MATRIX out1 = nullptr;    // nPatterns x nHiddenNodes: hidden outputs
  MATRIX out2 = nullptr;    // nPatterns x nOutputNodes: outputs
  MATRIX delta2 = nullptr;  // nPatterns x nOutputNodes: output error terms
  MATRIX delw2 = nullptr;   // nOutputNodes x (nHiddenNodes + 1): last change of w2
  MATRIX w2 = nullptr;      // nOutputNodes x (nHiddenNodes + 1), bias last
  MATRIX delta1 = nullptr;  // nPatterns x nHiddenNodes: hidden error terms
  MATRIX delw1 = nullptr;   // nHiddenNodes x (nInputNodes + 1): last change of w1
  MATRIX w1 = nullptr;      // nHiddenNodes x (nInputNodes + 1), bias last
  MATRIX target = nullptr;  // nPatterns x nOutputNodes: targets
  VECTOR PatternID = nullptr;  // nPatterns: identifier of each pattern
};

// Each routine returns false when the memory can't be had, which leaves
// the block null; the blocks made are counted in net.bytes. A count below 1
// is a failed allocation. Counts are 16-bit, so a column count of 32767 + 1
// wraps and is refused like any negative count.
bool VectorAllocate(Network& net, VECTOR* vector, Count nCols);
bool AllocateCols(Network& net, PFLOAT matrix[], Count nRows, Count nCols);
bool MatrixAllocate(Network& net, MATRIX* pmatrix, Count nRows, Count nCols);
void MatrixFree(MATRIX matrix, Count nRows);

// Whether a network of these counts can be made: every count at least 1
// (and the input and hidden layers below 32767, whose weight rows would
// wrap) and all eleven arrays together within the memory the process may
// have besides the networks that exist now.
bool NetworkFits(Count nPatterns, Count nInputNodes, Count nHiddenNodes, Count nOutputNodes);
// The bytes the eleven arrays of such a network take, row tables included.
double NetworkBytes(Count nPatterns, Count nInputNodes, Count nHiddenNodes, Count nOutputNodes);

// Creates the eleven arrays in their fixed order for the given counts, or
// ends the program with the out-of-memory message.
void NetworkAllocate(Network& net, Count nPatterns, Count nInputNodes, Count nHiddenNodes,
                     Count nOutputNodes);
// The same, but false (with nothing left allocated) where NetworkAllocate
// would end the program: for callers that report the failure themselves.
bool NetworkTryAllocate(Network& net, Count nPatterns, Count nInputNodes, Count nHiddenNodes,
                        Count nOutputNodes);
// True while every weight in w1 and w2 is a finite number.
bool WeightsFinite(const Network& net);
// True while every input and target of the patterns in use is a finite number.
bool PatternsFinite(const Network& net);

// Releases them in their fixed order, pattern matrices with their created row
// count (also a network made only in part).
void NetworkFree(Network& net);
