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

namespace bpnet::detail {

typedef int16_t Count;  // every count, index and iteration number of a classic run file
typedef float* PFLOAT;
typedef PFLOAT VECTOR;  // owns one zero-filled block of reals
typedef PFLOAT* MATRIX; // table of row pointers, each row its own VECTOR

// The eleven arrays of a run with the counts they were made for. The counts
// are held in 32 bits: a classic run file's 16-bit counts fit, and so do the
// wider ones of --wide-counts and the library.
struct Network {
  int nPatterns = 0;        // patterns in use (a short pattern file lowers it)
  int nPatternRows = 0;     // rows the per-pattern matrices were created with
  int nInputNodes = 0;
  int nHiddenNodes = 0;
  int nOutputNodes = 0;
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
// is a failed allocation.
bool VectorAllocate(Network& net, VECTOR* vector, int nCols);
bool AllocateCols(Network& net, PFLOAT matrix[], int nRows, int nCols);
bool MatrixAllocate(Network& net, MATRIX* pmatrix, int nRows, int nCols);
void MatrixFree(MATRIX matrix, int nRows);

// Whether a network of these counts can be made: every count at least 1
// (and the input and hidden layers below 32767, whose weight rows would
// wrap) and all eleven arrays together within the memory the process may
// have besides the networks that exist now.
bool NetworkFits(Count nPatterns, Count nInputNodes, Count nHiddenNodes, Count nOutputNodes);
// The same for counts of 32 bits (--wide-counts, the library), as memory
// allows: the weight rows' column counts are 32-bit too.
bool NetworkFitsWide(int nPatterns, int nInputNodes, int nHiddenNodes, int nOutputNodes);
// The bytes the eleven arrays of such a network take, row tables included.
double NetworkBytes(int nPatterns, int nInputNodes, int nHiddenNodes, int nOutputNodes);

// Creates the eleven arrays in their fixed order for counts of 32 bits
// (NetworkFitsWide); false, with nothing left allocated, where they don't
// fit (cli/run_files.h: NetworkAllocate ends the program then).
bool NetworkTryAllocate(Network& net, int nPatterns, int nInputNodes, int nHiddenNodes,
                        int nOutputNodes);
// The weights and their last changes between the rows of w1/w2 (delw1/delw2)
// and two flat arrays in the weights file's order: each hidden unit's
// weights from the inputs and its bias, then each output unit's from the
// hidden units and its bias.
void WeightRowsFromFlat(Network& net, const float* weights, const float* changes);
void WeightRowsToFlat(const Network& net, float* weights, float* changes);
// True while every weight in w1 and w2 is a finite number.
bool WeightsFinite(const Network& net);
// True while every input and target of the patterns in use is a finite number.
bool PatternsFinite(const Network& net);

// Releases them in their fixed order, pattern matrices with their created row
// count (also a network made only in part).
void NetworkFree(Network& net);

}  // namespace bpnet::detail
