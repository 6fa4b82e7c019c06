// One run of the run file, alone: its arrays and files, its training at the
// console and its outputs, in the program's fixed sequence of steps.
#pragma once

#include <string>

#include "bpnet/bpnet.h"
#include "io/run_file.h"

namespace bpnet::detail {

// One run of the run file; the record's eta and alpha replace the run
// parameters' learning rate and momentum. syncResults: the results file is
// flushed to the disk (BPNET_SYNC). watched: someone may read the console and
// the log while the run trains (BPNET_WATCHED).
void MakeRun(const RunRecord& run, const std::string& runFileName, bool wideCounts,
             bool syncResults, bool watched, bpnet::TrainingOptions& parameters);

}  // namespace bpnet::detail
