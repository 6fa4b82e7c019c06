// Program-wide settings: made by the command line, eta and alpha replaced
// by every run record.
#pragma once

#include <cstdint>

#include "net/arrays.h"

extern float eta;             // learning rate
extern float alpha;           // momentum factor
extern Count nReportErrors;   // report interval in iterations (-e)
extern float ErrorLevel;      // training stops once the error is below it (-d)
extern uint8_t MonitorError;  // non-zero: report in this iteration (the E key)

// Gives every setting its default.
void SettingsDefaults();
