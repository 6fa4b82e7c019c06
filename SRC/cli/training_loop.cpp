#include "cli/training_loop.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli/settings.h"
#include "fast/fast_iteration.h"
#include "net/reference.h"
#include "sys/console.h"
#include "sys/fail.h"

namespace {

// What every failure inside the loop undoes first: the threads, the keys'
// mode and the open log.
void EndTraining(ErrorLog& log, FastState* fast) {
  if (fast && fast->net) FastEnd(*fast);
  ConsoleKeysEnd();
  ErrorLogAbandon(log);
}

[[noreturn]] void ArithmeticOverflow(ErrorLog& log, int q, FastState* fast) {
  EndTraining(log, fast);
  Fail("%s: arithmetic overflow in iteration %d\n", progname, q);
}

// The log failed: the weights are saved where they can be.
[[noreturn]] void LogFailed(const Network& net, ErrorLog& log, FastState* fast,
                            const std::string& szWeightsOut) {
  EndTraining(log, fast);
  WeightsRescueAndFail(net, log.name, szWeightsOut);
}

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

float CheckedErrorMeasure(const Network& net, ErrorLog& log, int q, FastState* fast) {
  const float error = ErrorMeasure(net);
  if (!std::isfinite(error)) ArithmeticOverflow(log, q, fast);
  return error;
}

}  // namespace

void TrainingLoop(Network& net, int nIterations, ErrorLog& log, const std::string& szWeightsOut) {
  ConsoleKeysBegin();
  // The fast form's copies and threads are made once, before the first iteration.
  FastState fastState;
  FastState* fast = nullptr;
  FastOptions options;
  options.nThreads = nThreads;
  if (nIterations > 0 && FastBegin(fastState, net, options)) fast = &fastState;
  int q;
  float error;
  for (q = 0; q < nIterations; ++q) {
    const IterationOutcome outcome =
        fast ? FastIteration(*fast, eta, alpha) : ReferenceIteration(net, eta, alpha);
    ExpOverflowLines(outcome.expOverflows);
    if (!outcome.weightsFinite) ArithmeticOverflow(log, q, fast);

    int key = KeyPoll();
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    if (key == 'E') ++MonitorError;
    if (key == kEscapeKey) break;

    const bool scheduled = q % nReportErrors == 0;
    if (MonitorError != 0 || scheduled) {
      error = CheckedErrorMeasure(net, log, q, fast);
      std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\r", q, nIterations,
                   static_cast<double>(error));
      ConsoleProgressLineOpen(true);
      MonitorError = 0;
      if (scheduled && !ErrorLogReport(log, q, error)) LogFailed(net, log, fast, szWeightsOut);
      if (error < ErrorLevel) break;
    }
  }
  if (fast) FastEnd(*fast);
  ConsoleKeysEnd();
  // Infinities or NaN read from a file that no iteration touched (a run of
  // 0 iterations) end the run as they would have in its first iteration:
  // such weights are never saved, such patterns never give a result.
  if (!WeightsFinite(net) || !PatternsFinite(net)) ArithmeticOverflow(log, q, nullptr);
  error = CheckedErrorMeasure(net, log, q, nullptr);
  std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\n", q, nIterations,
               static_cast<double>(error));
  ConsoleProgressLineOpen(false);
  if (!ErrorLogClose(log, q, error)) WeightsRescueAndFail(net, log.name, szWeightsOut);
}
