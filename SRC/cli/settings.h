// Program-wide settings: made by the command line, eta and alpha replaced
// by every run record; the thread count from the environment.
#pragma once

#include <cstdint>

#include "net/arrays.h"

extern float eta;             // learning rate
extern float alpha;           // momentum factor
extern Count nReportErrors;   // report interval in iterations (-e)
extern float ErrorLevel;      // training stops once the error is below it (-d)
extern uint8_t MonitorError;  // non-zero: report in this iteration (the E key)
extern int nThreads;          // threads of the fast form (BPNET_THREADS); 0: chosen per run

// Gives every setting its default.
void SettingsDefaults();

// Sets nThreads from the value of BPNET_THREADS: null or empty leaves it 0
// (chosen per run from the CPUs allowed and the size of the work); a
// positive whole number is used as given, up to kMostThreads. False, with
// nThreads unchanged, for anything else.
bool ThreadsSettingRead(const char* value);
