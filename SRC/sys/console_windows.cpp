// The console during training, Windows forms (the POSIX ones are in
// console.cpp; the behaviour is the same).
//
// At a console, key mode turns off line input and echo while a run trains
// and restores the mode found before on every way out; keys are read with
// _kbhit and _getch. From a file or pipe, the bytes are the key presses, one
// taken per poll. Ctrl-C and Ctrl-Break give the console its mode back and
// end the program with status 130 (as SIGINT does elsewhere); closing the
// console, logging off and shutting down end it with 129 (as SIGHUP).
#include <windows.h>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sys/break_hold_windows.h"
#include "sys/console.h"

namespace bpnet::detail {

namespace {

enum class KeySource { Unknown, File, Stream, Console, None };

struct KeyState {
  KeySource source = KeySource::Unknown;
  HANDLE handle = INVALID_HANDLE_VALUE;
  unsigned char buffer[4096];
  int length = 0;
  int next = 0;
  bool ended = false;          // end of file or pipe: no more keys
  long long lastLookNs = -1;   // when a console or pipe was last found empty
};

KeyState keys;

// The console's input mode while a run trains. The handler thread reads
// these; `saved` is filled before `keyMode` is set.
struct ConsoleState {
  volatile LONG keyMode = 0;
  DWORD saved = 0;
};

ConsoleState console;

volatile LONG progressLineOpen = 0;

// While a run trains: Ctrl-C or Ctrl-Break is kept in stopSignal (as
// SIGINT's number), for the loop.
volatile LONG stopsDeferred = 0;
volatile LONG stopSignal = 0;

// The break keys wait while a save is under way (BreakHoldBegin): the
// handler thread takes this lock before it ends the program.
// The program's ends after a break key or a closed console, set before the
// handler is.
ConsoleEnds ends = {nullptr, nullptr};

CRITICAL_SECTION holdLock;
volatile LONG holdReady = 0;

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RestoreConsole() {
  if (InterlockedExchange(&console.keyMode, 0) != 0) {
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), console.saved);
  }
}

// Runs on a thread of its own. A save in progress finishes first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  int status;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      status = 130;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      status = 129;
      break;
    default:
      return FALSE;
  }
  // The first break key while a run trains stops the loop after its
  // iteration, which saves what it has. (Closing the console can't wait:
  // the system ends the program when this returns.)
  if (status == 130 && stopsDeferred && InterlockedCompareExchange(&stopSignal, 2, 0) == 0) {
    return TRUE;
  }
  if (holdReady) EnterCriticalSection(&holdLock);
  RestoreConsole();
  if (InterlockedExchange(&progressLineOpen, 0) != 0) {
    // An open progress line gets its line end.
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &written, nullptr);
  }
  ConsoleHeldBytesWrite();
  ends.atOnce(status);  // no stream is flushed, as after a signal elsewhere
  return TRUE;          // (not reached: the program has ended)
}

void Classify() {
  keys.handle = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (keys.handle == INVALID_HANDLE_VALUE || keys.handle == nullptr) {
    keys.source = KeySource::None;
    return;
  }
  switch (GetFileType(keys.handle)) {
    case FILE_TYPE_DISK:
      keys.source = KeySource::File;
      break;
    case FILE_TYPE_PIPE:
      keys.source = KeySource::Stream;
      break;
    case FILE_TYPE_CHAR:
      // A console, or a device such as NUL that reads as an empty file.
      keys.source = GetConsoleMode(keys.handle, &mode) ? KeySource::Console : KeySource::File;
      break;
    default:
      keys.source = KeySource::None;
      break;
  }
}

// Reads what is waiting into the buffer: files as needed, a pipe only what
// it holds now.
void Refill() {
  keys.next = keys.length = 0;
  DWORD want = sizeof keys.buffer;
  if (keys.source == KeySource::Stream) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(keys.handle, nullptr, 0, nullptr, &waiting, nullptr)) {
      keys.ended = true;  // the writer has gone
      return;
    }
    if (waiting == 0) return;
    if (waiting < want) want = waiting;
  }
  DWORD got = 0;
  if (ReadFile(keys.handle, keys.buffer, want, &got, nullptr) && got > 0) {
    keys.length = static_cast<int>(got);
  } else {
    keys.ended = true;  // end of input (or an input that can't be read)
  }
}

// One key from the console. Function and cursor keys arrive as 0 or 0xE0
// followed by a second code; the pair counts as one key and is ignored, as a
// terminal's escape sequence is. Ctrl-C read as a key (the console hands it
// over as code 3 while _getch reads) ends the program as the event does.
int ConsoleKey() {
  if (!_kbhit()) return kNoKey;
  const int key = _getch();
  if (key == 0 || key == 0xE0) {
    _getch();
    return kNoKey;
  }
  if (key == 3) OnConsoleEvent(CTRL_C_EVENT);
  return key;
}

}  // namespace

void BreakHoldBegin() {
  if (holdReady) EnterCriticalSection(&holdLock);
}

void BreakHoldEnd() {
  if (holdReady) LeaveCriticalSection(&holdLock);
}

void StandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2) continue;
    const int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened >= 0 && opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
}

void ConsoleProgressLineOpen(bool open) { InterlockedExchange(&progressLineOpen, open ? 1 : 0); }

void ConsoleProgressLineEnd() {
  if (InterlockedExchange(&progressLineOpen, 0) != 0) std::fputs("\n", stderr);
}

// The console's events come on a thread of their own, which waits for the
// program's write: nothing to hold on this one.
bool ConsoleHeldBytesTake(HeldBytes& held) {
  int free = 0;
  return held.state.compare_exchange_strong(free, 1);
}

void ConsoleHeldBytesGive(HeldBytes& held) { held.state.store(0); }

void ConsoleStopsDeferred(bool deferred) { InterlockedExchange(&stopsDeferred, deferred ? 1 : 0); }

int ConsoleStopSignal() { return static_cast<int>(stopSignal); }

void ConsoleSignalsSetUp(const ConsoleEnds& programEnds) {
  ends = programEnds;
  InitializeCriticalSection(&holdLock);
  holdReady = 1;
  // No message boxes for faults or missing drives: a console program fails
  // on the console.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  std::atexit(RestoreConsole);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void ConsoleKeysBegin() {
  if (keys.source == KeySource::Unknown) Classify();
  if (keys.source != KeySource::Console || console.keyMode) return;
  DWORD mode;
  if (!GetConsoleMode(keys.handle, &mode)) return;
  console.saved = mode;
  // Ctrl-C stays a break key (processed input); no line editing, no echo.
  const DWORD withoutEcho = mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  if (SetConsoleMode(keys.handle, withoutEcho)) {
    InterlockedExchange(&console.keyMode, 1);
  }
}

void ConsoleKeysEnd() { RestoreConsole(); }

int KeyPoll() {
  if (keys.source == KeySource::Unknown) Classify();
  if (keys.source == KeySource::Console) {
    // The console is looked at no more than once a millisecond.
    const long long now = NowNs();
    if (keys.lastLookNs >= 0 && now - keys.lastLookNs < 1000000) return kNoKey;
    const int key = ConsoleKey();
    keys.lastLookNs = key == kNoKey ? now : -1;
    return key;
  }
  if (keys.next >= keys.length) {
    if (keys.ended || keys.source == KeySource::None) return kNoKey;
    long long now = 0;
    if (keys.source == KeySource::Stream) {
      now = NowNs();
      if (keys.lastLookNs >= 0 && now - keys.lastLookNs < 1000000) return kNoKey;
    }
    Refill();
    if (keys.next >= keys.length) {
      keys.lastLookNs = now;
      return kNoKey;
    }
    keys.lastLookNs = -1;
  }
  return keys.buffer[keys.next++];
}

}  // namespace bpnet::detail
