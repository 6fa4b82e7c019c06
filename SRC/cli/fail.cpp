/*
 * Turns a message or a text into the end of the process. The file and memory messages go through
 * Fail() to status 1, a bad argument through FailWith() to status 2. File names and argument
 * messages are passed as %s arguments, so a '%' in one prints as it is.
 */
#include "cli/fail.h"

#include <csignal>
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
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) FailCantWrite("(standard output)");
  std::exit(0);
}

void FailBadArgument(const std::string& message) {
  FailWith(2, "%s: %s (try --help)\n", progname, message.c_str());
}

void FailNoMemory() { Fail("Sorry! Not enough memory for nodes\n"); }

namespace {

// No stream is flushed and no exit handler runs, as after a signal: both
// are safe in a signal handler.
void EndAtOnce(int status) { std::_Exit(status); }

void EndBySignal(int sig) {
  // The handler must come off first, or raise() would call it again; with the default action a
  // parent process sees the signal, not an exit status.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

const ConsoleEnds kSignalEnds = {EndAtOnce, EndBySignal};

}  // namespace bpnet::detail
