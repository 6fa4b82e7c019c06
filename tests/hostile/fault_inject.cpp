// Faults injected into the save path of the program under test, loaded with
// LD_PRELOAD. BPNET_FAULT picks one:
//   interrupt-at-fsync  SIGINT arrives while the temporary is being flushed
//   kill-at-fsync       the program is killed there (SIGKILL)
//   fail-fsync          the flush fails
//   fail-rename         the rename over the target fails
//   fail-rename:NAME    the rename over the file NAME fails
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool FaultIs(const char* name) {
  const char* fault = getenv("BPNET_FAULT");
  return fault && strcmp(fault, name) == 0;
}

}  // namespace

extern "C" int fsync(int fd) {
  if (FaultIs("interrupt-at-fsync")) kill(getpid(), SIGINT);
  if (FaultIs("kill-at-fsync")) kill(getpid(), SIGKILL);
  if (FaultIs("fail-fsync")) {
    errno = EIO;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  const char* base = strrchr(to, '/');
  base = base ? base + 1 : to;
  const char* fault = getenv("BPNET_FAULT");
  if (FaultIs("fail-rename") ||
      (fault && strncmp(fault, "fail-rename:", 12) == 0 && strcmp(fault + 12, base) == 0)) {
    errno = EIO;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}
