#include "cli/lanes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <unordered_map>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "cli/fail.h"
#include "cli/make_run.h"
#include "cli/run_files.h"
#include "cli/training_loop.h"
#include "io/network_files.h"
#include "io/run_file.h"
#include "lib/many.h"
#include "net/arrays.h"
#include "sys/console.h"

namespace bpnet::detail {

namespace {

namespace fs = std::filesystem;

// At most this many runs, or this many bytes of their arrays, are held
// before they train and write their files.
constexpr size_t kMostHeld = 4096;
constexpr double kMostHeldBytes = 64.0 * 1024 * 1024;

// A held run.
struct Held {
  enum class State {
    kLoaded,   // its arrays hold its weights and patterns: it trains in the next round
    kWaiting,  // its inputs are held runs' final weights, not trained yet
    kTrained,  // trained: its outcome, log and arrays wait for its turn to be written
    kAlone,    // runs alone at its turn (its inputs did not load without a word)
  };
  RunRecord record;
  State state = State::kLoaded;
  Network net;
  // The held runs whose final weights are this run's weights or patterns
  // file (-1: the file itself).
  int weightsFrom = -1, patternsFrom = -1;
  // Whether its weights and pattern files are regular files (only those are
  // read here).
  bool weightsRegular = false, patternsRegular = false;
  // What its load found of its outputs (OutputThatIsInput's order).
  FileId outputIds[4];
  ManyRun many;      // what trains in the lanes
  std::string weightsText;  // the final weights' text, once trained to an end that saves them
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { NetworkFree(net); }
};

bool SavesWeights(bpnet::Ending ending) {
  return ending == bpnet::Ending::kLimit || ending == bpnet::Ending::kThreshold ||
         ending == bpnet::Ending::kMargin;
}

class LanesDriver {
 public:
  LanesDriver(const std::string& runFileName, bool wideCounts, bool syncResults,
              bpnet::TrainingOptions& parameters)
      : runFileName_(runFileName),
        wideCounts_(wideCounts),
        syncResults_(syncResults),
        parameters_(parameters) {}

  // Takes the run file's next run: held, or (after the held ones are
  // written) run alone.
  void Take(const RunRecord& run);
  // Trains what is held and writes every held run's files in order.
  void Flush();

 private:
  // A file's name as one key for every name of it (its folder, as the
  // system knows it, and its own name), or empty where that can't be told:
  // a symbolic link, a file of many names, a folder that isn't there.
  // `regular`: whether it names a regular file. `seen`: what was just found
  // of the name, where that is known.
  std::string FileKey(const std::string& name, bool* regular = nullptr,
                      const FileId* seen = nullptr);
  // The run's options (the record's iterations, rate and momentum); whether
  // the lanes take such a run.
  bool OptionsTake(const RunRecord& run, bpnet::TrainingOptions& options) const;
  // The run's arrays, as MakeRun makes them; false where they can't be had.
  bool Allocate(Network& net, const RunRecord& run) const;
  // Reads the held run's inputs: from the files, or from the held runs' weights
  // texts it names; false when they don't load without a word.
  bool Load(Held& held);
  // Trains the held runs that are loaded, round after round.
  void Train();
  // A trained run's console text and files, as its training alone writes
  // them unwatched (stopSignal: the signal that stopped it, or 0).
  void Write(Held& held, int stopSignal);
  void Release() {
    held_.clear();
    writers_.clear();
    folders_.clear();
    heldBytes_ = 0;
  }

  const std::string& runFileName_;
  const bool wideCounts_, syncResults_;
  bpnet::TrainingOptions& parameters_;
  std::vector<std::unique_ptr<Held>> held_;
  // Each output file of the held runs, by key: the last held run that writes
  // it, and whether as its final weights.
  struct Writer {
    int held;
    bool weights;
  };
  std::unordered_map<std::string, Writer> writers_;
  std::unordered_map<std::string, std::string> folders_;  // each folder's key, by its name
  double heldBytes_ = 0;
};

std::string LanesDriver::FileKey(const std::string& name, bool* regular, const FileId* seen) {
  if (regular) *regular = false;
  const fs::path path(name);
  std::string folderName = path.parent_path().string();
  if (folderName.empty()) folderName = ".";
#ifdef _WIN32
  (void)seen;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && fs::exists(status)) {
    if (fs::is_symlink(status)) return std::string();
    if (fs::is_regular_file(status)) {
      if (fs::hard_link_count(path, error) != 1 || error) return std::string();
      if (regular) *regular = true;
    }
  }
#else
  struct stat info;
  // (Nothing there, as was just found: no link, no file of many names.)
  if (!(seen && seen->absent) && lstat(name.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return std::string();
    if (S_ISREG(info.st_mode)) {
      if (info.st_nlink != 1) return std::string();
      if (regular) *regular = true;
    }
  }
#endif
  auto found = folders_.find(folderName);
  if (found == folders_.end()) {
    std::string folder;
#ifdef _WIN32
    std::error_code folderError;
    const fs::path canonical = fs::canonical(fs::path(folderName), folderError);
    if (!folderError) folder = canonical.string();
    // Names that differ in case name one file.
    for (char& c : folder)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#else
    struct stat folderInfo;
    if (stat(folderName.c_str(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode))
      folder = std::to_string(folderInfo.st_dev) + ':' + std::to_string(folderInfo.st_ino);
#endif
    found = folders_.emplace(folderName, folder).first;
  }
  if (found->second.empty()) return std::string();
  std::string file = path.filename().string();
#ifdef _WIN32
  for (char& c : file)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
  return found->second + '/' + file;
}

bool LanesDriver::OptionsTake(const RunRecord& run, bpnet::TrainingOptions& options) const {
  options = parameters_;
  options.iterations = run.nIterations;
  options.rate = run.eta;
  options.momentum = run.alpha;
  if (run.nPatterns <= 0 || run.nInputNodes <= 0 || run.nHiddenNodes <= 0 ||
      run.nOutputNodes <= 0)
    return false;
  return ManyRunInLane(run.nPatterns, run.nInputNodes, run.nHiddenNodes, run.nOutputNodes,
                       options);
}

bool LanesDriver::Allocate(Network& net, const RunRecord& run) const {
  if (!wideCounts_ &&
      !NetworkFits(static_cast<Count>(run.nPatterns), static_cast<Count>(run.nInputNodes),
                   static_cast<Count>(run.nHiddenNodes), static_cast<Count>(run.nOutputNodes)))
    return false;
  return NetworkTryAllocate(net, run.nPatterns, run.nInputNodes, run.nHiddenNodes,
                            run.nOutputNodes);
}

bool LanesDriver::Load(Held& h) {
  const RunRecord& run = h.record;
  if (!Allocate(h.net, run)) return false;
  Network& net = h.net;
  // Only regular files are read here: anything else (a pipe, a device) is
  // read once, by the run alone.
  if (h.weightsFrom >= 0) {
    TextInput text = TextInputFromString(held_[h.weightsFrom]->weightsText);
    WeightsRead(net, text);
  } else if (!h.weightsRegular || !WeightsReadFile(net, run.szWeights)) {
    return false;
  }
  if (h.patternsFrom >= 0) {
    TextInput text = TextInputFromString(held_[h.patternsFrom]->weightsText);
    if (PatternsRead(net, text) != net.nPatterns) return false;
  } else if (!h.patternsRegular || PatternsReadFile(net, run.szPattern) != net.nPatterns) {
    return false;
  }
  if (!OutputThatIsInput(run, runFileName_, h.outputIds).empty()) return false;

  ManyRun& m = h.many;
  m.nIn = net.nInputNodes;
  m.nHid = net.nHiddenNodes;
  m.nOut = net.nOutputNodes;
  m.nPat = net.nPatterns;
  OptionsTake(run, m.options);
  m.first = 0;
  m.weights.clear();
  for (int k = 0; k < net.nHiddenNodes; ++k)
    m.weights.insert(m.weights.end(), net.w1[k], net.w1[k] + net.nInputNodes + 1);
  for (int j = 0; j < net.nOutputNodes; ++j)
    m.weights.insert(m.weights.end(), net.w2[j], net.w2[j] + net.nHiddenNodes + 1);
  m.changes.assign(m.weights.size(), 0.0f);
  return true;
}

void LanesDriver::Take(const RunRecord& run) {
  bpnet::TrainingOptions options;
  if (!OptionsTake(run, options)) {
    Flush();
    MakeRun(run, runFileName_, wideCounts_, syncResults_, false, parameters_);
    return;
  }
  // Its inputs as the held runs leave them: a held run's final weights are
  // taken from its text, any other file a held run writes is read once
  // that run has written it.
  auto h = std::make_unique<Held>();
  h->record = run;
  for (int pass = 0; pass < 2; ++pass) {
    const std::string weightsKey = FileKey(run.szWeights, &h->weightsRegular),
                      patternsKey = FileKey(run.szPattern, &h->patternsRegular);
    bool wait = weightsKey.empty() || patternsKey.empty();
    h->weightsFrom = h->patternsFrom = -1;
    if (!wait) {
      auto w = writers_.find(weightsKey), p = writers_.find(patternsKey);
      if (w != writers_.end()) {
        if (w->second.weights && held_[w->second.held]->state != Held::State::kAlone)
          h->weightsFrom = w->second.held;
        else
          wait = true;
      }
      if (p != writers_.end()) {
        if (p->second.weights && held_[p->second.held]->state != Held::State::kAlone)
          h->patternsFrom = p->second.held;
        else
          wait = true;
      }
    }
    if (!wait) break;
    Flush();
    if (pass == 1) {
      // Names that can't be told apart from others: the run alone.
      MakeRun(run, runFileName_, wideCounts_, syncResults_, false, parameters_);
      return;
    }
  }
  bool loaded = false;  // (what its load found of its outputs is still so)
  if (h->weightsFrom >= 0 || h->patternsFrom >= 0) {
    h->state = Held::State::kWaiting;
  } else if (!(loaded = Load(*h))) {
    // Its message, or its failure, comes at its turn, after the runs before it.
    h.reset();
    Flush();
    MakeRun(run, runFileName_, wideCounts_, syncResults_, false, parameters_);
    return;
  }
  const int index = static_cast<int>(held_.size());
  bool flushNow = false;
  // (The weights a signal saves are no one's input: the program ends there.)
  const std::string outputs[] = {run.szResults, run.szError, run.szWeightsOut};
  const FileId* seen[] = {&h->outputIds[2], &h->outputIds[0], &h->outputIds[1]};
  for (const std::string& name : outputs) {
    const std::string key = FileKey(name, nullptr, loaded ? seen[&name - outputs] : nullptr);
    if (key.empty()) flushNow = true;  // no later run can be told apart from it
    else writers_[key] = Writer{index, &name == &outputs[2]};
  }
  heldBytes_ += NetworkBytes(run.nPatterns, run.nInputNodes, run.nHiddenNodes, run.nOutputNodes);
  held_.push_back(std::move(h));
  if (flushNow || held_.size() >= kMostHeld || heldBytes_ >= kMostHeldBytes) Flush();
}

void LanesDriver::Train() {
  // Rounds: the runs loaded train together; then the runs waiting for their
  // final weights load, and train in the next round.
  for (;;) {
    std::vector<Held*> round;
    for (auto& h : held_)
      if (h->state == Held::State::kLoaded) round.push_back(h.get());
    if (round.empty()) return;
    // The lanes read the patterns pattern by pattern, from arrays of their own.
    std::vector<ManyRun> runs(round.size());
    std::vector<std::vector<float>> inputs(round.size()), targets(round.size()),
        ids(round.size());
    for (size_t k = 0; k < round.size(); ++k) {
      const Network& net = round[k]->net;
      runs[k] = std::move(round[k]->many);
      for (int p = 0; p < net.nPatterns; ++p) {
        inputs[k].insert(inputs[k].end(), net.out0[p], net.out0[p] + net.nInputNodes);
        targets[k].insert(targets[k].end(), net.target[p], net.target[p] + net.nOutputNodes);
      }
      ids[k].assign(net.PatternID, net.PatternID + net.nPatterns);
      runs[k].input = inputs[k].data();
      runs[k].target = targets[k].data();
      runs[k].ids = ids[k].data();
    }
    // Memory that can't be had here is no failure of the runs: they run
    // alone instead, as without lanes.
    const std::new_handler handler = std::set_new_handler(nullptr);
    bool trained = true;
    ConsoleStopsDeferred(true);
    try {
      TrainManyRuns(runs, parameters_.threads, [] { return ConsoleStopSignal() != 0; });
    } catch (const std::bad_alloc&) {
      trained = false;
    }
    ConsoleStopsDeferred(false);
    std::set_new_handler(handler);
    for (size_t k = 0; k < round.size(); ++k) {
      Held& h = *round[k];
      if (!trained) {
        h.state = Held::State::kAlone;
        continue;
      }
      h.many = std::move(runs[k]);
      Network& net = h.net;
      WeightRowsFromFlat(net, h.many.weights.data(), h.many.changes.data());
      if (h.many.outputs.size() == static_cast<size_t>(net.nPatterns) * net.nOutputNodes) {
        for (int p = 0; p < net.nPatterns; ++p)
          std::memcpy(net.out2[p], &h.many.outputs[static_cast<size_t>(p) * net.nOutputNodes],
                      net.nOutputNodes * sizeof(float));
      }
      h.state = Held::State::kTrained;
      if (SavesWeights(h.many.outcome.ending)) h.weightsText = WeightsText(net);
    }
    if (ConsoleStopSignal() != 0) return;
    // The runs waiting for final weights that are known now.
    for (auto& h : held_) {
      if (h->state != Held::State::kWaiting) continue;
      bool ready = true, alone = false;
      for (const int from : {h->weightsFrom, h->patternsFrom}) {
        if (from < 0) continue;
        const Held& source = *held_[from];
        if (source.state == Held::State::kWaiting || source.state == Held::State::kLoaded)
          ready = false;
        else if (source.state == Held::State::kAlone || source.weightsText.empty())
          alone = true;  // (its weights are not saved: the program ends at its turn)
      }
      if (alone) h->state = Held::State::kAlone;
      else if (ready) h->state = Load(*h) ? Held::State::kLoaded : Held::State::kAlone;
    }
  }
}

void LanesDriver::Write(Held& h, int stopSignal) {
  const RunRecord& run = h.record;
  bpnet::TrainingOptions options = h.many.options;
  parameters_.iterations = options.iterations;
  parameters_.rate = options.rate;
  parameters_.momentum = options.momentum;
  ErrorLog log;
  ErrorLogOpen(log, run.szError);
  std::fputs(run.nIterations > 1 ? "Training...\n" : "Testing\n", stderr);
  ExpOverflowLines(h.many.outcome.expOverflows);
  // The report lines in writes of the size an unwatched run makes.
  bool logFailed = false;
  std::string lines;
  lines.reserve(kLogHeldBytes + 64);
  for (const bpnet::LogEntry& entry : h.many.log) {
    AppendLogLine(lines, entry.iteration, entry.error);
    if (lines.size() >= kLogHeldBytes) {
      logFailed = !ErrorLogWrite(log, lines);
      lines.clear();
      if (logFailed) break;
    }
  }
  if (!logFailed && !lines.empty()) logFailed = !ErrorLogWrite(log, lines);
  TrainingEnd(h.net, parameters_, log, run.szWeightsOut, h.many.outcome, logFailed, stopSignal);
  WeightsSave(h.net, run.szWeightsOut);
  ResultsWrite(h.net, run.szResults, syncResults_);
}

void LanesDriver::Flush() {
  if (held_.empty()) return;
  Train();
  for (auto& h : held_) {
    const int stopSignal = ConsoleStopSignal();
    const bool trained = h->state == Held::State::kTrained;
    if (stopSignal != 0 && (!trained || (h->many.outcome.ending == bpnet::Ending::kStopped &&
                                         h->many.outcome.updates == 0))) {
      // A run not begun when the signal came: the program ends as a
      // signal between runs ends it.
      std::exit(128 + stopSignal);
    }
    if (trained) {
      Write(*h, h->many.outcome.ending == bpnet::Ending::kStopped ? stopSignal : 0);
    } else {
      NetworkFree(h->net);
      MakeRun(h->record, runFileName_, wideCounts_, syncResults_, false, parameters_);
    }
    NetworkFree(h->net);
  }
  Release();
  // A signal kept after the last iteration the lanes ran, when every run had
  // ended: the program ends with it once their files are written, as a
  // signal between runs ends it.
  if (const int kept = ConsoleStopSignal()) std::exit(128 + kept);
}

}  // namespace

void RunsInLanes(TextInput& runFile, int nRuns, const std::string& runFileName, bool wideCounts,
                 bool syncResults, bpnet::TrainingOptions& parameters) {
  LanesDriver driver(runFileName, wideCounts, syncResults, parameters);
  RunRecord run;
  for (int r = 0; r < nRuns; ++r) {
    if (ScanRunRecord(runFile, run, nullptr, wideCounts) < 12 || TextInputReadFailed(runFile)) {
      driver.Flush();
      Fail("%s: run record %d in %s is incomplete\n", progname, r + 1, runFileName.c_str());
    }
    driver.Take(run);
  }
  driver.Flush();
}

}  // namespace bpnet::detail
