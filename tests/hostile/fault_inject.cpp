// Faults injected into the program under test, loaded with LD_PRELOAD.
// BPNET_FAULT picks one:
//   interrupt-at-fsync   SIGINT arrives while a file is being flushed
//   signal-at-fsync:N    signal number N arrives there
//   kill-at-fsync        the program is killed there (SIGKILL)
//   fail-fsync           the flush fails
//   fail-rename          the rename over the target fails (EIO)
//   fail-rename:NAME     the rename over the file NAME fails (EIO)
//   refuse-rename        every rename is refused as over a mount point (EBUSY)
//   fail-alloc:BYTES     every request for BYTES or more of memory fails
//   limit-as:BYTES       the address-space limit reads as BYTES
//   limit-data:BYTES     the data-size limit reads as BYTES
//   cgroup:FOLDER        /proc/self/cgroup and /proc/self/mountinfo are read
//                        from FOLDER/cgroup and FOLDER/mountinfo
//   fail-thread-create   no thread can be created (EAGAIN, as at a process limit)
//   fail-thread-create:N threads after the first N can't be created
//   watch-thread-create  threads are created as usual
// With BPNET_FAULT_NOTE=FILE, every thread creation refused here or failed
// in the system adds a line "refused" or "failed" to FILE, so that a test
// can tell that the fault was met.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <string>

namespace {

// Looked up on every call: a call made while the program is still being
// loaded (a sanitizer's first allocations) comes before the environment.
const char* Fault() { return getenv("BPNET_FAULT"); }

bool FaultIs(const char* name) { return Fault() && strcmp(Fault(), name) == 0; }

// The value of a fault NAME:VALUE, or null for another fault.
const char* FaultValue(const char* name) {
  const size_t n = strlen(name);
  const char* fault = Fault();
  if (!fault || strncmp(fault, name, n) != 0 || fault[n] != ':') return nullptr;
  return fault + n + 1;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// ---- memory: requests at or above a size fail ----

size_t allocLimit = 0;  // 0: no fault (until the library's start-up has run)
bool inDlsym = false;

__attribute__((constructor)) void ReadAllocLimit() {
  const char* limit = FaultValue("fail-alloc");
  if (limit) allocLimit = strtoull(limit, nullptr, 10);
}

bool AllocFails(size_t bytes) { return allocLimit != 0 && bytes >= allocLimit; }

// dlsym may itself ask for memory before the real functions are known:
// that comes from here and is never given back.
alignas(16) char early[1 << 16];
size_t earlyUsed = 0;

void* Early(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  if (earlyUsed + bytes > sizeof early) return nullptr;
  void* p = early + earlyUsed;
  earlyUsed += bytes;
  return p;
}

bool IsEarly(void* p) { return p >= early && p < early + sizeof early; }

typedef void* (*MallocFn)(size_t);
typedef void* (*CallocFn)(size_t, size_t);
typedef void* (*ReallocFn)(void*, size_t);
typedef void (*FreeFn)(void*);

MallocFn realMalloc = nullptr;
CallocFn realCalloc = nullptr;
ReallocFn realRealloc = nullptr;
FreeFn realFree = nullptr;

bool Resolve() {
  if (realMalloc) return true;
  if (inDlsym) return false;
  inDlsym = true;
  realMalloc = Next<MallocFn>("malloc");
  realCalloc = Next<CallocFn>("calloc");
  realRealloc = Next<ReallocFn>("realloc");
  realFree = Next<FreeFn>("free");
  inDlsym = false;
  return realMalloc != nullptr;
}

}  // namespace

extern "C" void* malloc(size_t bytes) {
  if (!Resolve()) return Early(bytes);
  if (AllocFails(bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realMalloc(bytes);
}

extern "C" void* calloc(size_t n, size_t size) {
  if (!Resolve()) return Early(n * size);  // Early memory is zero
  if (size != 0 && n > static_cast<size_t>(-1) / size) return nullptr;
  if (AllocFails(n * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realCalloc(n, size);
}

extern "C" void* realloc(void* p, size_t bytes) {
  if (!Resolve() || IsEarly(p)) {
    void* q = Resolve() ? malloc(bytes) : Early(bytes);
    if (q && p) memcpy(q, p, bytes);  // (early blocks are small and never shrink here)
    return q;
  }
  if (AllocFails(bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realRealloc(p, bytes);
}

extern "C" void free(void* p) {
  if (!p || IsEarly(p)) return;
  if (Resolve()) realFree(p);
}

// operator new on top of the malloc above (also where a sanitizer would
// otherwise answer it itself).
void* operator new(size_t bytes) {
  for (;;) {
    if (void* p = malloc(bytes ? bytes : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return operator new(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t bytes, const std::nothrow_t& t) noexcept { return operator new(bytes, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

// ---- saving ----

extern "C" int fsync(int fd) {
  if (FaultIs("interrupt-at-fsync")) kill(getpid(), SIGINT);
  if (const char* sig = FaultValue("signal-at-fsync")) kill(getpid(), atoi(sig));
  if (FaultIs("kill-at-fsync")) kill(getpid(), SIGKILL);
  if (FaultIs("fail-fsync")) {
    errno = EIO;
    return -1;
  }
  return Next<int (*)(int)>("fsync")(fd);
}

namespace {

// The fault's errno for a rename over `to`, or 0.
int RenameFault(const char* to) {
  const char* base = strrchr(to, '/');
  base = base ? base + 1 : to;
  const char* only = FaultValue("fail-rename");
  if (FaultIs("fail-rename") || (only && strcmp(only, base) == 0)) return EIO;
  if (FaultIs("refuse-rename")) return EBUSY;
  return 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  if (int error = RenameFault(to)) {
    errno = error;
    return -1;
  }
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (int error = RenameFault(to)) {
    errno = error;
    return -1;
  }
  return Next<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}

// ---- what the program learns of its memory limits ----

extern "C" int getrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
  const int result = Next<int (*)(__rlimit_resource_t, struct rlimit*)>("getrlimit")(resource, limit);
  const char* value = resource == RLIMIT_AS ? FaultValue("limit-as")
                      : resource == RLIMIT_DATA ? FaultValue("limit-data") : nullptr;
  if (result == 0 && value) limit->rlim_cur = strtoull(value, nullptr, 10);
  return result;
}

extern "C" FILE* fopen(const char* name, const char* mode) {
  std::string redirected;
  if (const char* folder = FaultValue("cgroup")) {
    if (strcmp(name, "/proc/self/cgroup") == 0) redirected = std::string(folder) + "/cgroup";
    if (strcmp(name, "/proc/self/mountinfo") == 0) redirected = std::string(folder) + "/mountinfo";
  }
  return Next<FILE* (*)(const char*, const char*)>("fopen")(
      redirected.empty() ? name : redirected.c_str(), mode);
}

// ---- threads ----

namespace {

void Note(const char* line) {
  const char* name = getenv("BPNET_FAULT_NOTE");
  if (!name) return;
  if (FILE* f = fopen(name, "a")) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  static int made = 0;  // the program creates its threads from one thread
  const char* after = FaultValue("fail-thread-create");
  if (FaultIs("fail-thread-create") || (after && made >= atoi(after))) {
    Note("refused");
    return EAGAIN;
  }
  const int status = Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
      "pthread_create")(thread, attr, start, arg);
  if (status != 0)
    Note("failed");
  else
    ++made;
  return status;
}
