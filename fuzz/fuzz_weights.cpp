// A weights file through the weights reader. The input's first three
// integers give the layer sizes (1 to 24 each); the rest is the file.
// Whatever was read is written back in the weights file form, and when all
// weights are finite, reading that text again must give the same text.
#include "fuzz_input.h"
#include "cli/run_files.h"
#include "io/network_files.h"

using namespace bpnet::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TextInput input = FuzzTextInput(data, size);
  Count sizes[3] = {1, 1, 1};
  for (Count& s : sizes) ScanInt(input, s);
  Network net;
  NetworkAllocate(net, 1, FuzzCount(sizes[0], 24), FuzzCount(sizes[1], 24), FuzzCount(sizes[2], 24));
  WeightsRead(net, input);
  const std::string text = WeightsText(net);
  if (WeightsFinite(net)) {
    Network again;
    NetworkAllocate(again, 1, net.nInputNodes, net.nHiddenNodes, net.nOutputNodes);
    TextInput saved = TextInputFromString(text);
    WeightsRead(again, saved);
    FUZZ_CHECK(WeightsText(again) == text);
    NetworkFree(again);
  }
  NetworkFree(net);
  return 0;
}
