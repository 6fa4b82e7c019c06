#include "console.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

enum class KeySource { Unknown, File, Stream, Terminal, None };

struct KeyState {
  KeySource source = KeySource::Unknown;
  unsigned char buffer[4096];
  int length = 0;
  int next = 0;
  bool ended = false;          // end of file or pipe: no more keys
  long long lastLookNs = -1;   // when a terminal or pipe was last found empty
  bool rawMode = false;
  struct termios saved;
};

KeyState keys;

long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void RestoreTerminal() {
  if (keys.rawMode) {
    tcsetattr(STDIN_FILENO, TCSANOW, &keys.saved);
    keys.rawMode = false;
  }
}

void OnInterrupt(int) {
  RestoreTerminal();
  _exit(130);
}

void Classify() {
  struct stat info;
  if (fstat(STDIN_FILENO, &info) != 0) {
    keys.source = KeySource::None;
  } else if (isatty(STDIN_FILENO)) {
    keys.source = KeySource::Terminal;
  } else if (S_ISREG(info.st_mode)) {
    keys.source = KeySource::File;
  } else {
    keys.source = KeySource::Stream;
  }
  std::atexit(RestoreTerminal);
  signal(SIGINT, OnInterrupt);
}

// Reads what is waiting into the buffer. Files are read as needed; a pipe or
// terminal only when poll says a byte is there.
void Refill() {
  keys.next = keys.length = 0;
  if (keys.source != KeySource::File) {
    struct pollfd waiting = {STDIN_FILENO, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0) return;
  }
  ssize_t got = read(STDIN_FILENO, keys.buffer, sizeof keys.buffer);
  if (got > 0) {
    keys.length = static_cast<int>(got);
  } else if (keys.source != KeySource::Terminal) {
    keys.ended = true;  // end of input (or an input that can't be read)
  }
}

// Cursor and function keys arrive as Escape followed by more bytes in the
// same read; the whole sequence counts as one key and is ignored.
bool SkipEscapeSequence() {
  if (keys.next >= keys.length) return false;  // a lone Escape
  unsigned char lead = keys.buffer[keys.next++];
  if (lead == '[' || lead == 'O') {
    while (keys.next < keys.length) {
      unsigned char c = keys.buffer[keys.next++];
      if (c >= 0x40 && c <= 0x7e) break;  // final byte of the sequence
    }
  }
  return true;
}

}  // namespace

void ConsoleKeysBegin() {
  if (keys.source == KeySource::Unknown) Classify();
  if (keys.source != KeySource::Terminal || keys.rawMode) return;
  if (tcgetattr(STDIN_FILENO, &keys.saved) != 0) return;
  struct termios raw = keys.saved;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) keys.rawMode = true;
}

void ConsoleKeysEnd() { RestoreTerminal(); }

int KeyPoll() {
  if (keys.next >= keys.length) {
    if (keys.ended || keys.source == KeySource::None) return kNoKey;
    if (keys.source == KeySource::Unknown) Classify();
    long long now = 0;
    if (keys.source != KeySource::File) {
      // Only an input found empty is left alone for a millisecond.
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
  int key = keys.buffer[keys.next++];
  if (key == kEscapeKey && keys.source == KeySource::Terminal && SkipEscapeSequence()) {
    return kNoKey;  // the sequence was this poll's key, and it means nothing
  }
  return key;
}
