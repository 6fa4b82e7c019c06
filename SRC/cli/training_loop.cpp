#include "cli/training_loop.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cli/fail.h"
#include "cli/run_files.h"
#include "io/run_file.h"
#include "lib/training.h"
#include "sys/console.h"
#include "sys/save_file.h"

namespace bpnet::detail {

namespace {

}  // namespace

void ExpOverflowLines(uint64_t count) {
  if (count == 0) return;
  static const char kLine[] = "exp: OVERFLOW error\n";
  constexpr size_t kLength = sizeof kLine - 1, kLinesPerWrite = 64;
  char lines[kLinesPerWrite * kLength];
  for (size_t k = 0; k < kLinesPerWrite; ++k) std::memcpy(lines + k * kLength, kLine, kLength);
  while (count > 0) {
    const size_t n = count < kLinesPerWrite ? static_cast<size_t>(count) : kLinesPerWrite;
    std::fwrite(lines, 1, n * kLength, stderr);
    count -= n;
  }
  ConsoleProgressLineOpen(false);
}

namespace {

// The report lines of a log that no one follows while the run trains, held
// for one write of many lines; the ends after a signal, and exit, write
// what is held (sys/console.h) so that a stopped run keeps every line.
class HeldLog {
 public:
  explicit HeldLog(ErrorLog& log) : log_(log) {
    // Room that never moves: the fullest it gets is one line past the mark.
    lines_.reserve(kLogHeldBytes + 64);
    held_.fd = FileDescriptor(log.fp);
    held_.base.store(log.length);
    held_.data = lines_.data();
    ConsoleHeldBytesSet(&held_);
  }
  ~HeldLog() { ConsoleHeldBytesSet(nullptr); }
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  bool Report(int q, float error) {
    AppendLogLine(lines_, q, error);
    held_.size.store(lines_.size());
    return lines_.size() < kLogHeldBytes || Write();
  }

  // Writes the lines held; false when they could not be (the log is then cut
  // back to the lines written before).
  bool Write() {
    if (lines_.empty()) return true;
    if (!ConsoleHeldBytesTake(held_)) {
      // An end after a signal has them, and ends the program.
      for (;;) std::this_thread::yield();
    }
    const bool written = ErrorLogWrite(log_, lines_);
    lines_.clear();
    held_.size.store(0);
    held_.base.store(log_.length);
    ConsoleHeldBytesGive(held_);
    return written;
  }

 private:
  ErrorLog& log_;
  std::string lines_;
  HeldBytes held_;
};

// The keys after every update, the progress line and the log at report
// steps, the exponential's lines after the iteration that had them.
class ConsoleHooks : public TrainingHooks {
 public:
  ConsoleHooks(int nIterations, ErrorLog& log, HeldLog* held)
      : nIterations_(nIterations), log_(log), held_(held) {}

  void ExpOverflowed(int, uint64_t count) override { ExpOverflowLines(count); }

  bpnet::Next Updated(int) override {
    if (ConsoleStopSignal() != 0) return bpnet::Next::kStop;  // SIGINT, SIGTERM, SIGHUP
    int key = KeyPoll();
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    if (key == 'E') ++MonitorError_;
    if (key == kEscapeKey) return bpnet::Next::kStop;
    return MonitorError_ != 0 ? bpnet::Next::kReport : bpnet::Next::kGoOn;
  }

  bool Reported(int q, float error, bool scheduled) override {
    MonitorError_ = 0;
    if (held_) {
      // No one watches: no progress line, the log's line held.
      if (scheduled && !held_->Report(q, error)) {
        logFailed_ = true;
        return false;
      }
      return true;
    }
    std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\r", q, nIterations_,
                 static_cast<double>(error));
    ConsoleProgressLineOpen(true);
    if (scheduled && !ErrorLogReport(log_, q, error)) {
      logFailed_ = true;
      return false;
    }
    return true;
  }

  bool logFailed() const { return logFailed_; }
  void logFailed(bool failed) { logFailed_ = logFailed_ || failed; }

 private:
  int nIterations_;
  ErrorLog& log_;
  HeldLog* held_;
  uint8_t MonitorError_ = 0;  // non-zero: report in this iteration (the E key)
  bool logFailed_ = false;
};

// A run ended by a signal while training: the weights of its last whole
// iteration go beside the final weights' file, never into it, and one line
// says where; the status is the signal's, as it would have been.
[[noreturn]] void SaveInterruptedAndExit(const Network& net, int sig, int q, const std::string& szWeightsOut) {
  ConsoleProgressLineEnd();
  const std::string interrupted = InterruptedWeightsName(szWeightsOut);
  std::string rescued;
  const bool saved = WriteWholeFile(interrupted, WeightsText(net), &rescued, szWeightsOut);
  if (saved || !rescued.empty()) {
    std::fprintf(stderr, "%s: interrupted at iteration %d; the weights were saved in %s\n", progname, q,
                 (saved ? interrupted : rescued).c_str());
  } else {
    std::fprintf(stderr, "%s: interrupted at iteration %d; the weights could not be saved\n", progname, q);
  }
  std::exit(128 + sig);
}

}  // namespace

void TrainingLoop(Network& net, const bpnet::TrainingOptions& parameters, ErrorLog& log,
                  const std::string& szWeightsOut, bool watched) {
  ConsoleKeysBegin();
  std::unique_ptr<HeldLog> held;
  if (!watched) held = std::make_unique<HeldLog>(log);
  ConsoleHooks hooks(parameters.iterations, log, held.get());
  ConsoleStopsDeferred(true);
  const TrainingOutcome outcome = TrainIterations(net, parameters, 0, hooks);
  ConsoleStopsDeferred(false);
  ConsoleKeysEnd();
  // Every way on from here keeps the lines held, written as they would
  // have been one by one; the log is then the file's alone again.
  if (held && !hooks.logFailed()) hooks.logFailed(!held->Write());
  held.reset();
  TrainingEnd(net, parameters, log, szWeightsOut, outcome, hooks.logFailed(), ConsoleStopSignal());
}

void TrainingEnd(Network& net, const bpnet::TrainingOptions& parameters, ErrorLog& log,
                 const std::string& szWeightsOut, const TrainingOutcome& outcome, bool logFailed,
                 int stopSignal) {
  // The log failed: the weights are saved where they can be.
  if (logFailed) {
    ErrorLogAbandon(log);
    WeightsRescueAndFail(net, log.name, szWeightsOut);
  }
  if (outcome.ending == bpnet::Ending::kOverflow) {
    // Such weights are never saved, such patterns never give a result.
    ErrorLogAbandon(log);
    Fail("%s: arithmetic overflow in iteration %d\n", progname, outcome.q);
  }
  if (stopSignal != 0) {
    // The log keeps the lines it has, with no closing line: the run did not end.
    ErrorLogAbandon(log);
    SaveInterruptedAndExit(net, stopSignal, outcome.q, szWeightsOut);
  }
  // The final line, and the log's closing line, name the margin when its
  // rule ended the training; the other endings keep the classic lines.
  const float endingMargin = outcome.ending == bpnet::Ending::kMargin ? parameters.stopMargin : 0.0f;
  if (endingMargin > 0) {
    std::fprintf(stderr, "Iteration %5d/%-5d  Error %f  margin %g\n", outcome.q,
                 parameters.iterations, static_cast<double>(outcome.error),
                 static_cast<double>(endingMargin));
  } else {
    std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\n", outcome.q, parameters.iterations,
                 static_cast<double>(outcome.error));
  }
  ConsoleProgressLineOpen(false);
  if (!ErrorLogClose(log, outcome.q, outcome.error, endingMargin))
    WeightsRescueAndFail(net, log.name, szWeightsOut);
}

}  // namespace bpnet::detail
