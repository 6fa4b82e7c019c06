#include "cli/settings.h"

float eta;
float alpha;
Count nReportErrors;
float ErrorLevel;
uint8_t MonitorError;

void SettingsDefaults() {
  eta = 0.15f;
  alpha = 0.075f;
  nReportErrors = 100;
  ErrorLevel = 0.04f;
  MonitorError = 0;
}
