// Faults injected into the save path of the program under test, loaded with
// LD_PRELOAD. BPNET_FAULT picks one:
//   interrupt-at-fsync  SIGINT arrives while the temporary is being flushed
//   kill-at-fsync       the program is killed there (SIGKILL)
//   fail-fsync          the flush fails
//   fail-rename         the rename over the target fails
//   fail-rename:NAME    the rename over the file NAME fails
//   fail-thread-create  no thread can be created (EAGAIN, as at a process limit)
//   fail-thread-create:N  threads after the first N can't be created
//   watch-thread-create   threads are created as usual
// With BPNET_FAULT_NOTE=FILE, every thread creation refused here or failed
// in the system adds a line "refused" or "failed" to FILE, so that a test
// can tell that the fault was met.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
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

void Note(const char* line) {
  const char* name = getenv("BPNET_FAULT_NOTE");
  if (!name) return;
  if (FILE* f = fopen(name, "a")) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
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

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  static int made = 0;  // the program creates its threads from one thread
  const char* fault = getenv("BPNET_FAULT");
  const bool refuse = FaultIs("fail-thread-create") ||
                      (fault && strncmp(fault, "fail-thread-create:", 19) == 0 && made >= atoi(fault + 19));
  if (refuse) {
    Note("refused");
    return EAGAIN;
  }
  typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  const int status = real(thread, attr, start, arg);
  if (status != 0)
    Note("failed");
  else
    ++made;
  return status;
}
