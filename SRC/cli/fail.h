// The program's ends: a failure's one line on the error stream, then the end
// of the program; the companions' --help, --version and bad arguments; the
// end after a signal. Only the program (cli/ and the companion programs)
// ends the process; the layers below return what failed.
#pragma once

#include <string>

#include "sys/console.h"
#include "sys/format_check.h"

namespace bpnet::detail {

// The program's name as the system gave it; first word of every file message.
extern const char* progname;

// Writes the message (a printf format) to the error stream and ends the
// program with status 1. Open streams are flushed and closed by exit().
[[noreturn]] void Fail(const char* format, ...) BPNET_PRINTF_FORMAT(1, 2);
// The same with another exit status (the companion programs' 2 for bad arguments).
[[noreturn]] void FailWith(int status, const char* format, ...) BPNET_PRINTF_FORMAT(2, 3);

// The standard file messages.
[[noreturn]] void FailCantOpen(const std::string& fileName);
[[noreturn]] void FailCantWrite(const std::string& fileName);
[[noreturn]] void FailNoMemory();

// The companion programs' common ends: --help and --version write their
// text on standard output and end with status 0 (1, with the message, if it
// can't be written); a bad argument is one line ending in "(try --help)",
// status 2.
[[noreturn]] void ShowAndExit(const char* text);
[[noreturn]] void FailBadArgument(const std::string& message);

// The ends after a signal that the console's handlers call once the
// terminal is back (sys/console.h): at once with a status, or by the
// signal's default action.
extern const ConsoleEnds kSignalEnds;

}  // namespace bpnet::detail
