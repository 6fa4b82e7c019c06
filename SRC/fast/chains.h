// Multiply-add chains for the fast training path, in double-precision
// vectors, giving exactly the floats of the extended rule (arith/extended.h).
//
// A job holds many independent chains laid out as a matrix acc(r, c); each
// runs over steps k in order:
//     acc(r, c) = float(B(r, k) * V(k, c) + acc(r, c))
// with B broadcast across a vector and V loaded as a vector along c. Chains
// are never split or reordered; vectors and threads go across chains, so the
// results never depend on the vector width or the thread count.
//
// The vector step keeps each sum as a float value in a double: the product
// of two floats is exact, one rounding gives the double sum, and a bit
// operation rounds that to float. This differs from the extended rule only
// when the double sum lies exactly halfway between two floats or in float's
// subnormal range; such steps are flagged and their block is done again with
// an exact vector step (TwoSum, rounding by conversion to float, and the
// midpoint correction). Sums must also stay clear of float's overflow:
// ChainsInRange tells, from the operands' magnitudes, when they do, and the
// job is done in the exact scalar form when they might not. A narrow job may
// also run in float lanes (FloatChainJob), where its level has a float fused
// multiply-add.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/cpu.h"

namespace bpnet::detail {

struct ChainJob {
  const double* B = nullptr;  // B(r, k) = B[r * bRow + k * bStep]
  ptrdiff_t bRow = 0, bStep = 0;
  const double* V = nullptr;  // V(k, c) = V[k * vStep + c]
  ptrdiff_t vStep = 0;
  double* acc = nullptr;      // acc(r, c) = acc[r * accRow + c], float values, in and out
  ptrdiff_t accRow = 0;
  int nSteps = 0;
  // Every product B(r, k) * V(k, c) is a whole multiple of 2^-149, float's
  // finest spacing (ProductsOnGrid): a sum in float's subnormal range is then
  // an exact float and needs no check.
  bool onGrid = false;
  // On the grid, and every product has at most 28 significant bits (one
  // operand has at most kNarrowOperandBits in every value, SignificantBitsMost,
  // like inputs in sixteenths or 0 and 1): a sum on a float midpoint is then
  // nearly always exact, and a faster step applies.
  bool narrow = false;
  double narrowFloor = 0;  // NarrowFloor of the operands' magnitudes (narrow or mixed jobs)
  // A job on the grid, not narrow, whose products are narrow in some steps
  // or columns (the first layer's, where some inputs have at most
  // kNarrowOperandBits significant bits in every pattern and others more):
  // per step k, stepMasks[k], and per column c, laneMasks[c], kNarrowMask
  // where B's column k, or V's column c, is narrow, kWideMask where not; null
  // where all are wide. Such a job takes the narrow step's rounding and
  // floor test everywhere and flags midpoints only where neither operand
  // is narrow (fast/chains-inl.h says why), so that the sums landing on
  // midpoints in its narrow steps need no exact re-run.
  const uint64_t* stepMasks = nullptr;
  const uint64_t* laneMasks = nullptr;
};

// The masks of ChainJob::stepMasks and laneMasks: the bits of a double sum
// below float precision that tell a midpoint, none for a narrow operand.
constexpr uint64_t kWideMask = 0x1fffffff;
constexpr uint64_t kNarrowMask = 0;

// A narrow job on the grid in float lanes (ChainsKernels::runNarrow): the
// same chains with B, V and the sums as floats, each step one fused
// multiply-add in float, exact there as in the double step (fast/chains.h:
// NarrowFloor). A step whose running sum is nonzero and below `floor` (a
// power of two, NarrowFloor of the job's magnitudes) is flagged, and its
// block done again exactly.
struct FloatChainJob {
  const float* B = nullptr;  // B(r, k) = B[r * bRow + k * bStep]
  ptrdiff_t bRow = 0, bStep = 0;
  const float* V = nullptr;  // V(k, c) = V[k * vStep + c]
  ptrdiff_t vStep = 0;
  float* acc = nullptr;      // acc(r, c) = acc[r * accRow + c], in and out
  ptrdiff_t accRow = 0;
  int nSteps = 0;
  double floor = 0;
};

// The largest magnitude in an array, as a float bit pattern with the sign
// cleared (a NaN or infinity makes it >= 0x7f800000).
// The smallest nonzero magnitude likewise (0x80000000 when there is none).
struct Magnitudes {
  uint32_t max = 0;
  uint32_t minNonzero = 0x80000000u;
};

// A copy of the chain kernel (fast/chains_targets.h lists them): run runs
// the chains of rows [r0, r1) and columns [c0, c1) for job.nSteps steps,
// where c0 and c1 are multiples of lanes; runNarrow the same for a narrow
// job in float lanes, c0 and c1 multiples of floatLanes (0 and null where
// the level has no float fused multiply-add).
struct ChainsKernels {
  int lanes;  // doubles per vector
  void (*run)(const ChainJob& job, int r0, int r1, int c0, int c1);
  int floatLanes;  // floats per vector
  void (*runNarrow)(const FloatChainJob& job, int r0, int r1, int c0, int c1);
  int gridRows;  // rows of the grid step's blocks (0 for the exact scalar form)
  // MagnitudesAdd (below) in this level's vectors: the same result.
  void (*magnitudesAdd)(Magnitudes& m, const float* values, int n);
};

// The copy run at the level in use, and at a given level: the widest copy
// at or below it, of the grid block's shape in use (GridBlockInUse, for
// the levels that have copies of both), that gave the exact form's bits in
// a check on hard operands, made on this machine at its first use. At the
// baseline it is the exact scalar form.
const ChainsKernels& ChainsInUse();
const ChainsKernels& ChainsAt(SimdLevel level);

// The chains in the exact scalar form, for any columns.
void ChainsExact(const ChainJob& job, int r0, int r1, int c0, int c1);

// The magnitudes of values[0..n) added to m.
void MagnitudesAdd(Magnitudes& m, const float* values, int n);
void MagnitudesMerge(Magnitudes& into, const Magnitudes& m);

// True when every product of a nonzero operand of each kind is a whole
// multiple of 2^-149.
bool ProductsOnGrid(const Magnitudes& b, const Magnitudes& v);

// The most significant bits of any value in values[0..n) (0 for zeros):
// at most 4 for one operand of a job makes it narrow (with the grid).
int SignificantBitsMost(const float* values, int n);
constexpr int kNarrowOperandBits = 4;
// For a narrow job, a power of two at or above 2^-28 of its largest product
// (0 when every product is 0): a running sum nearer 0 than that, but not 0,
// needs the exact step.
double NarrowFloor(const Magnitudes& b, const Magnitudes& v);

// True when the operands are finite and every partial sum of chains with
// these operand magnitudes (b, v; acc for the starting sums), over nSteps
// steps, stays below 2^126.
bool ChainsInRange(const Magnitudes& b, const Magnitudes& v, const Magnitudes& acc, int nSteps);

}  // namespace bpnet::detail
