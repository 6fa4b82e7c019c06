// A pattern file through the pattern reader. The input's first three
// integers give nPatterns, nInputNodes and nOutputNodes (1 to 32 each); the
// rest is the file. The results text of what was read is formed too.
#include "fuzz_input.h"
#include "cli/run_files.h"
#include "io/network_files.h"

using namespace bpnet::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TextInput input = FuzzTextInput(data, size);
  Count sizes[3] = {1, 1, 1};
  for (Count& s : sizes) ScanInt(input, s);
  Network net;
  NetworkAllocate(net, FuzzCount(sizes[0], 32), FuzzCount(sizes[1], 32), 1, FuzzCount(sizes[2], 32));
  const int read = PatternsRead(net, input);
  FUZZ_CHECK(read >= 0 && read <= net.nPatterns);
  FUZZ_CHECK(input.pos <= input.text.size());
  net.nPatterns = static_cast<Count>(read);
  ResultsText(net);
  NetworkFree(net);
  return 0;
}
