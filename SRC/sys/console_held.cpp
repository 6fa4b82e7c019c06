// The held bytes' final write (ConsoleHeldBytesSet), the same on every
// system: which end writes them, and the cut back to whole lines when the
// write falls short. The system's write and cut: sys/descriptor.h.
#include <atomic>
#include <cstdlib>

#include "sys/console.h"
#include "sys/descriptor.h"

namespace bpnet::detail {

namespace {

std::atomic<HeldBytes*> heldBytes{nullptr};

// Only async-signal-safe calls: a signal's end makes this write.
void WriteHeldBytes() {
  HeldBytes* held = heldBytes.exchange(nullptr);
  if (!held) return;
  // The program may be writing them on another thread (on POSIX not this
  // one: it holds the signals while it writes): that write ends first.
  int free = 0;
  while (!held->state.compare_exchange_weak(free, 2)) {
    if (free == 2) return;
    free = 0;
  }
  const size_t size = held->size.load();
  size_t done = 0;
  while (done < size) {
    const size_t n = DescriptorWritePart(held->fd, held->data + done, size - done);
    if (n == 0) {
      if (!DescriptorCutTo(held->fd, held->base.load())) { /* nothing more to do */ }
      return;
    }
    done += n;
  }
}

}  // namespace

void ConsoleHeldBytesSet(HeldBytes* held) {
  static const bool atExit = std::atexit(WriteHeldBytes) == 0;
  (void)atExit;
  heldBytes.store(held);
}

void ConsoleHeldBytesWrite() { WriteHeldBytes(); }

}  // namespace bpnet::detail
