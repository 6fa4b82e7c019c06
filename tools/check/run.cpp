// The checks of one run of a run file: its fields and counts, its weights
// and pattern files as the run reads them, and its outputs against the
// files that it and the earlier runs read and write.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "check/check.h"
#include "net/arrays.h"
#include "io/network_files.h"
#include "sys/save_file.h"

namespace bpnet::check {

namespace {

// A pattern file as runs of one network and count read it: its findings
// and the patterns read.
struct PatternsSeen {
  bool known = false;
  std::vector<std::string> told;
  int64_t patterns = -1;
};

PatternsSeen& PatternsSeenOf(const std::string& name, const RunRecord& record) {
  static std::map<std::tuple<std::string, int, int, int>, PatternsSeen> seen;
  return seen[{name, record.nInputNodes, record.nOutputNodes, record.nPatterns}];
}

std::string PatternLayout(const RunRecord& record) {
  const int nIn = record.nInputNodes, nOut = record.nOutputNodes;
  return std::to_string(static_cast<int64_t>(nIn) + nOut + 1) + " numbers (" +
         Plural(nIn, "input", "inputs") + ", " + Plural(nOut, "target", "targets") +
         " and an identifier)";
}

// What bpnet says of a pattern file that holds fewer patterns than asked for.
std::string FewerPatterns(int64_t read, const RunRecord& record) {
  if (read == 0) {
    return "bpnet stops at this run with \"bpnet: no patterns in file " + record.szPattern + "\"";
  }
  return "bpnet says \"bpnet:  " + std::to_string(read) + " out of " +
         std::to_string(record.nPatterns) + " patterns read\" and trains on " +
         std::to_string(read);
}

}  // namespace

const char* KindName(FileKind kind) {
  static const char* const names[] = {"results file", "error log", "pattern file", "weights file",
                                      "final weights file"};
  return names[kind];
}

const char* const kFieldNames[kRunRecordFields] = {
    "results file",           "error log",
    "pattern file",           "weights file",
    "final weights file",     "number of patterns",
    "number of iterations",   "number of input units",
    "number of hidden units", "number of output units",
    "learning rate",          "momentum"};

// A count or real that stops inside its word: the next field starts there.
void RunCheck::CheckFieldsEndWords() {
  const int counts[kRunRecordCounts] = {record.nPatterns, record.nIterations, record.nInputNodes,
                                        record.nHiddenNodes, record.nOutputNodes};
  for (int field = kRunRecordNames; field < kRunRecordFields; ++field) {
    const int after = source.after[field];
    if (after < 0 || after == ' ' || (after >= '\t' && after <= '\r')) continue;
    const std::string value = field < kRunRecordNames + kRunRecordCounts
                                  ? std::to_string(counts[field - kRunRecordNames])
                                  : Real(field == kRunRecordFields - 2 ? record.eta : record.alpha);
    const std::string next = field + 1 < kRunRecordFields
                                 ? std::string("the ") + kFieldNames[field + 1]
                                 : std::string("the next record");
    const std::string stop = Quoted(Shown(std::string(1, static_cast<char>(after))));
    Say(field, std::string("the ") + kFieldNames[field] + " is read as " + value +
                   " from a word that goes on with " + stop + ": bpnet starts " + next +
                   " at the " + stop);
  }
}

// The five counts: what each becomes, and counts no network can have; the
// learning rate and momentum of a run that trains. False when the network
// can't be made: bpnet stops at this run before it reads a file.
bool RunCheck::CheckCounts() {
  static const char* const what[kRunRecordCounts] = {"patterns", "iterations", "input units",
                                                     "hidden units", "output units"};
  const int counts[kRunRecordCounts] = {record.nPatterns, record.nIterations, record.nInputNodes,
                                        record.nHiddenNodes, record.nOutputNodes};
  for (int c = 0; c < kRunRecordCounts; ++c) {
    const int field = kRunRecordNames + c;
    const int32_t written = source.countWritten[c];
    const int value = counts[c];
    if (value == written && value >= 1) continue;
    std::string text;
    if (value != written) {
      text = std::to_string(written) + " " + what[c] + " is read as " + std::to_string(value) +
             " (bpnet keeps the low 16 bits of a count: -32768 to 32767)";
    } else {
      text = std::to_string(value) + " " + what[c];
    }
    if (c == 1) {
      if (value <= 0) {
        text +=
            ": this run is a test that runs no iteration: its results are all 0.000000 and its "
            "final weights are its initial ones";
      } else if (value == 1) {
        text += ": this run is a test (one iteration)";
      } else {
        text += ": this run trains for at most " + std::to_string(value) + " iterations";
      }
    } else if (value < 1) {
      text +=
          ": bpnet stops at this run with \"Sorry! Not enough memory for nodes\" (a count must "
          "be at least 1)";
    }
    Say(field, text);
  }
  for (int c : {2, 3}) {
    if (counts[c] == 32767 && !command.wideCounts) {
      Say(kRunRecordNames + c, std::string("32767 ") + what[c] +
                                   " is one too many (at most 32766: the weight rows of one more "
                                   "wrap): bpnet stops at this run with \"Sorry! Not enough memory "
                                   "for nodes\"");
    }
  }
  // The learning rate and the momentum matter to a run that trains (an
  // infinite or NaN one to a test too: its one update makes the weights so).
  const double eta = record.eta, alpha = record.alpha;
  const int etaField = kRunRecordFields - 2, alphaField = kRunRecordFields - 1;
  if (record.nIterations >= 1 && (!std::isfinite(eta) || !std::isfinite(alpha))) {
    const bool etaBad = !std::isfinite(eta);
    const double bad = etaBad ? eta : alpha;
    Say(etaBad ? etaField : alphaField,
        std::string("the ") + (etaBad ? "learning rate" : "momentum") + " is " +
            (std::isnan(bad) ? "NaN" : "infinite") +
            ": bpnet stops at this run with \"bpnet: arithmetic overflow in iteration 0\"");
  } else if (record.nIterations > 1) {
    if (!(eta > 0.0)) {
      Say(etaField, "the learning rate is " + Real(eta) + ": " +
                        (eta == 0.0 ? std::string("the training changes no weight")
                                    : std::string("the training can't bring the error down with "
                                                  "it")));
    }
    if (alpha >= 1.0) {
      Say(alphaField, "the momentum is " + Real(alpha) +
                          ", 1 or more: each weight change carries on all of the one before and "
                          "more, so the changes grow without end");
    } else if (alpha < 0.0) {
      Say(alphaField, "the momentum is " + Real(alpha) +
                          ", below 0: each weight change takes back part of the one before");
    }
  }
  if (record.nPatterns < 1 || !NetworkValid()) return false;
  const bool fits = command.wideCounts
                        ? NetworkFitsWide(record.nPatterns, record.nInputNodes,
                                          record.nHiddenNodes, record.nOutputNodes)
                        : NetworkFits(record.nPatterns, record.nInputNodes, record.nHiddenNodes,
                                      record.nOutputNodes);
  if (!fits) {
    const double gigabytes = NetworkBytes(record.nPatterns, record.nInputNodes, record.nHiddenNodes,
                                          record.nOutputNodes) /
                             1e9;
    Say(kRunRecordNames, "a " + Network(record) + " with " + std::to_string(record.nPatterns) +
                             " patterns needs about " + GigabytesShown(gigabytes) +
                             " GB, more than this machine lets bpnet have: bpnet stops at this run "
                             "with \"Sorry! Not enough memory for nodes\"");
    return false;
  }
  return true;
}

// An input file of the run: there, or written by an earlier run. Returns
// true when its contents can be checked now (it exists and no earlier run
// replaces it), and then `input` holds it open.
bool RunCheck::CheckReadable(int field, FileKind kind, const std::string& name,
                             TextInput& input) {
  const std::string key = FileKey(name);
  auto earlier = written.find(key);
  if (earlier != written.end()) {
    earlier->second.readSince = true;
    return false;
  }
  const std::string why = WhyNotReadable(name, input);
  if (why.empty()) return true;
  std::string text = std::string("the ") + KindName(kind) + " " + name + " " + why;
  if (why == "doesn't exist" && run > 1) text += ", and no earlier run writes it";
  text += ": bpnet stops at this run with \"bpnet: can't open file " + name + "\"";
  if (kind == kWeights && why == "doesn't exist" && NetworkValid()) {
    text += " (bpnet-init " + std::to_string(record.nInputNodes) + " " +
            std::to_string(record.nHiddenNodes) + " " + std::to_string(record.nOutputNodes) +
            " -o " + name + " makes one)";
  }
  Say(field, text);
  return false;
}

void RunCheck::CheckWeights() {
  const std::string& name = record.szWeights;
  const int field = 3;
  const int64_t needed =
      NetworkValid() ? WeightsInFile(record.nInputNodes, record.nHiddenNodes, record.nOutputNodes)
                     : 0;
  auto earlier = written.find(FileKey(name));
  if (earlier != written.end() && NetworkValid()) {
    const Written& writer = earlier->second;
    const std::string by = name + " is written by run " + std::to_string(writer.run);
    if (writer.kind != kWeightsOut) {
      Say(field, by + " as its " + KindName(writer.kind) +
                     ", not as weights: bpnet reads its "
                     "numbers as this run's weights all the same");
    } else if (writer.weights != needed) {
      std::string text = by + " for a " + writer.network + " (" + std::to_string(writer.weights) +
                         " numbers), but this run's " + Network(record) + " has " +
                         std::to_string(needed) + " weights: ";
      text += writer.weights < needed
                  ? "the last " + std::to_string(needed - writer.weights) + " start at 0"
                  : "bpnet uses the first " + std::to_string(needed) + " and ignores the other " +
                        std::to_string(writer.weights - needed);
      Say(field, text + " (are the layer sizes right?)");
    }
  }
  TextInput input;
  if (!CheckReadable(field, kWeights, name, input) || !NetworkValid()) return;
  CheckWeightsNumbers(name, input);
}

void RunCheck::CheckWeightsNumbers(const std::string& name, TextInput& input) {
  const int field = 3;
  const int64_t needed = WeightsInFile(record.nInputNodes, record.nHiddenNodes, record.nOutputNodes);
  TextInputCountLines(input);
  int64_t numbers = 0, items = 0;
  bool strayTold = false, infiniteTold = false;
  const NumbersEnd end =
      WalkNumbers(input, [&](int64_t item, bool ok, float value, size_t line, int first) {
        items = item + 1;
        if (ok) ++numbers;
        if (item >= needed) return;
        if (!ok && !strayTold) {
          strayTold = true;
          Say(field,
              FileLine(name, line) + ": a " + Quoted(std::string(1, static_cast<char>(first))) +
                  " with no digits is no number: bpnet leaves weight " + std::to_string(item + 1) +
                  " at 0, and each number after it lands one "
                  "weight further on");
        }
        if (ok && !std::isfinite(value) && !infiniteTold) {
          infiniteTold = true;
          Say(field,
              FileLine(name, line) + ": weight " + std::to_string(item + 1) + " is " +
                  (std::isnan(value) ? "NaN" : "infinite") +
                  ": bpnet stops at this run with \"bpnet: arithmetic overflow in iteration 0\"");
        }
      },
      // A FIFO or a device: as far as bpnet reads, so more weights than the
      // network has are not seen.
      IsSpecial(name) ? needed : INT64_MAX);
  if (TextInputReadFailed(input)) {
    Say(field, "the weights file " + name +
                   " can't be read to its end: bpnet stops at this run "
                   "with \"bpnet: can't open file " +
                   name + "\"");
    return;
  }
  const std::string sizes =
      ", but the " + Network(record) + " has " + std::to_string(needed) + " weights";
  if (end.stopped && items < needed) {
    Say(field, FileLine(name, end.line) + ": " + StopWord(end) +
                   ", and bpnet reads no further: " + std::to_string(items) + " of the " +
                   std::to_string(needed) + " weights are read, the other " +
                   std::to_string(needed - items) + " start at 0");
  } else if (items < needed) {
    Say(field, name + " holds " + Plural(numbers, "number", "numbers") + sizes + ": the last " +
                   std::to_string(needed - items) +
                   " start at 0, without a word from bpnet "
                   "(are the layer sizes right?)");
  } else if (numbers > needed) {
    Say(field, name + " holds " + std::to_string(numbers) + " numbers" + sizes +
                   ": bpnet uses the first " + std::to_string(needed) + " and ignores the other " +
                   std::to_string(numbers - needed) + " (are the layer sizes right?)");
  }
}

// A pattern file that an earlier run writes as one of its outputs: what
// this run reads is that output, in place of any patterns there now.
void RunCheck::CheckPatternsWritten(const Written& writer) {
  const std::string& name = record.szPattern;
  const std::string of = "run " + std::to_string(writer.run) + "'s " + KindName(writer.kind);
  std::string text = "the pattern file " + name + " is " + of + " (line " +
                     std::to_string(writer.line) + "): ";
  struct stat info;
  if (::stat(name.c_str(), &info) == 0) {
    text += "run " + std::to_string(writer.run) +
            " replaces the file there now before this run reads it, and ";
  }
  text += "bpnet reads " + of + " as this run's patterns all the same";
  if (writer.numbers >= 0) {
    const int64_t perPattern =
        static_cast<int64_t>(record.nInputNodes) + record.nOutputNodes + 1;
    const int64_t whole = writer.numbers / perPattern;
    text += "; it holds " + Plural(writer.numbers, "number", "numbers");
    if (writer.numbers % perPattern != 0) {
      text += ", not a whole number of patterns of " + PatternLayout(record);
    }
    if (whole < record.nPatterns) {
      text += ", " + Plural(whole, "pattern", "patterns") + " where the run asks for " +
              std::to_string(record.nPatterns) + ": " + FewerPatterns(whole, record);
    }
  }
  Say(2, text);
}

void RunCheck::CheckPatterns() {
  const std::string& name = record.szPattern;
  const int field = 2;
  auto earlier = written.find(FileKey(name));
  if (earlier != written.end() && NetworkValid() && record.nPatterns >= 1) {
    CheckPatternsWritten(earlier->second);
  }
  // The patterns as bpnet reads them, with the pattern reader itself.
  TextInput input;
  if (!CheckReadable(field, kPatterns, name, input) || !NetworkValid() || record.nPatterns < 1)
    return;
  // What a pattern file gives a run depends on the file, the network and the
  // count alone, and nothing is written while the check runs: a file that
  // many runs read alike (a sweep's shared patterns) is read for the first
  // of them, and what it gave is told again for the others. (A FIFO or a
  // device is read each time, as bpnet reads it.)
  const bool special = IsSpecial(name);
  PatternsSeen& seen = PatternsSeenOf(name, record);
  if (special || !seen.known) {
    seen.told.clear();
    ReadPatterns(name, input, seen.told);
    seen.patterns = patternsRead;
    seen.known = !special;
  }
  patternsRead = seen.patterns;
  for (const std::string& text : seen.told) Say(field, text);
}

// The findings of a pattern file as this run reads it, into `told`; the
// patterns read into patternsRead.
void RunCheck::ReadPatterns(const std::string& name, TextInput& input,
                            std::vector<std::string>& told) {
  const int nIn = record.nInputNodes, nOut = record.nOutputNodes;
  const int64_t perPattern = static_cast<int64_t>(nIn) + nOut + 1;
  const std::string layout = PatternLayout(record);
  TextInputCountLines(input);
  std::vector<float> inputs(static_cast<size_t>(nIn)), targets(static_cast<size_t>(nOut));
  int p = 0;
  int64_t outside = 0;
  double floor = 0.0;  // the part of the error no output can remove
  std::string firstOutside;
  bool infiniteTold = false;
  while (p < record.nPatterns) {
    std::fill(inputs.begin(), inputs.end(), 0.0f);
    std::fill(targets.begin(), targets.end(), 0.0f);
    float id = 0.0f;
    ScanSkipSpace(input);
    const size_t line = TextInputLine(input);
    if (!PatternRead(input, inputs.data(), nIn, targets.data(), nOut, id)) break;
    ++p;
    for (int i = 0; i < nIn && !infiniteTold; ++i) {
      if (!std::isfinite(inputs[i])) {
        infiniteTold = true;
        told.push_back(
            FileLine(name, line) + ": input " + std::to_string(i + 1) + " of pattern " +
                std::to_string(p) + " is " + (std::isnan(inputs[i]) ? "NaN" : "infinite") +
                ": bpnet stops at this run with \"bpnet: arithmetic overflow in iteration 0\"");
      }
    }
    for (int j = 0; j < nOut; ++j) {
      const float t = targets[j];
      if (!std::isfinite(t)) {
        if (!infiniteTold) {
          infiniteTold = true;
          told.push_back( FileLine(name, line) + ": target " + std::to_string(j + 1) + " of pattern " +
                         std::to_string(p) + " is " + (std::isnan(t) ? "NaN" : "infinite") +
                         ": bpnet stops at this run with \"bpnet: arithmetic overflow in "
                         "iteration 0\"");
        }
        continue;
      }
      if (t >= 0.0f && t <= 1.0f) continue;
      const double gap = t < 0.0f ? -static_cast<double>(t) : static_cast<double>(t) - 1.0;
      floor += gap * gap;
      if (outside++ == 0) {
        firstOutside = FileLine(name, line) + ": target " + std::to_string(j + 1) + " of pattern " +
                       std::to_string(p) + " is " + Real(t);
      }
    }
  }
  const bool readFailed = TextInputReadFailed(input);
  patternsRead = p;
  // Why the reading ended before the run's count: what the next read meets.
  NumbersEnd cut;
  if (p < record.nPatterns) {
    ScanSkipSpace(input);
    const int next = TextInputPeek(input);
    if (next >= 0 && !CanBeginNumber(next)) {
      cut.stopped = true;
      cut.line = TextInputLine(input);
      cut.word = ScanWordStart(input, kWordShown);
    } else if (next >= 0) {
      cut.line = TextInputLine(input);
    }
  }
  if (readFailed) {
    told.push_back( "the pattern file " + name +
                   " can't be read to its end: bpnet stops at this run "
                   "with \"bpnet: can't open file " +
                   name + "\"");
    return;
  }
  if (outside > 0) {
    floor /= p;
    std::string text = firstOutside + ", outside 0..1";
    if (outside > 1) text += " (" + std::to_string(outside) + " targets in all)";
    text +=
        ", where the network's outputs (logistic units, between 0 and 1) never reach: the "
        "error can't fall below " +
        Real(floor);
    if (floor >= command.ErrorLevel) {
      text += ", so this run can't stop at the error threshold " + Real(command.ErrorLevel) +
              " and trains all its iterations";
    }
    told.push_back( text);
  }

  if (p < record.nPatterns) {
    std::string text;
    if (cut.stopped) {
      text = FileLine(name, cut.line) + ": " + StopWord(cut) +
             ", and bpnet reads no further: " + Plural(p, "pattern is", "patterns are") + " read";
    } else if (cut.line > 0) {
      text = FileLine(name, cut.line) + ": an input of pattern " + std::to_string(p + 1) +
             " is a sign or point with no digits, and bpnet reads no further: " +
             Plural(p, "pattern is", "patterns are") + " read";
    } else {
      text = name + " holds " + Plural(p, "pattern", "patterns") + " of " + layout;
    }
    text += ", but the run asks for " + std::to_string(record.nPatterns) + ": " +
            FewerPatterns(p, record);
    told.push_back( text);
  }

  // The file to its end: a whole number of patterns of this network? (Not
  // for a FIFO or a device, which is read once and only as far as bpnet
  // reads it.)
  if (IsSpecial(name)) return;
  TextInput whole;
  if (!TextInputOpen(name, whole)) return;
  TextInputCountLines(whole);
  int64_t numbers = 0;
  const NumbersEnd end =
      WalkNumbers(whole, [&](int64_t, bool ok, float, size_t, int) { numbers += ok; });
  // A word that stops the numbers leaves the rest unread: then only what
  // bpnet reads counts, and that is told above.
  if (!end.stopped && numbers % perPattern != 0) {
    told.push_back( name + " holds " + Plural(numbers, "number", "numbers") +
                   ", not a whole number of patterns of " + layout + ": bpnet reads " +
                   std::to_string(perPattern) +
                   " at a time all the same, so the patterns after "
                   "the first may be read out of step (are the layer sizes right?)");
  }
}

// The weights and pattern files as they are before the run file runs, by
// the first run that reads each: an output of a later run (or of this run)
// that replaces one is told in CheckReplacedInput.
void RunCheck::RecordInputs() {
  const std::pair<FileKind, const std::string*> inputs[] = {{kWeights, &record.szWeights},
                                                            {kPatterns, &record.szPattern}};
  for (const auto& [kind, name] : inputs) {
    const std::string key = FileKey(*name);
    if (IsSpecial(*name) || written.count(key) || readFirst.count(key)) continue;
    readFirst[key] = ReadFirst{run, kind, FieldLine(kind == kWeights ? 3 : 2)};
  }
}

// An output that replaces a weights or pattern file as it was before the
// run file ran. Weights: the run file run again starts from other weights,
// which may well be meant (a training that goes on), so it is a note.
// Patterns: they are lost.
void RunCheck::CheckReplacedInput(int field, FileKind kind, const std::string& key,
                                  const std::string& what) {
  auto first = readFirst.find(key);
  if (first == readFirst.end()) return;
  const ReadFirst reader = first->second;
  readFirst.erase(first);
  // This run's own pattern file, or its weights as its results or log, are
  // refused by bpnet, and told above.
  if (reader.run == run && (reader.kind == kPatterns || kind != kWeightsOut)) return;
  const std::string reading = reader.run == run ? "this run" : "run " + std::to_string(reader.run);
  const std::string whose =
      reader.run == run ? "this run's"
                        : reading + "'s " + std::string(KindName(reader.kind)) + " (line " +
                              std::to_string(reader.line) + ")";
  if (reader.kind == kPatterns) {
    Say(field, what + " is also " + whose +
                   ": it replaces the patterns there once " + reading +
                   " has read them, so they are lost, and running the run file again gives " +
                   reading + " this " + KindName(kind) + " as its patterns");
    return;
  }
  std::string text = what + " is also " +
                     (reader.run == run ? "this run's weights file" : whose) + ": ";
  if (kind == kWeightsOut) {
    text += "the trained weights replace the weights there, so running the run file again "
            "starts " + reading + " from them";
  } else {
    text += "it replaces the weights there, so running the run file again gives " + reading +
            " this " + KindName(kind) + " as its weights";
  }
  findings.NoteAtRun(FieldLine(field), run, text);
}

void RunCheck::CheckOutputs() {
  struct Output {
    int field;
    FileKind kind;
    const std::string& name;
  };
  const Output outputs[] = {{4, kWeightsOut, record.szWeightsOut},
                            {1, kErrorLog, record.szError},
                            {0, kResults, record.szResults}};
  std::vector<const Output*> done;
  for (const Output& out : outputs) {
    // What is written to a device or a FIFO replaces nothing (another
    // user's FIFO in a shared folder is not written at all: told below).
    if (IsSpecial(out.name) && !PlantedInSharedFolder(out.name)) continue;
    const std::string key = FileKey(out.name);
    const std::string what = std::string("the ") + KindName(out.kind) + " " + out.name;
    // The inputs of this run, and the run file.
    // (bpnet refuses such a run before it writes anything.)
    const std::string refused =
        ": bpnet stops at this run, before it writes anything, with \"bpnet: "
        "can't write file " +
        out.name + "\"";
    if (OneFile(out.name, command.runFileName)) {
      Say(out.field, what + " is the run file itself" + refused);
    } else if (OneFile(out.name, record.szPattern)) {
      Say(out.field, what + " is also this run's pattern file" + refused);
    } else if (out.kind != kWeightsOut && OneFile(out.name, record.szWeights)) {
      Say(out.field, what + " is also this run's weights file" + refused);
    }
    // The outputs before it in this run.
    for (const Output* before : done) {
      if (OneFile(before->name, out.name)) {
        Say(out.field, what + " is also this run's " + KindName(before->kind) + ": the " +
                           KindName(out.kind) + " replaces it");
      }
    }
    // Where a signal has bpnet save the weights, which bpnet refuses as it
    // refuses an output that is an input.
    const std::string interrupted = InterruptedWeightsName(out.name);
    const bool interruptedIsRunFile =
        out.kind == kWeightsOut && OneFile(interrupted, command.runFileName);
    if (interruptedIsRunFile || (out.kind == kWeightsOut && OneFile(interrupted, record.szPattern))) {
      Say(out.field, "the weights of an interrupted run, " + interrupted + ", would replace " +
                         (interruptedIsRunFile ? "the run file itself" : "this run's pattern file") +
                         ": bpnet stops at this run, before it writes anything, with \"bpnet: can't "
                         "write file " + interrupted + "\"");
    }
    done.push_back(&out);
    CheckReplacedInput(out.field, out.kind, key, what);
    // An earlier run's output that no run has read since.
    auto earlier = written.find(key);
    if (earlier != written.end() && !earlier->second.readSince) {
      Say(out.field, what + " is also written by run " + std::to_string(earlier->second.run) +
                         " (its " + KindName(earlier->second.kind) + ", line " +
                         std::to_string(earlier->second.line) +
                         "), and no run reads it in "
                         "between: run " +
                         std::to_string(earlier->second.run) + "'s is lost");
    }
    const std::string why = WhyNotWritable(out.name);
    if (!why.empty()) {
      std::string text = what + " " + why + ": ";
      if (out.kind == kResults) {
        text += "bpnet says \"bpnet: can't write file " + out.name +
                "\" after the training and writes the results to the console instead";
      } else if (out.kind == kErrorLog) {
        text += "bpnet stops at this run, before training, with \"bpnet: can't open file " +
                out.name + "\"";
      } else {
        text += "bpnet trains, then can't save the weights (\"bpnet: can't write file " + out.name +
                "\"), puts them in a rescue file and stops";
      }
      Say(out.field, text);
    }
  }
  // Recorded after the checks, so a run's own outputs don't meet themselves.
  for (const Output& out : outputs) {
    if (IsSpecial(out.name)) continue;
    Written w{run, out.kind, FieldLine(out.field), 0, "", false};
    if (out.kind == kWeightsOut && NetworkValid()) {
      w.weights = WeightsInFile(record.nInputNodes, record.nHiddenNodes, record.nOutputNodes);
      w.network = Network(record);
      w.numbers = w.weights;
    }
    // A line per pattern read: its number, the outputs and its identifier.
    if (out.kind == kResults && NetworkValid() && patternsRead >= 0) {
      w.numbers = patternsRead * (static_cast<int64_t>(record.nOutputNodes) + 2);
    }
    written[FileKey(out.name)] = w;
  }
}

}  // namespace bpnet::check
