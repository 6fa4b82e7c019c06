#include "cli/training_loop.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/training.h"
#include "sys/console.h"
#include "sys/fail.h"

namespace {

// The exponential's report of each overflow of the iteration just run, in
// the place the forward pass would have written it: before the iteration's
// progress line or failure message. Many lines go out in one write; the
// first ends the progress line it is written over.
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

// The keys after every update, the progress line and the log at report
// steps, the exponential's lines after the iteration that had them.
class ConsoleHooks : public TrainingHooks {
 public:
  ConsoleHooks(int nIterations, ErrorLog& log) : nIterations_(nIterations), log_(log) {}

  void ExpOverflowed(int, uint64_t count) override { ExpOverflowLines(count); }

  AfterUpdate Updated(int) override {
    int key = KeyPoll();
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    if (key == 'E') ++MonitorError_;
    if (key == kEscapeKey) return AfterUpdate::kStop;
    return MonitorError_ != 0 ? AfterUpdate::kReport : AfterUpdate::kGoOn;
  }

  bool Reported(int q, float error, bool scheduled) override {
    std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\r", q, nIterations_,
                 static_cast<double>(error));
    ConsoleProgressLineOpen(true);
    MonitorError_ = 0;
    if (scheduled && !ErrorLogReport(log_, q, error)) {
      logFailed_ = true;
      return false;
    }
    return true;
  }

  bool logFailed() const { return logFailed_; }

 private:
  int nIterations_;
  ErrorLog& log_;
  uint8_t MonitorError_ = 0;  // non-zero: report in this iteration (the E key)
  bool logFailed_ = false;
};

}  // namespace

void TrainingLoop(Network& net, const bpnet::TrainingOptions& parameters, ErrorLog& log,
                  const std::string& szWeightsOut) {
  ConsoleKeysBegin();
  ConsoleHooks hooks(parameters.iterations, log);
  const TrainingOutcome outcome = TrainIterations(net, parameters, 0, hooks);
  ConsoleKeysEnd();
  // The log failed: the weights are saved where they can be.
  if (hooks.logFailed()) {
    ErrorLogAbandon(log);
    WeightsRescueAndFail(net, log.name, szWeightsOut);
  }
  if (outcome.ending == bpnet::Ending::kOverflow) {
    // Such weights are never saved, such patterns never give a result.
    ErrorLogAbandon(log);
    Fail("%s: arithmetic overflow in iteration %d\n", progname, outcome.q);
  }
  std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\n", outcome.q, parameters.iterations,
               static_cast<double>(outcome.error));
  ConsoleProgressLineOpen(false);
  if (!ErrorLogClose(log, outcome.q, outcome.error)) WeightsRescueAndFail(net, log.name, szWeightsOut);
}
