// A whole run file through the run driver's reading: the run count, then
// records until one is incomplete, as main reads them; inputs of odd size
// are read with 32-bit counts (--wide-counts).
#include "fuzz_input.h"
#include "io/run_file.h"

using namespace bpnet::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TextInput runFile = FuzzTextInput(data, size);
  const bool wide = size % 2 == 1;
  int nRuns;
  if (!ScanCount(runFile, wide, nRuns)) return 0;
  RunRecord run;
  for (int r = 0; r < nRuns; ++r) {
    const size_t before = runFile.pos;
    if (ScanRunRecord(runFile, run, nullptr, wide) < 12) break;
    FUZZ_CHECK(runFile.pos > before && runFile.pos <= runFile.text.size());
  }
  return 0;
}
