// The settings that come from the environment rather than the command line.
#pragma once

namespace bpnet::detail {

// Sets nThreads from the value of BPNET_THREADS: null or empty leaves it as
// it is (0: chosen per run from the CPUs allowed and the size of the work);
// a positive whole number is used as given, up to kMostThreads. False, with
// nThreads unchanged, for anything else.
bool ThreadsSettingRead(const char* value, int& nThreads);

// Sets syncResults from the value of BPNET_SYNC: null or empty leaves it as
// it is (true: the results file is flushed to the disk like the weights),
// "0" clears it, "1" sets it; "none" clears it and syncWeights (the final
// weights not flushed either: for a caller that flushes the file system
// itself before it counts on the files, as bpnet-sweep does). False, with
// both unchanged, for anything else.
bool SyncSettingRead(const char* value, bool& syncResults, bool& syncWeights);

// Sets watched from the value of BPNET_WATCHED the same way (true: someone
// may read the console and the error log while a run trains; "0": no one
// does, so progress lines are left out and the log's lines are written
// many at a time).
bool WatchedSettingRead(const char* value, bool& watched);

}  // namespace bpnet::detail
