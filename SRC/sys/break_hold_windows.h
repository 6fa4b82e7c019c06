// Windows: the break keys wait while a file is being replaced.
//
// Ctrl-C, Ctrl-Break and the closing of the console are handled on a
// thread of their own (SetConsoleCtrlHandler), which ends the program at
// once; a save holds them off from making its temporary until the rename or
// the clean-up, so an interrupt never leaves a temporary or a half-written
// file behind. The POSIX forms hold the signals instead.
#pragma once

namespace bpnet::detail {

// Holds the break keys off; calls may nest.
void BreakHoldBegin();
// Lets them in again; one that came meanwhile ends the program now.
void BreakHoldEnd();

}  // namespace bpnet::detail
