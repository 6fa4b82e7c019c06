/*
 * Splits and joins file names as plain text, without asking the system whether anything exists by
 * them.
 */
#include "sys/file_names.h"

namespace bpnet::detail {

// With no NUL in the name, find gives npos and substr keeps all of it.
std::string SaveName(const std::string& fileName) { return fileName.substr(0, fileName.find('\0')); }

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";  // and a drive's colon is no folder of its own
constexpr const char* kSeparator = "\\";
#else
constexpr const char* kSeparators = "/";
constexpr const char* kSeparator = "/";
#endif

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  // Keeps the root's separator: "/a" gives "/", where the cut below would give an empty name.
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ShownName(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  // Avoids a doubled separator: "/" and "a" give "/a". back() needs a folder name that is not
  // empty.
  const bool ends = std::string(kSeparators).find(folder.back()) != std::string::npos;
  return folder + (ends ? "" : kSeparator) + name;
}

}  // namespace bpnet::detail
