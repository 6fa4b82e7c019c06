#include "sys/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>

namespace bpnet::detail {

namespace {

enum class KeySource { Unknown, File, Stream, Terminal, None };

struct KeyState {
  KeySource source = KeySource::Unknown;
  unsigned char buffer[4096];
  int length = 0;
  int next = 0;
  bool ended = false;          // end of file or pipe: no more keys
  long long lastLookNs = -1;   // when a terminal or pipe was last found empty
};

KeyState keys;

// The terminal's settings while a run trains. Signal handlers read these:
// `saved` and `raw` are filled before `rawMode` is set, with the signals
// held (see HoldSignals).
struct TerminalState {
  volatile sig_atomic_t rawMode = 0;  // key mode is on (a run is training)
  struct termios saved;               // the settings found before training
  struct termios raw;                 // key mode: non-canonical, no echo
};

TerminalState terminal;

volatile sig_atomic_t progressLineOpen = 0;

// The program's ends after a signal, set before any handler is.
ConsoleEnds ends = {nullptr, nullptr};

// While a run trains: a stop signal is kept in stopSignal, for the loop.
// Any thread may take a signal, so the first one is taken by an exchange
// (lock-free, so safe in a handler).
volatile sig_atomic_t stopsDeferred = 0;
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a handler may only use lock-free atomics");

long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void RestoreTerminal() {
  if (terminal.rawMode) {
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal.saved);
    terminal.rawMode = 0;
  }
}

// Only async-signal-safe calls from here to the end of the handlers.

// The settings before training, without leaving key mode (for a stop).
void PutSavedSettings() {
  if (terminal.rawMode) tcsetattr(STDIN_FILENO, TCSANOW, &terminal.saved);
}

// An open progress line gets its line end.
void EndProgressLine() {
  if (progressLineOpen) {
    progressLineOpen = 0;
    if (write(STDERR_FILENO, "\n", 1) < 0) { /* nothing more to do */ }
  }
}

// Ctrl-C, kill, hang-up, Ctrl-\: the terminal back, then the end with the
// status a shell gives for that signal (128 + its number). While a run
// trains, the first Ctrl-C, kill or hang-up is kept instead, for the loop
// to stop and save; Ctrl-\ still quits at once.
void OnEndSignal(int sig) {
  int none = 0;
  if (stopsDeferred && sig != SIGQUIT && stopSignal.compare_exchange_strong(none, sig)) return;
  PutSavedSettings();
  EndProgressLine();
  ConsoleHeldBytesWrite();
  ends.atOnce(128 + sig);
}

// Any other signal that ends the program: the terminal back, then the
// signal's own default action.
void OnOtherEndSignal(int sig) {
  PutSavedSettings();
  EndProgressLine();
  ConsoleHeldBytesWrite();
  ends.bySignal(sig);
}

// A fault: the terminal back; the handler was reset on entry, so the fault
// repeats with the default action (a core dump where enabled).
void OnFault(int) { PutSavedSettings(); }

// Ctrl-Z: the terminal back before the program stops; key mode again when
// it goes on (OnContinue).
void OnStop(int) {
  const int savedErrno = errno;
  PutSavedSettings();
  signal(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stops here until SIGCONT
  struct sigaction again = {};
  again.sa_handler = OnStop;
  again.sa_flags = SA_RESTART;
  sigemptyset(&again.sa_mask);
  sigaction(SIGTSTP, &again, nullptr);
  errno = savedErrno;
}

// Key mode back after a stop, when still training and in the foreground
// (from the background, changing the terminal would stop the program again).
void OnContinue(int) {
  const int savedErrno = errno;
  if (terminal.rawMode && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal.raw);
  }
  errno = savedErrno;
}

// Installs the handler, except where the signal was ignored when the program
// started (nohup, a background job of a shell without job control): an
// ignored signal stays ignored.
void Handle(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction current;
  if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags | SA_RESTART;  // a handler that returns doesn't break a read or write
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

const std::initializer_list<int> kEndSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const std::initializer_list<int> kOtherEndSignals = {SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                                     SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
                                                     SIGPOLL,
#endif
#ifdef SIGPWR
                                                     SIGPWR,
#endif
#ifdef SIGSTKFLT
                                                     SIGSTKFLT,
#endif
};

// The signals whose handlers touch the terminal, held while key mode is
// switched so a handler never sees it half done.
struct HoldSignals {
  sigset_t previous;
  HoldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kEndSignals) sigaddset(&held, sig);
    for (int sig : kOtherEndSignals) sigaddset(&held, sig);
    sigaddset(&held, SIGTSTP);
    sigaddset(&held, SIGCONT);
    sigprocmask(SIG_BLOCK, &held, &previous);
  }
  ~HoldSignals() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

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

void StandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor: this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

void ConsoleProgressLineOpen(bool open) { progressLineOpen = open ? 1 : 0; }

void ConsoleProgressLineEnd() { EndProgressLine(); }

namespace {
sigset_t heldBytesMask;  // the signal mask before ConsoleHeldBytesTake
}  // namespace

bool ConsoleHeldBytesTake(HeldBytes& held) {
  sigset_t endSignals;
  sigemptyset(&endSignals);
  for (int sig : kEndSignals) sigaddset(&endSignals, sig);
  for (int sig : kOtherEndSignals) sigaddset(&endSignals, sig);
  sigprocmask(SIG_BLOCK, &endSignals, &heldBytesMask);
  int free = 0;
  if (held.state.compare_exchange_strong(free, 1)) return true;
  sigprocmask(SIG_SETMASK, &heldBytesMask, nullptr);
  return false;
}

void ConsoleHeldBytesGive(HeldBytes& held) {
  held.state.store(0);
  sigprocmask(SIG_SETMASK, &heldBytesMask, nullptr);
}

void ConsoleStopsDeferred(bool deferred) { stopsDeferred = deferred ? 1 : 0; }

int ConsoleStopSignal() { return stopSignal.load(); }

void ConsoleSignalsSetUp(const ConsoleEnds& programEnds) {
  ends = programEnds;
  std::atexit(RestoreTerminal);
  for (int sig : kEndSignals) Handle(sig, OnEndSignal);
  for (int sig : kOtherEndSignals) Handle(sig, OnOtherEndSignal);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) Handle(sig, OnOtherEndSignal);
#endif
  // Faults keep a handler someone else put there first (a sanitizer's).
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      Handle(sig, OnFault, static_cast<int>(SA_RESETHAND | SA_NODEFER));
    }
  }
  Handle(SIGTSTP, OnStop);
  Handle(SIGCONT, OnContinue);
  // A write beyond the file size limit is a write error like a full disk.
  signal(SIGXFSZ, SIG_IGN);
}

void ConsoleKeysBegin() {
  if (keys.source == KeySource::Unknown) Classify();
  if (keys.source != KeySource::Terminal || terminal.rawMode) return;
  HoldSignals held;
  if (tcgetattr(STDIN_FILENO, &terminal.saved) != 0) return;
  terminal.raw = terminal.saved;
  terminal.raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  terminal.raw.c_cc[VMIN] = 0;
  terminal.raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &terminal.raw) == 0) terminal.rawMode = 1;
}

void ConsoleKeysEnd() {
  HoldSignals held;
  RestoreTerminal();
}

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

}  // namespace bpnet::detail
