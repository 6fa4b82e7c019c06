// Trains the 2-2-1 XOR network of examples/xor with the bpnet library, as
// `bpnet xor.run` does (1000 iterations at most, learning rate 0.5,
// momentum 0.9), and prints its results file, then the trained network's
// outputs. The results are the ones bpnet writes to res.txt, bit for bit.
//
//   xor-library W0.TXT XOR.PAT

#include <cstdio>

#include <bpnet/bpnet.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xor-library W0.TXT XOR.PAT\n");
    return 2;
  }
  try {
    bpnet::Network net = bpnet::Network::Load(argv[1], 2, 2, 1);
    const bpnet::Patterns xor_patterns = bpnet::ReadPatterns(argv[2], 2, 1, 4);

    bpnet::TrainingOptions options;
    options.iterations = 1000;
    options.rate = 0.5f;
    options.momentum = 0.9f;
    const bpnet::TrainingResult result =
        bpnet::Train(net, xor_patterns, options, [](const bpnet::Progress& p) {
          std::fprintf(stderr, "iteration %d: error %f\n", p.iteration, p.error);
          return true;
        });
    std::printf("stopped at iteration %d, error %f (%s)\n", result.iteration, result.error,
                result.ending == bpnet::Ending::kThreshold ? "below the threshold" : "limit");
    std::fputs(bpnet::ResultsText(result.outputs, xor_patterns.id, 1).c_str(), stdout);

    const std::vector<float> outputs = bpnet::Predict(net, xor_patterns.input);
    for (int p = 0; p < xor_patterns.count(); ++p) {
      std::printf("%g xor %g -> %f\n", xor_patterns.input[2 * p], xor_patterns.input[2 * p + 1],
                  outputs[p]);
    }
  } catch (const bpnet::Error& e) {
    std::fprintf(stderr, "xor-library: %s\n", e.what());
    return 1;
  }
  return 0;
}
