// How much memory the program may ask for, Windows form (the POSIX one is in
// memory.cpp): the least of the machine's physical memory, the address space
// the process has, and the memory limits of a job object the process runs
// in (the limits a container or a service manager sets).
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "sys/memory.h"

namespace bpnet::detail {

namespace {

size_t Bytes(unsigned long long value) {
  return value > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(value);
}

size_t JobLimit() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info,
                                 nullptr)) {
    return SIZE_MAX;  // in no job
  }
  size_t limit = SIZE_MAX;
  const DWORD flags = info.BasicLimitInformation.LimitFlags;
  if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) limit = std::min(limit, info.ProcessMemoryLimit);
  if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) limit = std::min(limit, info.JobMemoryLimit);
  return limit;
}

}  // namespace

size_t MemoryLimit() {
  static const size_t limit = [] {
    size_t bytes = SIZE_MAX;
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
      bytes = std::min(Bytes(status.ullTotalPhys), Bytes(status.ullTotalVirtual));
    }
    return std::min(bytes, JobLimit());
  }();
  return limit;
}

}  // namespace bpnet::detail
