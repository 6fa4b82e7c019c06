#include "sys/memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#define BPNET_HAVE_RLIMIT 1
#endif

namespace bpnet::detail {

namespace {

size_t PhysicalMemory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 &&
      static_cast<size_t>(pages) <= SIZE_MAX / static_cast<size_t>(pageSize)) {
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
  }
#endif
  return SIZE_MAX;
}

#ifdef BPNET_HAVE_RLIMIT
// The soft limit of a resource in bytes, SIZE_MAX for none.
size_t ResourceLimit(int resource) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
}
#endif

#ifdef __linux__
// The lines of a small text file (those of /proc and /sys).
std::vector<std::string> FileLines(const std::string& name) {
  std::vector<std::string> lines;
  std::FILE* f = std::fopen(name.c_str(), "r");
  if (!f) return lines;
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::fclose(f);
  return lines;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// A limit file's value in bytes: a number, or "max" (v2) for none. Values
// near 2^63 (v1's "no limit") are no limit either.
size_t LimitFileValue(const std::string& name) {
  const std::vector<std::string> lines = FileLines(name);
  if (lines.empty() || lines[0].empty() || lines[0][0] < '0' || lines[0][0] > '9') return SIZE_MAX;
  const unsigned long long value = std::strtoull(lines[0].c_str(), nullptr, 10);
  return value >= (1ULL << 62) || value > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(value);
}

// Where a cgroup hierarchy is mounted: the mount point and the hierarchy's
// path that appears there.
struct CgroupMount {
  std::string point, root;
};

// The v2 hierarchy (memoryController empty) or the v1 hierarchy that holds
// the memory controller, from /proc/self/mountinfo.
bool FindMount(bool v2, CgroupMount& mount) {
  for (const std::string& line : FileLines("/proc/self/mountinfo")) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> head = Split(line.substr(0, dash), ' ');
    const std::vector<std::string> tail = Split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    bool wanted = false;
    if (v2) {
      wanted = tail[0] == "cgroup2";
    } else if (tail[0] == "cgroup") {
      for (const std::string& option : Split(tail[2], ',')) wanted = wanted || option == "memory";
    }
    if (wanted) {
      mount.root = head[3];
      mount.point = head[4];
      return true;
    }
  }
  return false;
}

// The least memory limit of the process's own cgroup and the cgroups above
// it, in the hierarchy mounted at `mount`; `path` is the process's cgroup
// in that hierarchy and `file` the name of the limit file.
size_t HierarchyLimit(const CgroupMount& mount, std::string path, const char* file) {
  if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0) {
    path = path.substr(mount.root.size());  // the part below what is mounted
  } else if (mount.root != "/") {
    return SIZE_MAX;  // the process's cgroup is not visible through this mount
  }
  size_t limit = SIZE_MAX;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    limit = std::min(limit, LimitFileValue(mount.point + path + "/" + file));
    if (path.empty()) return limit;
    path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
}

// The memory limit of the process's cgroup: memory.max (v2) or
// memory.limit_in_bytes (v1), SIZE_MAX where there is none.
size_t CgroupLimit() {
  size_t limit = SIZE_MAX;
  for (const std::string& line : FileLines("/proc/self/cgroup")) {
    // ID:CONTROLLERS:PATH; v2 is "0::PATH".
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    CgroupMount mount;
    if (controllers.empty()) {
      if (FindMount(true, mount)) limit = std::min(limit, HierarchyLimit(mount, path, "memory.max"));
    } else {
      bool memory = false;
      for (const std::string& c : Split(controllers, ',')) memory = memory || c == "memory";
      if (memory && FindMount(false, mount)) {
        limit = std::min(limit, HierarchyLimit(mount, path, "memory.limit_in_bytes"));
      }
    }
  }
  return limit;
}
#endif

}  // namespace

size_t MemoryLimit() {
  static const size_t limit = [] {
    size_t bytes = PhysicalMemory();
#ifdef BPNET_HAVE_RLIMIT
    bytes = std::min(bytes, ResourceLimit(RLIMIT_AS));
#ifdef RLIMIT_DATA
    bytes = std::min(bytes, ResourceLimit(RLIMIT_DATA));
#endif
#endif
#ifdef __linux__
    bytes = std::min(bytes, CgroupLimit());
#endif
    return bytes;
  }();
  return limit;
}

}  // namespace bpnet::detail
