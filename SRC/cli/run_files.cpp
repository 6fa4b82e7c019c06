/*
 * Turns the failures that the allocation and file routines return into the program's messages, in
 * most cases ending it. ResultsWrite is the exception: it reports, sends the text to stderr and
 * returns. WeightsSaveSync sets a mode shared by the whole program, so it must be called before
 * the WeightsSave it is meant for.
 */
#include "cli/run_files.h"

#include <cstdio>

#include "cli/fail.h"
#include "sys/save_file.h"

namespace bpnet::detail {

namespace {

// The failed file's line, and where the weights went when a rescue file
// could be made ("" when none could).
[[noreturn]] void FailWeightsRescued(const std::string& failedFile, const std::string& rescued) {
  // An empty name means there is no rescue file to mention, so this call ends the program with the
  // plain message.
  if (rescued.empty()) FailCantWrite(failedFile);
  Fail("%s: can't write file %s\n%s: the weights were saved in %s instead\n", progname,
       failedFile.c_str(), progname, rescued.c_str());
}

}  // namespace

void NetworkAllocate(Network& net, Count nPatterns, Count nInputNodes, Count nHiddenNodes,
                     Count nOutputNodes) {
  // The classic limit is tested here, before the counts go on to the allocation shared with wide
  // runs.
  if (!NetworkFits(nPatterns, nInputNodes, nHiddenNodes, nOutputNodes)) FailNoMemory();
  NetworkAllocateWide(net, nPatterns, nInputNodes, nHiddenNodes, nOutputNodes);
}

void NetworkAllocateWide(Network& net, int nPatterns, int nInputNodes, int nHiddenNodes,
                         int nOutputNodes) {
  if (!NetworkTryAllocate(net, nPatterns, nInputNodes, nHiddenNodes, nOutputNodes)) FailNoMemory();
}

void WeightsLoad(Network& net, const std::string& szWeights) {
  if (!WeightsReadFile(net, szWeights)) FailCantOpen(szWeights);
}

void PatternsLoad(Network& net, const std::string& szPattern) {
  const int p = PatternsReadFile(net, szPattern);
  if (p < 0) FailCantOpen(szPattern);
  if (p < net.nPatterns) {
    std::fprintf(stderr, "%s:  %d out of %d patterns read\n", progname, p, net.nPatterns);
    // Later steps take the count from net, not from the run record: with 7 of 10 sets read, they
    // see 7.
    net.nPatterns = p;
    // With no set at all both messages appear, the count line above and then this one.
    if (p == 0) Fail("%s: no patterns in file %s\n", progname, szPattern.c_str());
  }
}

void ErrorLogOpen(ErrorLog& log, const std::string& szError) {
  if (!ErrorLogTryOpen(log, szError)) FailCantOpen(szError);
}

namespace {
// WeightsSave alone uses this; the rescue in WeightsRescueAndFail does not depend on it.
SaveSync weightsSync = SaveSync::kDurable;
}  // namespace

void WeightsSaveSync(bool durable) { weightsSync = durable ? SaveSync::kDurable : SaveSync::kCached; }

void WeightsSave(const Network& net, const std::string& szWeightsOut) {
  // Trained weights are never lost: what can't be written goes to a rescue file.
  std::string rescued;
  if (!WriteWholeFile(szWeightsOut, WeightsText(net), &rescued, "", weightsSync)) {
    FailWeightsRescued(szWeightsOut, rescued);
  }
}

void WeightsRescueAndFail(const Network& net, const std::string& failedFile,
                          const std::string& szWeightsOut) {
  FailWeightsRescued(failedFile, WriteRescueFile(szWeightsOut, WeightsText(net)));
}

void ResultsWrite(const Network& net, const std::string& szResults, bool sync) {
  // Kept in a variable so that a failed write can send the same bytes to stderr.
  const std::string text = ResultsText(net);
  if (!ResultsWriteFile(text, szResults, sync)) {
    std::fprintf(stderr, "%s: can't write file %s\n", progname, szResults.c_str());
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace bpnet::detail
