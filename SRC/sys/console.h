// The console during training: the keyboard poll and the terminal's mode.
//
// When standard input is a terminal it is put in non-canonical, no-echo mode
// while a run trains, and restored on every way out. When it is a file or a
// pipe, its bytes are the key presses, one taken per poll, counted over the
// whole program.
#pragma once

#include <atomic>
#include <cstddef>

namespace bpnet::detail {

constexpr int kNoKey = -1;
constexpr int kEscapeKey = 27;

// Opens whichever of the standard descriptors 0, 1 and 2 is closed on
// /dev/null, so that no file the program opens can take their place (the
// error log would get the console's text). Called first thing.
void StandardStreamsOpen();

// How the program ends after a signal, once the terminal has its settings
// back. The program gives them (cli/fail.h): nothing below cli/ ends the
// process. Both run in a signal handler (on Windows, the console's control
// handler), so they must be async-signal-safe; neither returns.
struct ConsoleEnds {
  void (*atOnce)(int status);  // ends at once with this status, flushing no stream
  void (*bySignal)(int sig);   // ends by the signal's own default action
};

// Makes every way out give the terminal its settings back: the signals that
// end the program restore it first (SIGINT, SIGTERM, SIGHUP and SIGQUIT then
// end with status 128 + the signal's number, ends.atOnce; any other by its
// default action, ends.bySignal), Ctrl-Z restores it before the stop and
// key mode returns on SIGCONT. Called once, at the start.
void ConsoleSignalsSetUp(const ConsoleEnds& ends);

// While a run trains, the first SIGINT, SIGTERM or SIGHUP (Ctrl-C or
// Ctrl-Break on Windows) doesn't end the program: it is kept, and the
// training loop stops after the iteration in progress to save what it has
// (ConsoleStopSignal). A second one, and any one while not deferred, ends
// the program at once as before.
void ConsoleStopsDeferred(bool deferred);
// The signal kept while stops were deferred, or 0.
int ConsoleStopSignal();
// Ends an open progress line with a line end.
void ConsoleProgressLineEnd();

// Whether the console's last line is a progress line still open (ended by a
// carriage return). A signal that ends the program ends that line first, so
// what comes after it (a shell's prompt) starts on a line of its own.
void ConsoleProgressLineOpen(bool open);

// Bytes that wait in memory for a file (the lines of an error log that no
// one follows while the run trains, BPNET_WATCHED=0): every end after a
// signal writes them to the file before the program ends, and so does exit
// while they are set. A write that falls short cuts the file back to `base`,
// so that it keeps whole lines only.
struct HeldBytes {
  int fd = -1;
  std::atomic<long> base{0};      // the file's length before `data`
  const char* data = nullptr;     // room that stays where it is while set
  std::atomic<size_t> size{0};    // bytes of `data` that are whole lines
  std::atomic<int> state{0};      // 0 free, 1 being written by the program, 2 by an end
};
// Sets the bytes the ends write (nullptr: none).
void ConsoleHeldBytesSet(HeldBytes* held);
// Writes the bytes set, once (async-signal-safe; a second call writes nothing).
void ConsoleHeldBytesWrite();
// Around the program's own write of the bytes set: Take holds the signals
// that end the program on this thread and marks the bytes as being written,
// Give lets both go. Take returns false when an end is writing them (the
// program is ending): then the bytes must not be touched.
bool ConsoleHeldBytesTake(HeldBytes& held);
void ConsoleHeldBytesGive(HeldBytes& held);

// Puts a terminal on standard input into key mode (no-op for files and pipes).
void ConsoleKeysBegin();
// Gives the terminal its settings back.
void ConsoleKeysEnd();

// One waiting key without waiting and without echo, or kNoKey. Costs no
// system call while a buffered byte is left or the input has ended; a
// terminal or pipe is looked at no more than once a millisecond.
int KeyPoll();

}  // namespace bpnet::detail
