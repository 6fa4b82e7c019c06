/*
 * Reads the run file's records and checks that a run's outputs would not overwrite what it reads.
 * ScanRunRecord walks the fields in file order through ScanField, which picks the destination from
 * the field number, and stops at the first failure. OutputThatIsInput then compares a record's
 * output names with its input names and the run file itself.
 */
#include "io/run_file.h"

#include "sys/save_file.h"

namespace bpnet::detail {

namespace {

bool ScanField(TextInput& runFile, RunRecord& run, int field, RunRecordSource* source,
               bool wideCounts) {
  // The order of both tables is the order of the fields in the file.
  std::string* names[kRunRecordNames] = {&run.szResults, &run.szError, &run.szPattern,
                                         &run.szWeights, &run.szWeightsOut};
  int* counts[kRunRecordCounts] = {&run.nPatterns, &run.nIterations, &run.nInputNodes,
                                   &run.nHiddenNodes, &run.nOutputNodes};
  if (field < kRunRecordNames) return ScanName(runFile, *names[field]);
  if (field < kRunRecordNames + kRunRecordCounts) {
    const int c = field - kRunRecordNames;
    // Scanned into a local first, so a count that can't be read keeps its old value.
    int32_t written;
    if (!ScanInt32(runFile, written)) return false;
    *counts[c] = wideCounts ? written : LowBits16(written);
    // Without wideCounts, 70000 in the file becomes a count of 4464, while the source still shows
    // 70000.
    if (source) source->countWritten[c] = written;
    return true;
  }
  return ScanReal(runFile, field == kRunRecordNames + kRunRecordCounts ? run.eta : run.alpha);
}

}  // namespace

int ScanRunRecord(TextInput& runFile, RunRecord& run, RunRecordSource* source, bool wideCounts) {
  for (int field = 0; field < kRunRecordFields; ++field) {
    // Fields are numbered from 0, so the failing field's number is also how many were stored.
    if (!ScanField(runFile, run, field, source, wideCounts)) return field;
    if (source) {
      source->line[field] = TextInputLine(runFile);
      // Peeking consumes nothing, so the next field's scan starts at this same character.
      source->after[field] = TextInputPeek(runFile);
    }
  }
  return kRunRecordFields;
}

bool ScanCount(TextInput& runFile, bool wideCounts, int& count) {
  int32_t written;
  if (!ScanInt32(runFile, written)) return false;
  count = wideCounts ? written : LowBits16(written);
  return true;
}

std::string InterruptedWeightsName(const std::string& szWeightsOut) {
  return SaveName(szWeightsOut) + ".interrupted";
}

std::string OutputThatIsInput(const RunRecord& run, const std::string& runFileName,
                              FileId* outputIds) {
  // What the system says of each name is asked once, each output's only
  // when an input needs it.
  const std::string* inputs[] = {&run.szPattern, &run.szWeights, &runFileName};
  FileId inputIds[3];
  for (int i = 0; i < 3; ++i) inputIds[i] = FileIdOf(*inputs[i]);
  const std::string interrupted = InterruptedWeightsName(run.szWeightsOut);
  const std::string* outputs[] = {&run.szError, &run.szWeightsOut, &run.szResults, &interrupted};
  if (outputIds)
    for (int k = 0; k < 4; ++k) outputIds[k] = FileId();
  for (int k = 0; k < 4; ++k) {
    const std::string* output = outputs[k];
    FileId scratch;
    FileId& outputId = outputIds ? outputIds[k] : scratch;
    bool asked = false;
    // The exemption goes by which field a name sits in, not by its text: if the patterns and
    // initial weights share a file, final weights aimed at it are still refused through the
    // patterns.
    for (int i = 0; i < 3; ++i) {
      // The final weights, and a signal's, may replace the initial weights.
      if (inputs[i] == &run.szWeights && (output == &run.szWeightsOut || output == &interrupted))
        continue;
      if (!inputIds[i].regular) continue;
      if (!asked) outputId = FileIdOf(*output);
      asked = true;
      // Returning at the first clash leaves the ids of later outputs as FileId().
      if (SameRegularFile(*inputs[i], inputIds[i], *output, outputId)) return *output;
    }
  }
  return std::string();
}

}  // namespace bpnet::detail
