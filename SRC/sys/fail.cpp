/*
 * Prints one message through stdio and ends the program with exit, so no function here returns to
 * its caller. The messages for files, memory and arguments all pass through Fail or FailWith.
 */
#include "sys/fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bpnet::detail {

const char* progname = "bpnet";

void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(1);
}

// Repeats Fail's body because a variadic function can't pass its own arguments straight on to
// another one.
void FailWith(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(status);
}

void FailCantOpen(const std::string& fileName) {
  Fail("%s: can't open file %s\n", progname, fileName.c_str());
}

void FailCantWrite(const std::string& fileName) {
  Fail("%s: can't write file %s\n", progname, fileName.c_str());
}

void ShowAndExit(const char* text) {
  std::fputs(text, stdout);
  // Flushed before the exit, since a write error may show only here and must turn status 0 into 1.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) FailCantWrite("(standard output)");
  std::exit(0);
}

void FailBadArgument(const std::string& message) {
  FailWith(2, "%s: %s (try --help)\n", progname, message.c_str());
}

void FailNoMemory() { Fail("Sorry! Not enough memory for nodes\n"); }

}  // namespace bpnet::detail
