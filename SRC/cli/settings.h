// The settings that come from the environment rather than the command line.
#pragma once

// Sets nThreads from the value of BPNET_THREADS: null or empty leaves it as
// it is (0: chosen per run from the CPUs allowed and the size of the work);
// a positive whole number is used as given, up to kMostThreads. False, with
// nThreads unchanged, for anything else.
bool ThreadsSettingRead(const char* value, int& nThreads);
