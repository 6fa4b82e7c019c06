// Failure reporting: one line on the error stream, then the end of the program.
#pragma once

#include <string>

// The program's name as the system gave it; first word of every file message.
extern const char* progname;

// Writes the message (a printf format) to the error stream and ends the
// program with status 1. Open streams are flushed and closed by exit().
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with another exit status (the companion programs' 2 for bad arguments).
[[noreturn]] void FailWith(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The standard file messages.
[[noreturn]] void FailCantOpen(const std::string& fileName);
[[noreturn]] void FailCantWrite(const std::string& fileName);
[[noreturn]] void FailNoMemory();
