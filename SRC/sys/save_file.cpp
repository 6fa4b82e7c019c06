#include "sys/save_file.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace bpnet::detail {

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
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> RescueFolders(const std::string& target, bool besideTarget) {
  std::vector<std::string> folders;
  auto add = [&](const std::string& folder) {
    if (folder.empty()) return;
    for (const std::string& f : folders)
      if (f == folder) return;
    folders.push_back(folder);
  };
  if (besideTarget) add(FolderOf(target));
  add(".");
#ifdef _WIN32
  const char* tmp = std::getenv("TEMP");
  if (!tmp || !*tmp) tmp = std::getenv("TMP");
  if (tmp && *tmp) add(tmp);
#else
  const char* tmp = std::getenv("TMPDIR");
  add(tmp && *tmp ? tmp : "/tmp");
#endif
  return folders;
}

namespace {

// Letters and digits that another user can't guess ahead of time well
// enough to take every name: the clock, the address space's layout and a
// count, mixed (splitmix64).
std::string RandomLetters(int count) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t calls = 0;
  uint64_t state = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count() << 17) ^
                   reinterpret_cast<uintptr_t>(&calls) ^ (++calls << 48);
  std::string letters;
  for (int k = 0; k < count; ++k) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    letters += kLetters[(z ^ (z >> 31)) % 62];
  }
  return letters;
}

}  // namespace

std::string RescueFileName(const std::string& target, int attempt, size_t nameMax) {
  const std::string suffix = ".rescued" + (attempt == 0                  ? std::string()
                                           : attempt < kNumberedRescues ? "-" + std::to_string(attempt)
                                                                        : "-" + RandomLetters(6));
  std::string base = BaseNameOf(target);
  if (base.empty() || base == "." || base == ".." || base.size() + suffix.size() > nameMax) base = "bpnet";
  return base + suffix;
}

std::string ShownName(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  const bool ends = std::string(kSeparators).find(folder.back()) != std::string::npos;
  return folder + (ends ? "" : kSeparator) + name;
}

std::string WriteRescueFile(const std::string& target, const std::string& text, const std::string& limitFrom) {
  const std::string& limit = limitFrom.empty() ? target : limitFrom;
  for (const std::string& folder : RescueFolders(target, PlainFileOrNothing(target))) {
    const size_t nameMax = FolderNameMax(folder);
    for (int attempt = 0; attempt < kRescueAttempts; ++attempt) {
      const std::string name = RescueFileName(target, attempt, nameMax);
      const NewFile result = WriteNewFile(folder, name, text, limit);
      if (result == NewFile::kWritten) return ShownName(folder, name);
      if (result == NewFile::kFailed) break;  // the next folder
    }
  }
  return "";
}

}  // namespace bpnet::detail
