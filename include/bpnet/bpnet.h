// bpnet as a library: three-layer feed-forward networks of logistic units,
// trained by batch back-propagation with momentum, with exactly the bits of
// the bpnet program (the same weights, error log and results for the same
// weights, patterns and settings, on every machine and thread count).
//
// Nothing here ends the process, reads the keyboard or writes the console:
// failures are thrown as bpnet::Error, and training reports through the
// callbacks it is given.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bpnet {

// What kind of failure an Error is.
enum class ErrorKind {
  kArgument,  // a size, a value or a setting out of range, or that doesn't fit the network
  kFile,      // a file that can't be read or written
  kMemory,    // memory that can't be had
  kTraining,  // a change to a network that is training (or a second training of it)
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// The sizes a network and a set of patterns may have: 32-bit counts, as
// memory allows (a classic run file's counts are 16-bit; bpnet's
// --wide-counts reads them as these); an input or hidden layer needs one
// more column for its bias weights.
constexpr int kMostUnits = 2147483646;     // inputs and hidden units
constexpr int kMostOutputs = 2147483647;
constexpr int kMostPatterns = 2147483647;
constexpr int kMostIterations = 2147483647;  // iterations of one network, all calls together
constexpr int kMostThreads = 1024;

class TrainingInProgress;

// A network's layer sizes, its weights and what training carries from one
// iteration to the next.
//
// While a network trains (Train), its callbacks may read it: weights(),
// changes() and iteration() are those of the iteration just done, and
// Save, WeightsText, Predict, HiddenOutputs and copies work on that state.
// Whatever would change it is refused with an Error of ErrorKind::kTraining:
// SetWeights, SetState, assigning to it or moving it away, and a second training
// (from a callback or from another thread; one training at a time, the
// others refused, not queued). Other threads must not use a network at all
// while it trains (its arrays change under them), nor may a callback
// destroy it.
class Network {
 public:
  // All weights 0.
  Network(int inputs, int hidden, int outputs);
  // The weights in the weights file's order: for each hidden unit its
  // weights from the inputs, then its bias; then for each output unit its
  // weights from the hidden units, then its bias. WeightCount() of them,
  // every one finite.
  Network(int inputs, int hidden, int outputs, std::vector<float> weights);

  // A copy is a network of its own (not training): the sizes, weights,
  // changes and iteration count, so that it trains on exactly as the
  // original would. Assigning to a network that is training, and moving
  // from one, are refused (ErrorKind::kTraining).
  Network(const Network& other);
  Network(Network&& other);
  Network& operator=(const Network& other);
  Network& operator=(Network&& other);
  ~Network() = default;

  // Reads a weights file as bpnet does: numbers missing at the end, or after
  // a token no number begins with, are 0. Infinities and NaN in the file are
  // refused (ErrorKind::kArgument), as bpnet refuses to train with them.
  static Network Load(const std::string& path, int inputs, int hidden, int outputs);
  // Writes the weights file, byte for byte as bpnet writes it (a temporary
  // renamed over the old file, so a failure leaves the old file whole).
  // Weights that are not finite (after an overflow) are refused.
  void Save(const std::string& path) const;
  // The weights file's text.
  std::string WeightsText() const;

  int inputs() const { return inputs_; }
  int hidden() const { return hidden_; }
  int outputs() const { return outputs_; }
  static size_t WeightCount(int inputs, int hidden, int outputs);
  size_t WeightCount() const { return weights_.size(); }

  const std::vector<float>& weights() const;
  // New weights, as above; like loading a file, this starts a new training:
  // the changes are cleared and iteration() is 0.
  void SetWeights(std::vector<float> weights);

  // Each weight's last change, in the weights' order: the momentum term of
  // the next update. 0 after loading or setting the weights.
  const std::vector<float>& changes() const;
  // Weight updates applied since the weights were loaded or set. A training
  // call numbers its iterations from here, so training continued by another
  // call goes on exactly as one longer training would.
  int iteration() const;
  // Weights, changes and iteration count at once, as a checkpoint holds
  // them: training from here goes on exactly as the network whose state
  // they were would have gone on. Each vector has WeightCount() finite
  // values; iteration is 0 to kMostIterations.
  void SetState(std::vector<float> weights, std::vector<float> changes, int iteration);

 private:
  friend class NetworkAccess;
  // Brings weights_, changes_ and iteration_ up to the iteration just done
  // while the network trains (from the training's own arrays, when a
  // callback looks).
  void Current() const;
  // A change of the network: refused while it trains.
  void Changing(const char* what) const;

  int inputs_, hidden_, outputs_;
  std::vector<float> weights_, changes_;
  int iteration_ = 0;
  // The training in progress, or null. Set by one training at a time.
  std::atomic<TrainingInProgress*> training_{nullptr};
};

// Patterns to train or test on: per pattern its inputs, its targets and an
// identifier (carried through to the results only).
struct Patterns {
  int inputs = 0, outputs = 0;
  std::vector<float> input;   // count() x inputs, pattern by pattern
  std::vector<float> target;  // count() x outputs
  std::vector<float> id;      // count()
  int count() const { return static_cast<int>(id.size()); }
};

// Reads a pattern file as bpnet reads it (CR bytes dropped, a Ctrl-Z ends
// the file, numbers as bpnet's reader takes them): at most `most` patterns;
// reading stops at the first pattern whose inputs are not all there, and a
// pattern whose targets or identifier are missing counts, with 0 for them.
// The count may be lower than `most`; a file without any pattern is an Error.
Patterns ReadPatterns(const std::string& path, int inputs, int outputs, int most = kMostPatterns);

// How the weights are changed in an iteration.
enum class Update {
  kBatch,    // once, from the error terms of all patterns together (the classic rule)
  kPattern,  // after every pattern, from that pattern's error terms alone
};

// The order in which per-pattern updates present the patterns.
enum class Order {
  kFixed,    // the patterns' own order, every iteration
  kShuffle,  // each iteration its own order, drawn from shuffleSeed and the iteration's number
};

// The settings of one training: bpnet's run file gives the iterations, the
// learning rate and the momentum; -e, -d and BPNET_THREADS the rest, and the
// double-dash options the rules after `threads` (their defaults are the
// classic rules).
struct TrainingOptions {
  int iterations = 0;        // iterations to run at most, 0 to kMostIterations
  float rate = 0.15f;        // learning rate
  float momentum = 0.075f;   // times each weight's last change, added to its change
  float threshold = 0.04f;   // training stops once a measured error is below it
  int report = 100;          // the error is measured and logged every `report` iterations
  int threads = 0;           // 0: chosen from the CPUs and the size of the work

  // > 0: training also stops once every output of every pattern is less
  // than stopMargin from its target (--stop-margin); 0: no such rule.
  float stopMargin = 0.0f;
  // The stopping rules are tested every `check` iterations (--check); 0:
  // every `report` iterations, at the report steps.
  int check = 0;
  Update update = Update::kBatch;  // --update
  Order order = Order::kFixed;     // --order, for per-pattern updates
  uint32_t shuffleSeed = 0;        // --order=shuffle:SEED
};

// How a training ended.
enum class Ending {
  kLimit,      // it ran all its iterations
  kThreshold,  // a measured error was below the threshold
  kStopped,    // a callback stopped it
  kOverflow,   // a weight or the error was no longer a finite number
  kMargin,     // every output was within the stop margin of its target
};

// One report step: the iteration, the error measured in it (of the outputs
// its forward pass computed, before its update), and whether it is an
// interval's report (an error log line).
struct Progress {
  int iteration;
  float error;
  bool logged;
};

// An error log line.
struct LogEntry {
  int iteration;
  float error;
};

struct TrainingResult {
  Ending ending = Ending::kLimit;
  float stopMargin = 0.0f;  // the options' stop margin (the closing line names it when it ended)
  // The iteration at which the loop ended (the error log's closing line):
  // the one in which it stopped, or the end of its iterations.
  int iteration = 0;
  float error = 0;  // the final error, of `outputs`
  int updates = 0;  // weight updates this call applied
  // Times the exponential of a unit's output met its overflow limit (an
  // argument of 709.78 or more, answered with the largest double): bpnet
  // writes an "exp: OVERFLOW error" line for each.
  uint64_t expOverflows = 0;
  std::vector<LogEntry> log;
  // count x outputs: the outputs of the last forward pass (computed before
  // the last update), as the results file lists them.
  std::vector<float> outputs;

  // The error log file's text: a line per entry, an empty line, the closing
  // line (with "  margin M" behind it when the margin rule ended the training).
  std::string LogText() const;
};

// Called at every report step; return false to stop the training there
// (the update of that iteration is kept).
using ReportCallback = std::function<bool(const Progress&)>;

// What an IterationCallback wants next (bpnet's keys: E asks for a report,
// Escape stops).
enum class Next {
  kGoOn,
  kReport,  // a report step in this iteration, due or not (not logged unless due)
  kStop,    // stop now, before this iteration's report step
};
// Called after every iteration's update, before its report step. Called
// once per iteration: keep it cheap.
using IterationCallback = std::function<Next(int iteration)>;

// Trains the network on the patterns (their sizes must match it): each
// iteration every pattern forward, then every weight changed once (or, with
// Update::kPattern, every weight changed after each pattern); every `report`
// iterations (by the network's own iteration count) the error is measured
// and logged, and every `check` iterations it is tested against the
// threshold and the outputs against the stop margin. With a shuffled order
// the order of an iteration depends on the seed and the iteration's number
// only, so continued training also goes on as one longer training would. The network keeps the
// weights and changes of the last iteration run, also when a callback
// throws (the exception is passed on once the training has stopped) or
// stops it. After an overflow the weights are left as that iteration made
// them: Save and Predict refuse them.
TrainingResult Train(Network& net, const Patterns& patterns, const TrainingOptions& options,
                     const ReportCallback& onReport = nullptr,
                     const IterationCallback& afterIteration = nullptr);

// One training of many: a network, its patterns and its settings.
struct ManyRun {
  Network* network = nullptr;
  const Patterns* patterns = nullptr;  // may be shared by many runs
  TrainingOptions options;
};

// Trains each run's network as Train(*run.network, *run.patterns,
// run.options) would, with the same bits: the same weights, changes, log,
// final error, ending and outputs; result k is run k's. Small networks of the
// same sizes and pattern count train side by side, one per vector lane of a
// pack (as many as the CPU's vectors hold); a run
// that ends (its threshold, margin or iterations) leaves its lane to the next
// run of that shape, the others go on. Other runs (per-pattern updates, no
// iterations, larger networks) train one after the other. With threads
// above 1 (0: the CPUs the process may use) the packs of one shape train on
// that many threads at most, a pack each while there are a pack's runs for
// each (the bits never depend on it); options.threads is not used. Every
// run is checked before any trains, as Train checks it (a network given
// twice is refused, ErrorKind::kTraining); on an Error, or a memory
// failure, no network is changed.
std::vector<TrainingResult> TrainMany(const std::vector<ManyRun>& runs, int threads = 1);

// The network's outputs for each pattern's inputs (count x inputs values,
// pattern by pattern), count x outputs values; no weight changes. They are
// those of a training's forward pass, bit for bit, and made as fast: by the
// same vector chains on `threads` threads (0: chosen from the CPUs and the
// size of the work, as a training chooses; the bits never depend on it).
std::vector<float> Predict(const Network& net, const std::vector<float>& inputs, int threads = 0);
// The same for `count` patterns at `inputs` (count x inputs values) into
// `outputs` (room for count x outputs values), with no copy of either: for
// patterns and outputs in arrays of the caller's own. Bad inputs are refused
// before anything is written; after a memory failure `outputs` may hold
// some of the outputs.
void Predict(const Network& net, const float* inputs, size_t count, float* outputs,
             int threads = 0);
// The hidden units' outputs of the same forward pass, count x hidden values
// (what the output units see).
std::vector<float> HiddenOutputs(const Network& net, const std::vector<float>& inputs);

// The results file's text: per pattern its number, its outputs and its
// identifier rounded to a whole number.
std::string ResultsText(const std::vector<float>& outputs, const std::vector<float>& ids,
                        int nOutputs);
// Writes text as a whole file, as bpnet writes its results.
void WriteTextFile(const std::string& path, const std::string& text);

// One run of a run file: five file names, the counts (16-bit, as bpnet
// reads them, or 32-bit as with its --wide-counts) and the learning rate and
// momentum.
struct Run {
  std::string results, errorLog, patterns, weights, weightsOut;
  int patternCount = 0, iterations = 0, inputs = 0, hidden = 0, outputs = 0;
  float rate = 0, momentum = 0;
};
// Reads a run file's count and records as bpnet does; a count of 0 or less
// is no run. A count that can't be read, or a record of fewer than twelve
// fields, is an Error. wideCounts: the counts keep all 32 bits.
std::vector<Run> ReadRunFile(const std::string& path, bool wideCounts = false);
// A run file read as bpnet reads it while it makes the runs: the count at
// once, then each record when the run before it is made (so a bad record
// comes after the runs before it have their files).
class RunFileReader {
 public:
  // Errors (ErrorKind::kFile): "can't open file PATH", "can't read run count in PATH".
  explicit RunFileReader(const std::string& path, bool wideCounts = false);
  ~RunFileReader();
  RunFileReader(const RunFileReader&) = delete;
  RunFileReader& operator=(const RunFileReader&) = delete;
  // The runs of the file: its count, or 0 when that is 0 or less.
  int count() const { return count_; }
  // The next run's record into `run`; false after the last. A record of
  // fewer than twelve fields is an Error (ErrorKind::kFile) "run record N
  // in PATH is incomplete".
  bool Next(Run& run);

 private:
  struct Input;
  std::unique_ptr<Input> input_;
  std::string path_;
  bool wideCounts_;
  int count_ = 0, read_ = 0;
};

// A run's error log, written as bpnet writes it: opened (emptied) at once,
// each line reaching the file as it is reported (one write, unbuffered), so
// that the file can be followed and a run that ends early (a signal, an
// overflow) keeps every line it reported; a line that does not fit (a full
// disk) is taken out whole. Errors (ErrorKind::kFile): "can't open file
// PATH" at the open, "can't write file PATH" for a line or the close.
class ErrorLogFile {
 public:
  explicit ErrorLogFile(const std::string& path);
  // Closes the log as it is (no closing line: the run did not end).
  ~ErrorLogFile();
  ErrorLogFile(const ErrorLogFile&) = delete;
  ErrorLogFile& operator=(const ErrorLogFile&) = delete;
  void Report(const LogEntry& entry);
  // The empty line and the closing line of the training, then the close.
  void Close(const TrainingResult& result);
  void Abandon();  // closes the log as it is

 private:
  struct File;
  std::unique_ptr<File> file_;
};

// A run's final weights, saved as bpnet saves them: the weights file (as
// Network::Save), or when it can't be written, a new rescue file in its
// stead (NAME.rescued beside it, or -1 ... -99 after that name, or in the
// current folder, or in the folder for temporary files); returns "" when
// the weights file was written, else the rescue file's name. Neither:
// an Error (ErrorKind::kFile) "can't write file PATH".
std::string SaveRunWeights(const Network& net, const std::string& path);
// The weights of a run that fails before its final weights are saved (its
// error log can't be written), as bpnet keeps them: in a rescue file for
// the final weights file `weightsOut`. Its name, or "" when none could be made.
std::string RescueRunWeights(const Network& net, const std::string& weightsOut);
// The weights of a run ended by a signal, as bpnet keeps them: in
// WEIGHTSOUT.interrupted beside the final weights file (or a rescue file for
// that name, never more readable than the final weights). Its name, or ""
// when none could be made.
std::string SaveInterruptedWeights(const Network& net, const std::string& weightsOut);
// Refuses a run, as bpnet does before it writes anything of it, whose error
// log, final weights or results (or WEIGHTSOUT.interrupted, where bpnet saves
// the weights when a signal ends the training) is its pattern file, its
// initial weights or the run file `runFile`, by name or as the same file:
// an Error (ErrorKind::kFile) "can't write file NAME". The final weights may
// replace the initial weights.
void CheckOutputsAreNotInputs(const Run& run, const std::string& runFile);

// The library's version, as bpnet --version prints it.
const char* Version();

}  // namespace bpnet
