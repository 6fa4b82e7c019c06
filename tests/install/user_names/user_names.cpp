// A user's program whose own global functions, types and variables have the
// names (and the signatures) of ones inside the library: it must link
// against the installed archive, and the library must call none of them.
// Loads, trains and saves the XOR network of examples/xor as `bpnet xor.run`
// does, and prints the results file.
//
//   user-names W0.TXT XOR.PAT OUT.TXT   (prints the results, then says that
//                                       none of its own names was used)

#include <cstdio>
#include <cstdlib>
#include <string>

#include <bpnet/bpnet.h>

int calls = 0;  // how many times the library reached one of the names below

const char* progname = "user-names";
struct Network {};
struct TextInput {};
[[noreturn]] void Fail(const char*, ...) {
  std::fprintf(stderr, "user-names: the library called the program's Fail\n");
  std::_Exit(3);
}
[[noreturn]] void FailNoMemory() {
  std::fprintf(stderr, "user-names: the library called the program's FailNoMemory\n");
  std::_Exit(3);
}
bool TextInputOpen(const std::string&, TextInput&) { return ++calls, false; }
void ScanSkipSpace(TextInput&) { ++calls; }
bool ScanReal(TextInput&, float&) { return ++calls, false; }
std::string WeightsText(const Network&) { return ++calls, std::string(); }
bool NetworkTryAllocate(Network&, int, int, int, int) { return ++calls, false; }
void NetworkFree(Network&) { ++calls; }
int FastThreadsFor(int, int, int, int) { return ++calls; }

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: user-names W0.TXT XOR.PAT OUT.TXT\n");
    return 2;
  }
  try {
    bpnet::Network net = bpnet::Network::Load(argv[1], 2, 2, 1);
    const bpnet::Patterns patterns = bpnet::ReadPatterns(argv[2], 2, 1, 4);
    bpnet::TrainingOptions options;
    options.iterations = 1000;
    options.rate = 0.5f;
    options.momentum = 0.9f;
    const bpnet::TrainingResult result = bpnet::Train(net, patterns, options);
    net.Save(argv[3]);
    std::fputs(bpnet::ResultsText(result.outputs, patterns.id, 1).c_str(), stdout);
  } catch (const bpnet::Error& e) {
    std::fprintf(stderr, "user-names: %s\n", e.what());
    return 1;
  }
  if (calls != 0) {
    std::fprintf(stderr, "user-names: the library called %d of the program's functions\n", calls);
    return 1;
  }
  std::printf("none of the program's names was used\n");
  return 0;
}
