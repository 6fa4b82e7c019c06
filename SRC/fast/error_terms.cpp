// The error terms of a tile of patterns, right after its forward pass
// (forward.cpp): the outputs' from the targets, then the hidden units' from
// the outputs' error terms back through w2.
//
// The hidden units' back-propagated sums are chains too: a job of n rows
// (the patterns) by the hidden layer's padded width, B the tile's rows of
// D2 (P x outCols), V w2 by unit (W2, O x hidCols), one step per output
// unit, every sum starting at 0. The error terms go to their copies D2 and
// D1, which the update reads (the network's delta2 and delta1 are written
// from them when the run ends, FastEnd).
#include <cstring>

#include "fast/passes.h"
#include "fast/units_batch.h"

namespace bpnet::detail {

namespace {

// The chains of the hidden units' back-propagated sums for the tile from
// p0, the magnitudes of its output error terms given.
TileJob BackJob(const FastLayer& output, size_t p0, const Magnitudes& errorsMag) {
  TileJob t = TileJobOf(output.D + p0 * output.unitCols, output.unitCols, output.WByUnit,
                        output.inputCols, output.nUnits, output.nInputs, output.inputCols);
  t.bMag = errorsMag;
  t.vMag = output.weightsMag;
  return t;
}

}  // namespace

void ErrorTermsTile(FastState& s, FastScratch& sc, size_t p0, int n) {
  const FastLayer& hidden = s.layers[0];
  const FastLayer& output = s.layers[1];
  float* const delta2 = sc.sums;
  OutputDeltaBatch(s.targets + p0 * s.nOut, sc.outs, delta2, n * s.nOut);
  Magnitudes errors2;
  s.chains->magnitudesAdd(errors2, delta2, n * s.nOut);
  MagnitudesMerge(sc.gathered.errors[output.index], errors2);
  StoreRows(output.D, output.unitCols, delta2, p0, n, s.nOut);

  float* const back = sc.sums;  // delta2 is read from its copy from here on
  TileSums(s, sc.acc.data, BackJob(output, p0, errors2), n, back);
  float* const delta1 = sc.outs;
  HiddenDeltaBatch(sc.hidden, back, delta1, n * s.nHid);
  s.chains->magnitudesAdd(sc.gathered.errors[hidden.index], delta1, n * s.nHid);
  StoreRows(hidden.D, hidden.unitCols, delta1, p0, n, s.nHid);
  if (hidden.floatLanes)  // the update's narrow jobs may read them in float lanes
    for (int r = 0; r < n; ++r)
      std::memcpy(hidden.Df + (p0 + r) * hidden.floatUnitCols, delta1 + r * s.nHid, s.nHid * sizeof(float));
}

}  // namespace bpnet::detail
