/*
 * Trains a two-layer network by batch gradient descent with momentum. TrainingLoop repeats whole
 * iterations, in which every pattern is passed forward and its outputs and deltas are stored per
 * pattern, and only then are the weights changed from sums over all patterns. The network holds
 * all the data passed between these steps, so BatchUpdate depends on ForwardPass having run for
 * each pattern. Weights or errors that stop being finite end the program instead of reaching the
 * closing report.
 */
#include "learn.h"

#include <cmath>
#include <cstdio>

#include "console.h"
#include "fastpath.h"
#include "fail.h"
#include "settings.h"
#include "xexp.h"
#include "xreal.h"

// Fills pattern p's rows of activations and deltas and changes no weight. The output deltas must
// come before the hidden ones, which are built from them.
void ForwardPass(Network& net, int p) {
  const int nIn = net.nInputNodes, nHid = net.nHiddenNodes, nOut = net.nOutputNodes;
  const float* in = net.out0[p];
  float* hidden = net.out1[p];
  float* out = net.out2[p];
  const float* tgt = net.target[p];
  float* d2 = net.delta2[p];
  float* d1 = net.delta1[p];

  for (int h = 0; h < nHid; ++h) {
    const float* w = net.w1[h];
    float sum = w[nIn];  // the bias weight starts the sum
    for (int i = 0; i < nIn; ++i) sum = MulAddX(w[i], in[i], sum);
    hidden[h] = Sigmoid(sum);
  }
  for (int j = 0; j < nOut; ++j) {
    const float* w = net.w2[j];
    float sum = w[nHid];
    for (int h = 0; h < nHid; ++h) sum = MulAddX(w[h], hidden[h], sum);
    out[j] = Sigmoid(sum);
  }
  for (int j = 0; j < nOut; ++j) {
    d2[j] = OutputDelta(tgt[j], out[j]);
  }
  for (int h = 0; h < nHid; ++h) {
    float sum = 0.0f;
    // Column h of w2 carries the output deltas back to hidden node h, using the same weights as
    // the pass forward.
    for (int j = 0; j < nOut; ++j) sum = MulAddX(d2[j], net.w2[j][h], sum);
    d1[h] = HiddenDelta(hidden[h], sum);
  }
}

namespace {

// dw = eta * gradient + alpha * last change; the weight grows by dw.
inline void ApplyChange(float& weight, float& lastChange, float gradient, float eta, float alpha) {
  // Uses the previous change before it is overwritten below: eta 0.5, gradient 0.2, alpha 0.9 and
  // last change 0.1 give 0.1 + 0.09 = 0.19.
  const float dw = TwoProductsX(eta, gradient, alpha, lastChange);
  weight = AddX(weight, dw);
  lastChange = dw;
}

}  // namespace

// The gradients are sums, not means, so the step grows with the number of patterns. Changing w2
// first doesn't disturb w1, whose deltas are already stored. Float sums depend on their order, so
// reordering the pattern loops can change the last bits of the weights.
void BatchUpdate(Network& net, float eta, float alpha) {
  const int nPat = net.nPatterns, nIn = net.nInputNodes, nHid = net.nHiddenNodes,
            nOut = net.nOutputNodes;
  for (int j = 0; j < nOut; ++j) {
    float sum = 0.0f;
    for (int p = 0; p < nPat; ++p) sum = AddX(net.delta2[p][j], sum);
    ApplyChange(net.w2[j][nHid], net.delw2[j][nHid], sum, eta, alpha);
    for (int h = 0; h < nHid; ++h) {
      sum = 0.0f;
      for (int p = 0; p < nPat; ++p) sum = MulAddX(net.delta2[p][j], net.out1[p][h], sum);
      ApplyChange(net.w2[j][h], net.delw2[j][h], sum, eta, alpha);
    }
  }
  for (int h = 0; h < nHid; ++h) {
    float sum = 0.0f;
    for (int p = 0; p < nPat; ++p) sum = AddX(net.delta1[p][h], sum);
    ApplyChange(net.w1[h][nIn], net.delw1[h][nIn], sum, eta, alpha);
    for (int i = 0; i < nIn; ++i) {
      sum = 0.0f;
      for (int p = 0; p < nPat; ++p) sum = MulAddX(net.delta1[p][h], net.out0[p][i], sum);
      ApplyChange(net.w1[h][i], net.delw1[h][i], sum, eta, alpha);
    }
  }
}

// Squared errors summed over outputs and patterns, divided by the patterns alone: errors 0.5 and
// 0.1 on two patterns with one output give 0.26 / 2 = 0.13. It runs no forward pass, so after
// ReferenceIteration it measures the outputs from before that iteration's weight change.
float ErrorMeasure(const Network& net) {
  float error = 0.0f;
  for (int p = 0; p < net.nPatterns; ++p) {
    for (int j = 0; j < net.nOutputNodes; ++j) {
      const float temp = AddX(net.target[p][j], -net.out2[p][j]);
      error = MulAddX(temp, temp, error);
    }
  }
  // Rounding the quotient through 64 bits first changes nothing (64 >= 2 * 24 + 2).
  return error / static_cast<float>(net.nPatterns);
}

namespace {

// Shuts down the fast form, the console keys and the log before Fail, which doesn't return.
[[noreturn]] void ArithmeticOverflow(ErrorLog& log, int q, FastState* fast) {
  if (fast && fast->net) FastEnd(*fast);
  ConsoleKeysEnd();
  ErrorLogAbandon(log);
  Fail("%s: arithmetic overflow in iteration %d\n", progname, q);
}

float CheckedErrorMeasure(const Network& net, ErrorLog& log, int q, FastState* fast) {
  const float error = ErrorMeasure(net);
  if (!std::isfinite(error)) ArithmeticOverflow(log, q, fast);
  return error;
}

}  // namespace

bool ReferenceIteration(Network& net, float eta, float alpha) {
  for (int p = 0; p < net.nPatterns; ++p) ForwardPass(net, p);
  BatchUpdate(net, eta, alpha);
  return WeightsFinite(net);
}

void TrainingLoop(Network& net, int nIterations, ErrorLog& log, TrainingForm form) {
  ConsoleKeysBegin();
  // The fast form's copies and threads are made once, before the first iteration.
  FastState fastState;
  FastState* fast = nullptr;
  // When FastBegin returns false, fast stays null and the reference form does the work.
  if (form == kTrainFast && nIterations > 0 && FastBegin(fastState, net)) fast = &fastState;
  int q;
  float error;
  for (q = 0; q < nIterations; ++q) {
    const bool finite = fast ? FastIteration(*fast, eta, alpha) : ReferenceIteration(net, eta, alpha);
    if (!finite) ArithmeticOverflow(log, q, fast);

    int key = KeyPoll();
    if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
    if (key == 'E') ++MonitorError;
    // Leaving here or at the error level keeps q at the iteration just done; a full run ends with
    // q equal to nIterations.
    if (key == kEscapeKey) break;

    // With 100, iterations 0, 100, 200 and so on are logged; nReportErrors must not be zero. A
    // request by key shows the error without logging it.
    const bool scheduled = q % nReportErrors == 0;
    if (MonitorError != 0 || scheduled) {
      error = CheckedErrorMeasure(net, log, q, fast);
      std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\r", q, nIterations,
                   static_cast<double>(error));
      MonitorError = 0;
      if (scheduled) ErrorLogReport(log, q, error);
      // Tested only when the error was measured, so training can run past the level until the next
      // report.
      if (error < ErrorLevel) break;
    }
  }
  // From here on failures pass nullptr, so FastEnd isn't called a second time.
  if (fast) FastEnd(*fast);
  ConsoleKeysEnd();
  // Weights read as infinities or NaN that no iteration touched (a run of 0
  // iterations) must not be saved either.
  if (!WeightsFinite(net)) ArithmeticOverflow(log, q, nullptr);
  error = CheckedErrorMeasure(net, log, q, nullptr);
  std::fprintf(stderr, "Iteration %5d/%-5d  Error %f\n", q, nIterations,
               static_cast<double>(error));
  ErrorLogClose(log, q, error);
}
