// The library's public calls (bpnet/bpnet.h) on the program's own arrays,
// readers, writers and training loop.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "bpnet/bpnet.h"
#include "io/network_files.h"
#include "io/number_format.h"
#include "io/run_file.h"
#include "io/scan.h"
#include "fast/fast_iteration.h"
#include "fast/thread_pool.h"
#include "lib/many.h"
#include "lib/training.h"
#include "net/arrays.h"
#include "net/reference.h"
#include "sys/memory.h"
#include "sys/save_file.h"

#ifndef BPNET_VERSION
#error "BPNET_VERSION is set by the build (CMakeLists.txt)"
#endif

namespace bpnet {

// The program's own arrays, readers, writers and training loop that the
// public calls wrap.
using detail::AppendClosingLine;
using detail::AppendLogLine;
using detail::AppendResultsLine;
using detail::MemoryLimit;
using detail::OutputThatIsInput;
using detail::PatternRead;
using detail::RunRecord;
using detail::ScanCount;
using detail::ScanRunRecord;
using detail::TextInput;
using detail::TextInputOpen;
using detail::TextInputReadFailed;
using detail::TrainingHooks;
using detail::TrainingOutcome;
using detail::WriteWholeFile;

namespace {

// Every broken rule about arguments ends here as kArgument, while files and memory that fail throw
// kFile and kMemory, so a caller can tell the cases apart by kind.
[[noreturn]] void Refuse(const std::string& message) { throw Error(ErrorKind::kArgument, message); }

// Both bounds are allowed values. The parameters are long long so that a vector's size can be
// passed as well as an int.
void CheckRange(const char* what, long long value, long long least, long long most) {
  if (value < least || value > most) {
    Refuse(std::string(what) + " must be " + std::to_string(least) + " to " +
           std::to_string(most) + ", not " + std::to_string(value));
  }
}

// The lower bound of 1 matters beyond allocation: the checks on patterns and inputs later divide
// by these sizes.
void CheckSizes(int inputs, int hidden, int outputs) {
  CheckRange("inputs", inputs, 1, kMostUnits);
  CheckRange("hidden units", hidden, 1, kMostUnits);
  CheckRange("outputs", outputs, 1, kMostOutputs);
}

// The first value that is not a finite number, or -1. Blocks of values are
// looked at without a branch (in vectors: the inputs of a large prediction
// cost a pass at the memory's speed), and only a block that holds one value
// by value.
long long FirstNotFinite(const float* v, size_t n) {
  constexpr size_t kBlock = 256;
  size_t from = 0;
  for (; from + kBlock <= n; from += kBlock) {
    uint32_t found = 0;
    for (size_t k = 0; k < kBlock; ++k) {
      uint32_t bits;
      std::memcpy(&bits, &v[from + k], sizeof bits);
      found |= (bits & 0x7f800000u) == 0x7f800000u;  // an infinity or a NaN
    }
    if (found) break;
  }
  for (size_t k = from; k < n; ++k)
    if (!std::isfinite(v[k])) return static_cast<long long>(k);
  return -1;
}

long long FirstNotFinite(const std::vector<float>& values) {
  return FirstNotFinite(values.data(), values.size());
}

// The length is compared first, so a vector of the wrong size is reported as such even when it
// also holds infinities or NaN.
void CheckWeights(const std::vector<float>& weights, size_t count) {
  if (weights.size() != count) {
    Refuse("a network of these sizes has " + std::to_string(count) + " weights, not " +
           std::to_string(weights.size()));
  }
  const long long bad = FirstNotFinite(weights);
  if (bad >= 0) Refuse("weight " + std::to_string(bad) + " is not a finite number");
}

// The arrays of one call, released on every way out.
class Arrays {
 public:
  // The destructor doesn't run when a constructor throws. Nothing is left behind all the same,
  // because NetworkTryAllocate frees the blocks it had already made before it returns false.
  Arrays(int patterns, int inputs, int hidden, int outputs) {
    if (!NetworkTryAllocate(net, patterns, inputs, hidden, outputs)) {
      throw Error(ErrorKind::kMemory, "not enough memory for a network of " +
                                          std::to_string(patterns) + " patterns");
    }
  }
  ~Arrays() { NetworkFree(net); }
  // The network holds raw pointers, so a copy would make two destructors free the same blocks.
  Arrays(const Arrays&) = delete;
  Arrays& operator=(const Arrays&) = delete;

  detail::Network net;
};

// Runs `body`, turning the standard allocator's failure into the library's.
template <typename Body>
auto WithMemory(Body body) -> decltype(body()) {
  // Only std::bad_alloc is translated; any other exception leaves `body` unchanged. The result of
  // `body`, if it has one, is passed straight back.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw Error(ErrorKind::kMemory, "not enough memory");
  }
}

}  // namespace

// A training of a network, from its claim of the network to its end: the
// arrays the loop trains and how far it has gone, so that the network's
// getters can give the iteration just done while a callback looks.
class TrainingInProgress {
 public:
  int first = 0;                      // the network's iteration when the training began
  const detail::Network* arrays = nullptr;  // set once they hold the network
  int updates = 0;                    // updates done, as of the last callback (or the end)
  int shown = 0;                      // updates the network's vectors hold
};

// Moves weights and changes between the public network and the arrays, in
// the weights file's order; claims a network for a training and ends it.
class NetworkAccess {
 public:
  static void CopyIn(const bpnet::Network& from, detail::Network& to) {
    from.Current();
    detail::WeightRowsFromFlat(to, from.weights_.data(), from.changes_.data());
  }

  // (The network's own sizes: no change of them gets past a training's claim.)
  static void CopyOut(const detail::Network& from, bpnet::Network& to) {
    detail::WeightRowsToFlat(from, to.weights_.data(), to.changes_.data());
  }

  // The network's vectors brought up to the training's arrays.
  static void Show(const bpnet::Network& shown, TrainingInProgress& training) {
    if (training.shown == training.updates || !training.arrays) return;
    // (Not a const network: only a network trained through a non-const
    // reference has a training.)
    bpnet::Network& net = const_cast<bpnet::Network&>(shown);
    CopyOut(*training.arrays, net);
    net.iteration_ = training.first + training.updates;
    training.shown = training.updates;
  }

  static void Claim(bpnet::Network& net, TrainingInProgress& training) {
    TrainingInProgress* none = nullptr;
    if (!net.training_.compare_exchange_strong(none, &training, std::memory_order_acq_rel)) {
      throw Error(ErrorKind::kTraining, "this network is training already (one training at a time)");
    }
    training.first = net.iteration_;
  }

  // A training's outcome written into the network directly (weights that
  // are not finite after an overflow included, as a training leaves them).
  static void SetTrained(bpnet::Network& net, std::vector<float>& weights,
                         std::vector<float>& changes, int iteration) {
    net.weights_.swap(weights);
    net.changes_.swap(changes);
    net.iteration_ = iteration;
  }

  // The training's end. (Its last iteration is shown before, when the loop
  // ended; past an exception the network keeps what it showed last.)
  static void End(bpnet::Network& net) { net.training_.store(nullptr, std::memory_order_release); }
};

namespace {

// A network's claim by one training, ended on every way out.
class TrainingClaim {
 public:
  TrainingClaim(Network& net, TrainingInProgress& training) : net_(net) {
    NetworkAccess::Claim(net, training);
  }
  ~TrainingClaim() { NetworkAccess::End(net_); }
  TrainingClaim(const TrainingClaim&) = delete;
  TrainingClaim& operator=(const TrainingClaim&) = delete;

 private:
  Network& net_;
};

}  // namespace

void Network::Current() const {
  if (TrainingInProgress* training = training_.load(std::memory_order_acquire))
    NetworkAccess::Show(*this, *training);
}

void Network::Changing(const char* what) const {
  if (training_.load(std::memory_order_acquire)) {
    throw Error(ErrorKind::kTraining, std::string("this network is training: ") + what);
  }
}

const std::vector<float>& Network::weights() const {
  Current();
  return weights_;
}

const std::vector<float>& Network::changes() const {
  Current();
  return changes_;
}

int Network::iteration() const {
  Current();
  return iteration_;
}

Network::Network(const Network& other)
    : inputs_(other.inputs_), hidden_(other.hidden_), outputs_(other.outputs_) {
  other.Current();
  WithMemory([&] {
    weights_ = other.weights_;
    changes_ = other.changes_;
  });
  iteration_ = other.iteration_;
}

Network::Network(Network&& other)
    : inputs_(other.inputs_), hidden_(other.hidden_), outputs_(other.outputs_) {
  other.Changing("it can't be moved");
  weights_ = std::move(other.weights_);
  changes_ = std::move(other.changes_);
  iteration_ = other.iteration_;
}

Network& Network::operator=(const Network& other) {
  Changing("it can't be assigned to");
  if (this != &other) {
    other.Current();
    WithMemory([&] {
      weights_ = other.weights_;
      changes_ = other.changes_;
    });
    inputs_ = other.inputs_;
    hidden_ = other.hidden_;
    outputs_ = other.outputs_;
    iteration_ = other.iteration_;
  }
  return *this;
}

Network& Network::operator=(Network&& other) {
  Changing("it can't be assigned to");
  other.Changing("it can't be moved");
  if (this != &other) {
    weights_ = std::move(other.weights_);
    changes_ = std::move(other.changes_);
    inputs_ = other.inputs_;
    hidden_ = other.hidden_;
    outputs_ = other.outputs_;
    iteration_ = other.iteration_;
  }
  return *this;
}

// Each hidden unit has a weight per input and one more for the bias, and each output a weight per
// hidden unit and one more. For 2 inputs, 3 hidden units and 1 output that is 3 * 3 + 1 * 4 = 13.
size_t Network::WeightCount(int inputs, int hidden, int outputs) {
  // (In 64 bits: 32-bit sizes can make more weights than a 32-bit size_t
  // counts, which no memory holds; such a count comes back as SIZE_MAX.)
  const uint64_t count = static_cast<uint64_t>(hidden) * (static_cast<uint64_t>(inputs) + 1) +
                         static_cast<uint64_t>(outputs) * (static_cast<uint64_t>(hidden) + 1);
  return count > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(count);
}

// A new network has all weights and changes at zero. The sizes are checked before WeightCount is
// called, since a negative size would turn into a huge unsigned one there.
Network::Network(int inputs, int hidden, int outputs)
    : inputs_(inputs), hidden_(hidden), outputs_(outputs) {
  CheckSizes(inputs, hidden, outputs);
  // The weights and their changes, against the memory the process may have
  // (as the arrays are), before any of it is asked for.
  const double bytes = 2.0 * sizeof(float) * static_cast<double>(WeightCount(inputs, hidden, outputs));
  // The first test also catches the capped SIZE_MAX count. The second counts both vectors: 13
  // weights need 2 * 4 * 13 = 104 bytes. It is done in double so that the product can't wrap
  // round.
  if (WeightCount(inputs, hidden, outputs) > weights_.max_size() ||
      bytes > static_cast<double>(MemoryLimit())) {
    throw Error(ErrorKind::kMemory, "not enough memory for the weights of a network of these sizes");
  }
  WithMemory([&] {
    weights_.assign(WeightCount(inputs, hidden, outputs), 0.0f);
    changes_.assign(weights_.size(), 0.0f);
  });
}

// The other constructor checks the sizes and makes the storage first, because SetWeights compares
// the given vector with the length of weights_.
Network::Network(int inputs, int hidden, int outputs, std::vector<float> weights)
    : Network(inputs, hidden, outputs) {
  SetWeights(std::move(weights));
}

void Network::SetWeights(std::vector<float> weights) {
  Changing("its weights can't be set");
  CheckWeights(weights, weights_.size());
  weights_ = std::move(weights);
  std::fill(changes_.begin(), changes_.end(), 0.0f);
  iteration_ = 0;
}

void Network::SetState(std::vector<float> weights, std::vector<float> changes, int iteration) {
  Changing("its state can't be set");
  CheckWeights(weights, weights_.size());
  if (changes.size() != changes_.size()) {
    Refuse("a network of these sizes has " + std::to_string(changes_.size()) + " changes, not " +
           std::to_string(changes.size()));
  }
  const long long bad = FirstNotFinite(changes);
  if (bad >= 0) Refuse("change " + std::to_string(bad) + " is not a finite number");
  if (iteration < 0) Refuse("iteration must be 0 to " + std::to_string(kMostIterations));
  weights_ = std::move(weights);
  changes_ = std::move(changes);
  iteration_ = iteration;
}

Network Network::Load(const std::string& path, int inputs, int hidden, int outputs) {
  Network net(inputs, hidden, outputs);
  TextInput input;
  if (!TextInputOpen(path, input)) throw Error(ErrorKind::kFile, "can't open file " + path);
  // The weights don't depend on the number of patterns, so room for one pattern is enough to use
  // the program's reader.
  Arrays arrays(1, inputs, hidden, outputs);
  WithMemory([&] { WeightsRead(arrays.net, input); });
  // This is asked before the arrays are copied out, so a read that broke off is reported as a file
  // error and not taken for weights.
  if (TextInputReadFailed(input)) throw Error(ErrorKind::kFile, "can't read file " + path);
  NetworkAccess::CopyOut(arrays.net, net);
  const long long bad = FirstNotFinite(net.weights_);
  if (bad >= 0) {
    Refuse("weight " + std::to_string(bad) + " in " + path + " is not a finite number");
  }
  return net;
}

std::string Network::WeightsText() const {
  Current();
  if (FirstNotFinite(weights_) >= 0) {
    Refuse("the weights are not all finite numbers (training overflowed): not saved");
  }
  Arrays arrays(1, inputs_, hidden_, outputs_);
  NetworkAccess::CopyIn(*this, arrays.net);
  return WithMemory([&] { return detail::WeightsText(arrays.net); });
}

// The text is made in full before WriteTextFile is called, so weights that are refused leave an
// existing file untouched.
void Network::Save(const std::string& path) const { WriteTextFile(path, WeightsText()); }

// Reading stops at `most` patterns or at the first one PatternRead doesn't deliver. Fewer than
// `most` is accepted, but none at all is an error.
Patterns ReadPatterns(const std::string& path, int inputs, int outputs, int most) {
  CheckRange("inputs", inputs, 1, kMostUnits);
  CheckRange("outputs", outputs, 1, kMostOutputs);
  CheckRange("the pattern count", most, 1, kMostPatterns);
  TextInput input;
  if (!TextInputOpen(path, input)) throw Error(ErrorKind::kFile, "can't open file " + path);
  Patterns patterns;
  patterns.inputs = inputs;
  patterns.outputs = outputs;
  WithMemory([&] {
    for (int p = 0; p < most; ++p) {
      // Room for one pattern is added first and the reader fills it in place. With 3 inputs, the
      // third pattern makes the vector 9 long and its row starts at 9 - 3 = 6. The row's address
      // is taken after the resize, which may move the data.
      patterns.input.resize(patterns.input.size() + inputs, 0.0f);
      patterns.target.resize(patterns.target.size() + outputs, 0.0f);
      float id = 0.0f;
      if (!PatternRead(input, &patterns.input[patterns.input.size() - inputs], inputs,
                       &patterns.target[patterns.target.size() - outputs], outputs, id)) {
        // The row made for the pattern that didn't come is taken off again, which keeps inputs,
        // targets and identifiers at the same number of patterns.
        patterns.input.resize(patterns.input.size() - inputs);
        patterns.target.resize(patterns.target.size() - outputs);
        break;
      }
      patterns.id.push_back(id);
    }
  });
  if (TextInputReadFailed(input)) throw Error(ErrorKind::kFile, "can't read file " + path);
  if (patterns.count() == 0) throw Error(ErrorKind::kFile, "no patterns in file " + path);
  return patterns;
}

// The text is one line per log entry, an empty line and the closing line. The margin is handed on
// only when it ended the training; any other ending passes 0.
std::string TrainingResult::LogText() const {
  std::string text;
  for (const LogEntry& entry : log) AppendLogLine(text, entry.iteration, entry.error);
  text += '\n';
  AppendClosingLine(text, iteration, error, ending == Ending::kMargin ? stopMargin : 0.0f);
  return text;
}

namespace {

// The layer sizes are compared first: once they equal the network's they are at least 1, and the
// divisions below rely on that.
void CheckPatterns(const Network& net, const Patterns& patterns) {
  if (patterns.inputs != net.inputs() || patterns.outputs != net.outputs()) {
    Refuse("patterns of " + std::to_string(patterns.inputs) + " inputs and " +
           std::to_string(patterns.outputs) + " outputs don't fit a network of " +
           std::to_string(net.inputs()) + " inputs and " + std::to_string(net.outputs()) +
           " outputs");
  }
  const size_t count = patterns.id.size();
  CheckRange("the pattern count", static_cast<long long>(count), 1, kMostPatterns);
  // (Products in 64 bits, which no count of 32-bit sizes passes.)
  if (patterns.input.size() != static_cast<uint64_t>(count) * patterns.inputs ||
      patterns.target.size() != static_cast<uint64_t>(count) * patterns.outputs) {
    Refuse("the patterns' inputs and targets don't match their count");
  }
  const long long badInput = FirstNotFinite(patterns.input);
  // With 3 inputs per pattern, a bad value at flat index 7 is input 7 % 3 = 1 of pattern 7 / 3 =
  // 2, both counted from 0.
  if (badInput >= 0) {
    Refuse("input " + std::to_string(badInput % patterns.inputs) + " of pattern " +
           std::to_string(badInput / patterns.inputs) + " is not a finite number");
  }
  const long long badTarget = FirstNotFinite(patterns.target);
  if (badTarget >= 0) {
    Refuse("target " + std::to_string(badTarget % patterns.outputs) + " of pattern " +
           std::to_string(badTarget / patterns.outputs) + " is not a finite number");
  }
}

void CheckOptions(const Network& net, const TrainingOptions& options) {
  // The upper limit is what earlier training has left over, so that the first iteration's number
  // plus the iterations stays within kMostIterations, as TrainIterations requires.
  CheckRange("iterations", options.iterations, 0, kMostIterations - net.iteration());
  // At least 1, because the loop takes the iteration number modulo this interval.
  CheckRange("the report interval", options.report, 1, kMostIterations);
  CheckRange("threads", options.threads, 0, kMostThreads);
  if (!std::isfinite(options.rate)) Refuse("the learning rate must be a finite number");
  if (!std::isfinite(options.momentum)) Refuse("the momentum must be a finite number");
  // Infinity is allowed, as it still compares in a defined way with the error; NaN would make
  // every comparison false.
  if (std::isnan(options.threshold)) Refuse("the threshold must be a number");
  // Written as a negation so that NaN, for which >= is false, is refused too.
  if (!(options.stopMargin >= 0) || std::isinf(options.stopMargin))
    Refuse("the stop margin must be a finite number, 0 or more");
  // 0 is a valid choice here: the loop then tests its stopping rules on the report interval.
  CheckRange("the check interval", options.check, 0, kMostIterations);
  if (options.update != Update::kBatch && options.update != Update::kPattern)
    Refuse("the update must be Update::kBatch or Update::kPattern");
  if (options.order != Order::kFixed && options.order != Order::kShuffle)
    Refuse("the order must be Order::kFixed or Order::kShuffle");
  if (options.order == Order::kShuffle && options.update != Update::kPattern)
    Refuse("a shuffled order needs per-pattern updates (Update::kPattern)");
}

// The callbacks as the loop's hooks. A callback's exception passes through
// the loop (its threads joined and its copies freed on the way, as by any
// unwinding, also the one that ends a thread) and out of Train, which shows
// the network the iteration in whose callback it was thrown.
class CallbackHooks : public TrainingHooks {
 public:
  CallbackHooks(const ReportCallback& onReport, const IterationCallback& afterIteration,
                TrainingResult& result, TrainingInProgress& training)
      : onReport_(onReport), afterIteration_(afterIteration), result_(result),
        training_(training) {}

  // Nothing to do for a single iteration: the loop adds the overflows up itself, and Train takes
  // the total from its outcome.
  void ExpOverflowed(int, uint64_t) override {}

  Next Updated(int q) override {
    // (What the callbacks see of the network: the iteration just done.)
    training_.updates = q - training_.first + 1;
    return afterIteration_ ? afterIteration_(q) : Next::kGoOn;
  }

  bool Reported(int q, float error, bool scheduled) override {
    if (scheduled) result_.log.push_back({q, error});
    return !onReport_ || onReport_(Progress{q, error, scheduled});
  }

 private:
  const ReportCallback& onReport_;
  const IterationCallback& afterIteration_;
  TrainingResult& result_;
  TrainingInProgress& training_;
};

// The network shown the training's last whole iteration on every way out
// of Train while the arrays are there.
class ShownAtTheEnd {
 public:
  ShownAtTheEnd(const Network& net, TrainingInProgress& training) : net_(net), training_(training) {}
  ~ShownAtTheEnd() { NetworkAccess::Show(net_, training_); }
  ShownAtTheEnd(const ShownAtTheEnd&) = delete;
  ShownAtTheEnd& operator=(const ShownAtTheEnd&) = delete;

 private:
  const Network& net_;
  TrainingInProgress& training_;
};

}  // namespace

TrainingResult Train(Network& net, const Patterns& patterns, const TrainingOptions& options,
                     const ReportCallback& onReport, const IterationCallback& afterIteration) {
  TrainingInProgress training;
  const TrainingClaim claim(net, training);
  CheckPatterns(net, patterns);
  CheckOptions(net, options);
  const int count = patterns.count();
  Arrays arrays(count, net.inputs(), net.hidden(), net.outputs());
  detail::Network& a = arrays.net;
  NetworkAccess::CopyIn(net, a);
  training.arrays = &a;
  for (int p = 0; p < count; ++p) {
    std::memcpy(a.out0[p], &patterns.input[static_cast<size_t>(p) * net.inputs()],
                net.inputs() * sizeof(float));
    std::memcpy(a.target[p], &patterns.target[static_cast<size_t>(p) * net.outputs()],
                net.outputs() * sizeof(float));
    a.PatternID[p] = patterns.id[p];
  }

  TrainingResult result;
  // The log's entries are made room for before the loop (a log of more than
  // a million lines grows as it goes).
  const long long entries = static_cast<long long>(options.iterations) / options.report + 2;
  WithMemory([&] { result.log.reserve(static_cast<size_t>(std::min(entries, 1LL << 20))); });
  CallbackHooks hooks(onReport, afterIteration, result, training);
  TrainingOutcome outcome;
  {
    const ShownAtTheEnd shown(net, training);
    outcome = WithMemory([&] { return TrainIterations(a, options, training.first, hooks); });
    training.updates = outcome.updates;
  }

  result.ending = outcome.ending;
  result.stopMargin = options.stopMargin;
  result.iteration = outcome.q;
  result.error = outcome.error;
  result.updates = outcome.updates;
  result.expOverflows = outcome.expOverflows;
  WithMemory([&] {
    result.outputs.resize(static_cast<size_t>(count) * net.outputs());
    for (int p = 0; p < count; ++p) {
      std::memcpy(&result.outputs[static_cast<size_t>(p) * net.outputs()], a.out2[p],
                  net.outputs() * sizeof(float));
    }
  });
  return result;
}

std::vector<TrainingResult> TrainMany(const std::vector<ManyRun>& runs, int threads) {
  CheckRange("threads", threads, 0, kMostThreads);
  const size_t n = runs.size();
  std::vector<TrainingInProgress> trainings(n);
  std::vector<std::unique_ptr<TrainingClaim>> claims;
  std::vector<detail::ManyRun> work;
  WithMemory([&] {
    claims.reserve(n);
    work.resize(n);
  });
  for (size_t k = 0; k < n; ++k) {
    const ManyRun& run = runs[k];
    if (!run.network) Refuse("run " + std::to_string(k) + " has no network");
    if (!run.patterns) Refuse("run " + std::to_string(k) + " has no patterns");
    Network& net = *run.network;
    claims.push_back(WithMemory([&] { return std::make_unique<TrainingClaim>(net, trainings[k]); }));
    CheckPatterns(net, *run.patterns);
    CheckOptions(net, run.options);
    detail::ManyRun& w = work[k];
    w.nIn = net.inputs();
    w.nHid = net.hidden();
    w.nOut = net.outputs();
    w.nPat = run.patterns->count();
    w.input = run.patterns->input.data();
    w.target = run.patterns->target.data();
    w.ids = run.patterns->id.data();
    WithMemory([&] {
      w.weights = net.weights();
      w.changes = net.changes();
    });
    w.first = net.iteration();
    w.options = run.options;
  }
  std::vector<TrainingResult> results;
  WithMemory([&] {
    detail::TrainManyRuns(work, threads);
    results.resize(n);
    for (size_t k = 0; k < n; ++k) {
      const TrainingOutcome& outcome = work[k].outcome;
      TrainingResult& result = results[k];
      result.ending = outcome.ending;
      result.stopMargin = runs[k].options.stopMargin;
      result.iteration = outcome.q;
      result.error = outcome.error;
      result.updates = outcome.updates;
      result.expOverflows = outcome.expOverflows;
      result.log = std::move(work[k].log);
      result.outputs = std::move(work[k].outputs);
    }
  });
  // Nothing fails from here: the networks take their new states.
  for (size_t k = 0; k < n; ++k) {
    NetworkAccess::SetTrained(*runs[k].network, work[k].weights, work[k].changes,
                              work[k].first + work[k].outcome.updates);
  }
  return results;
}

namespace {

// Predictions of fewer patterns than this go through the reference pass.
constexpr size_t kFastPredictLeast = 64;
// Patterns per block of a prediction's fast forward pass: the copies it
// makes stay of a bounded size.
constexpr size_t kPredictBlock = size_t(1) << 12;

// What the forward pass refuses: inputs that are not whole patterns or not
// finite, weights that are not finite (after an overflow).
void CheckForward(const Network& net, const float* inputs, size_t count) {
  const size_t nIn = net.inputs();
  if (FirstNotFinite(net.weights()) >= 0) {
    Refuse("the weights are not all finite numbers (training overflowed)");
  }
  const long long bad = FirstNotFinite(inputs, count * nIn);
  if (bad >= 0) {
    Refuse("input " + std::to_string(bad % nIn) + " of pattern " + std::to_string(bad / nIn) +
           " is not a finite number");
  }
}

size_t CheckForward(const Network& net, const std::vector<float>& inputs) {
  const size_t nIn = net.inputs();
  if (inputs.size() % nIn != 0) {
    Refuse(std::to_string(inputs.size()) + " inputs are not whole patterns of " +
           std::to_string(nIn));
  }
  CheckForward(net, inputs.data(), inputs.size() / nIn);
  return inputs.size() / nIn;
}

std::vector<float> Kept(size_t count, size_t nKept) {
  if (static_cast<uint64_t>(count) * nKept > std::vector<float>().max_size()) {
    throw Error(ErrorKind::kMemory, "not enough memory for the outputs");
  }
  return WithMemory([&] { return std::vector<float>(count * nKept); });
}

// Patterns `count` from `inputs` on through the reference forward pass, one
// pattern at a time (any count, little memory), into `kept`; `hiddenLayer`
// keeps the hidden units' outputs instead of the output units'.
void ForwardRows(const Network& net, const float* inputs, size_t count, bool hiddenLayer,
                 float* kept) {
  const size_t nIn = net.inputs(), nKept = hiddenLayer ? net.hidden() : net.outputs();
  Arrays arrays(1, net.inputs(), net.hidden(), net.outputs());
  NetworkAccess::CopyIn(net, arrays.net);
  const float* from = hiddenLayer ? arrays.net.out1[0] : arrays.net.out2[0];
  for (size_t p = 0; p < count; ++p) {
    std::memcpy(arrays.net.out0[0], &inputs[p * nIn], nIn * sizeof(float));
    ForwardPass(arrays.net, 0);
    std::memcpy(&kept[p * nKept], from, nKept * sizeof(float));
  }
}

std::vector<float> ForwardEach(const Network& net, const std::vector<float>& inputs,
                               bool hiddenLayer) {
  const size_t count = CheckForward(net, inputs);
  std::vector<float> kept = Kept(count, hiddenLayer ? net.hidden() : net.outputs());
  ForwardRows(net, inputs.data(), count, hiddenLayer, kept.data());
  return kept;
}

// Patterns through the training's fast forward pass (its vector chains, on
// its thread pool), a block at a time. The network's weights are arrays of
// their own (made for one pattern); its per-pattern rows are tables made
// here: the inputs' rows over the caller's inputs (nothing writes a
// network's inputs), the outputs' rows over the caller's outputs, the rest
// over one scratch block each. The arrays' own rows are put back before
// they are freed.
class FastForwardBlocks {
 public:
  FastForwardBlocks(const Network& net, size_t count, int threads)
      : threads_(threads), arrays_(1, net.inputs(), net.hidden(), net.outputs()),
        own_(arrays_.net) {
    NetworkAccess::CopyIn(net, arrays_.net);
    const size_t block = std::min(count, kPredictBlock);
    WithMemory([&] {
      rows_.resize(6 * block);
      hidden_.resize(2 * block * net.hidden());
      outputs_.resize(2 * block * net.outputs());
    });
  }
  ~FastForwardBlocks() {
    detail::Network& a = arrays_.net;
    a.nPatterns = own_.nPatterns;
    a.out0 = own_.out0, a.out1 = own_.out1, a.out2 = own_.out2;
    a.delta1 = own_.delta1, a.delta2 = own_.delta2, a.target = own_.target;
  }
  FastForwardBlocks(const FastForwardBlocks&) = delete;
  FastForwardBlocks& operator=(const FastForwardBlocks&) = delete;

  // n patterns (at most a block) from `inputs` on, their outputs into
  // `kept`. False, with nothing done, for a network the fast form runs as a
  // small one.
  bool Run(const float* inputs, int n, float* kept) {
    detail::Network& a = arrays_.net;
    const size_t nIn = a.nInputNodes, nHid = a.nHiddenNodes, nOut = a.nOutputNodes;
    detail::MATRIX rows = rows_.data();
    a.out0 = rows, a.out1 = rows + n, a.out2 = rows + 2 * n;
    a.delta1 = rows + 3 * n, a.delta2 = rows + 4 * n, a.target = rows + 5 * n;
    for (size_t p = 0; p < static_cast<size_t>(n); ++p) {
      a.out0[p] = const_cast<float*>(inputs + p * nIn);
      a.out1[p] = &hidden_[p * nHid];
      a.delta1[p] = &hidden_[(n + p) * nHid];
      a.out2[p] = kept + p * nOut;
      a.delta2[p] = &outputs_[p * nOut];
      a.target[p] = &outputs_[(n + p) * nOut];
    }
    a.nPatterns = n;
    detail::FastState state;
    detail::FastOptions options;
    options.nThreads = threads_;
    if (!detail::FastBegin(state, a, options)) {
      throw Error(ErrorKind::kMemory, "not enough memory for the forward pass of " +
                                          std::to_string(n) + " patterns");
    }
    const bool fast = !state.small;
    if (fast) detail::FastForward(state);
    detail::FastEnd(state);
    return fast;
  }

 private:
  int threads_;
  Arrays arrays_;
  const detail::Network own_;  // the arrays' own row tables
  std::vector<detail::PFLOAT> rows_;
  std::vector<float> hidden_, outputs_;
};

}  // namespace

namespace {

// A prediction's blocks as pieces of a pool of threads: each thread runs
// whole blocks through the fast pass on its own (one thread each, so that
// the pass's setting-up runs on every thread too), into its own arrays.
struct PredictionWork {
  const Network* net = nullptr;
  const float* inputs = nullptr;
  float* kept = nullptr;
  size_t count = 0;
  std::vector<std::unique_ptr<FastForwardBlocks>> blocks;  // per thread, made at first use
  std::vector<std::exception_ptr> failures;                // per thread
};

void PredictionPiece(void* context, int thread, int piece) {
  PredictionWork& w = *static_cast<PredictionWork*>(context);
  const size_t nIn = w.net->inputs(), nOut = w.net->outputs();
  const size_t p0 = static_cast<size_t>(piece) * kPredictBlock;
  const size_t n = std::min(kPredictBlock, w.count - p0);
  try {
    if (w.failures[thread]) return;
    if (!w.blocks[thread]) w.blocks[thread] = std::make_unique<FastForwardBlocks>(*w.net, w.count, 1);
    if (!w.blocks[thread]->Run(w.inputs + p0 * nIn, static_cast<int>(n), w.kept + p0 * nOut)) {
      ForwardRows(*w.net, w.inputs + p0 * nIn, n, false, w.kept + p0 * nOut);
    }
  } catch (const std::exception&) {  // (Error and bad_alloc; raised once the pool is done)
    w.failures[thread] = std::current_exception();
  }
}

}  // namespace

namespace {

// Predict, the inputs and the thread count checked.
void PredictChecked(const Network& net, const float* inputs, size_t count, float* outputs,
                    int threads) {
  const bool fastForm = count >= kFastPredictLeast &&
                        detail::FastIndexesFit(net.inputs(), net.hidden(), net.outputs());
  if (!fastForm) {
    ForwardRows(net, inputs, count, false, outputs);
    return;
  }
  const int pieces = static_cast<int>((count + kPredictBlock - 1) / kPredictBlock);
  const int wanted = threads > 0 ? threads
                                 : detail::FastThreadsFor(static_cast<int>(count), net.inputs(),
                                                          net.hidden(), net.outputs());
  PredictionWork work;
  work.net = &net;
  work.inputs = inputs;
  work.kept = outputs;
  work.count = count;
  detail::ThreadPool pool;
  detail::ThreadPoolStart(pool, std::max(1, std::min(wanted, pieces)));
  WithMemory([&] {
    work.blocks.resize(pool.nThreads);
    work.failures.resize(pool.nThreads);
  });
  detail::ThreadPoolRun(pool, PredictionPiece, &work, pieces);
  detail::ThreadPoolStop(pool);
  for (const std::exception_ptr& failure : work.failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::vector<float> Predict(const Network& net, const std::vector<float>& inputs, int threads) {
  CheckRange("threads", threads, 0, kMostThreads);
  const size_t count = CheckForward(net, inputs);
  std::vector<float> kept = Kept(count, net.outputs());
  PredictChecked(net, inputs.data(), count, kept.data(), threads);
  return kept;
}

void Predict(const Network& net, const float* inputs, size_t count, float* outputs, int threads) {
  CheckRange("threads", threads, 0, kMostThreads);
  CheckForward(net, inputs, count);
  PredictChecked(net, inputs, count, outputs, threads);
}

std::vector<float> HiddenOutputs(const Network& net, const std::vector<float>& inputs) {
  return ForwardEach(net, inputs, true);
}

std::string ResultsText(const std::vector<float>& outputs, const std::vector<float>& ids,
                        int nOutputs) {
  CheckRange("outputs", nOutputs, 1, kMostOutputs);
  // No identifiers with no outputs is a match, and the text is then empty.
  if (outputs.size() != static_cast<uint64_t>(ids.size()) * nOutputs) {
    Refuse(std::to_string(outputs.size()) + " outputs don't match " + std::to_string(ids.size()) +
           " identifiers of " + std::to_string(nOutputs) + " outputs each");
  }
  return WithMemory([&] {
    std::string text;
    for (size_t p = 0; p < ids.size(); ++p) {
      AppendResultsLine(text, static_cast<int>(p), &outputs[p * nOutputs], nOutputs, ids[p]);
    }
    return text;
  });
}

void WriteTextFile(const std::string& path, const std::string& text) {
  // A false result becomes kFile, while running out of memory during the write becomes kMemory.
  if (!WithMemory([&] { return WriteWholeFile(path, text); })) {
    throw Error(ErrorKind::kFile, "can't write file " + path);
  }
}

struct RunFileReader::Input {
  TextInput text;
};

RunFileReader::RunFileReader(const std::string& path, bool wideCounts)
    : input_(WithMemory([] { return std::unique_ptr<Input>(new Input); })), path_(path),
      wideCounts_(wideCounts) {
  if (!TextInputOpen(path, input_->text)) throw Error(ErrorKind::kFile, "can't open file " + path);
  int nRuns;
  if (!ScanCount(input_->text, wideCounts, nRuns) || TextInputReadFailed(input_->text)) {
    throw Error(ErrorKind::kFile, "can't read run count in " + path);
  }
  count_ = std::max(nRuns, 0);
}

RunFileReader::~RunFileReader() = default;

bool RunFileReader::Next(Run& run) {
  if (read_ >= count_) return false;
  WithMemory([&] {
    RunRecord record;
    if (ScanRunRecord(input_->text, record, nullptr, wideCounts_) < 12 ||
        TextInputReadFailed(input_->text)) {
      throw Error(ErrorKind::kFile,
                  "run record " + std::to_string(read_ + 1) + " in " + path_ + " is incomplete");
    }
    run = {record.szResults, record.szError, record.szPattern, record.szWeights,
           record.szWeightsOut, record.nPatterns, record.nIterations, record.nInputNodes,
           record.nHiddenNodes, record.nOutputNodes, record.eta, record.alpha};
  });
  ++read_;
  return true;
}

std::vector<Run> ReadRunFile(const std::string& path, bool wideCounts) {
  RunFileReader reader(path, wideCounts);
  return WithMemory([&] {
    std::vector<Run> runs;
    for (Run run; reader.Next(run);) runs.push_back(run);
    return runs;
  });
}

struct ErrorLogFile::File {
  detail::ErrorLog log;
};

ErrorLogFile::ErrorLogFile(const std::string& path)
    : file_(WithMemory([] { return std::unique_ptr<File>(new File); })) {
  detail::ErrorLog& log = file_->log;
  WithMemory([&] {
    log.name = path;
    log.line.reserve(64);  // (room for the longest line, made once)
  });
  // Not something another user put in a shared folder to catch the log.
  if (!detail::PlantedInSharedFolder(path)) log.fp = std::fopen(path.c_str(), "w");
  if (!log.fp) throw Error(ErrorKind::kFile, "can't open file " + path);
  // Unbuffered: each line is one write, and after a failed one nothing is
  // left in a buffer for the close to write after the cut.
  std::setvbuf(log.fp, nullptr, _IONBF, 0);
}

ErrorLogFile::~ErrorLogFile() { Abandon(); }

void ErrorLogFile::Report(const LogEntry& entry) {
  detail::ErrorLog& log = file_->log;
  if (!log.fp || !detail::ErrorLogReport(log, entry.iteration, entry.error)) {
    throw Error(ErrorKind::kFile, "can't write file " + log.name);
  }
}

void ErrorLogFile::Close(const TrainingResult& result) {
  detail::ErrorLog& log = file_->log;
  const float margin = result.ending == Ending::kMargin ? result.stopMargin : 0.0f;
  if (!log.fp || !detail::ErrorLogClose(log, result.iteration, result.error, margin)) {
    Abandon();
    throw Error(ErrorKind::kFile, "can't write file " + log.name);
  }
}

void ErrorLogFile::Abandon() { detail::ErrorLogAbandon(file_->log); }

std::string SaveRunWeights(const Network& net, const std::string& path) {
  const std::string text = net.WeightsText();
  std::string rescued;
  if (WithMemory([&] { return WriteWholeFile(path, text, &rescued); })) return "";
  if (rescued.empty()) throw Error(ErrorKind::kFile, "can't write file " + path);
  return rescued;
}

std::string RescueRunWeights(const Network& net, const std::string& weightsOut) {
  const std::string text = net.WeightsText();
  return WithMemory([&] { return detail::WriteRescueFile(weightsOut, text); });
}

std::string SaveInterruptedWeights(const Network& net, const std::string& weightsOut) {
  const std::string text = net.WeightsText();
  return WithMemory([&] {
    const std::string name = detail::InterruptedWeightsName(weightsOut);
    std::string rescued;
    return WriteWholeFile(name, text, &rescued, weightsOut) ? name : rescued;
  });
}

// Meant to be called before a run writes anything. Only the five names are filled in, and an empty
// answer means that no output names an input; otherwise the error is worded like a failed write.
void CheckOutputsAreNotInputs(const Run& run, const std::string& runFile) {
  RunRecord record;
  record.szResults = run.results;
  record.szError = run.errorLog;
  record.szPattern = run.patterns;
  record.szWeights = run.weights;
  record.szWeightsOut = run.weightsOut;
  const std::string output = WithMemory([&] { return OutputThatIsInput(record, runFile); });
  if (!output.empty()) throw Error(ErrorKind::kFile, "can't write file " + output);
}

const char* Version() { return BPNET_VERSION; }

}  // namespace bpnet
