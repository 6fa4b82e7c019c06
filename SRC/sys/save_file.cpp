/*
 * Saves a text as a whole file and, when that fails, can put it in a rescue file under a name not
 * yet taken. WriteWholeFile tries the save first; WriteRescueFile then walks the folders from
 * RescueFolders and the names from RescueFileName until one write succeeds. The file system work
 * is left to the platform functions declared in the header.
 */
#include "sys/save_file.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace bpnet::detail {

std::vector<std::string> RescueFolders(const std::string& target, bool besideTarget) {
  std::vector<std::string> folders;
  // Drops empty names and repeats but keeps the order, so a target in the current folder doesn't
  // have "." tried twice.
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
  // The count goes into the top bits, so two calls at the same clock readings still start from
  // different states.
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
  // For a target "net", attempt 0 gives "net.rescued", 7 gives "net.rescued-7", and 100 or more
  // ends in six random letters.
  const std::string suffix = ".rescued" + (attempt == 0                  ? std::string()
                                           : attempt < kNumberedRescues ? "-" + std::to_string(attempt)
                                                                        : "-" + RandomLetters(6));
  std::string base = BaseNameOf(target);
  // With nameMax 255, a base of 250 plus the 8 of ".rescued" makes 258, so "bpnet" takes its
  // place.
  if (base.empty() || base == "." || base == ".." || base.size() + suffix.size() > nameMax) base = "bpnet";
  return base + suffix;
}

bool WriteWholeFile(const std::string& fileName, const std::string& text, std::string* rescued,
                    const std::string& limitFrom, SaveSync sync) {
  SaveHold held;
  if (SaveWhole(fileName, text, limitFrom, sync)) return true;
  // Cut at the first NUL here, because WriteRescueFile takes its target as it stands.
  if (rescued) *rescued = WriteRescueFile(SaveName(fileName), text, limitFrom);
  return false;
}

std::string WriteRescueFile(const std::string& target, const std::string& text, const std::string& limitFrom) {
  const std::string& limit = limitFrom.empty() ? target : limitFrom;
  for (const std::string& folder : RescueFolders(target, PlainFileOrNothing(target))) {
    const size_t nameMax = FolderNameMax(folder);
    for (int attempt = 0; attempt < kRescueAttempts; ++attempt) {
      const std::string name = RescueFileName(target, attempt, nameMax);
      const NewFile result = WriteNewFile(folder, name, text, limit);
      if (result == NewFile::kWritten) return ShownName(folder, name);
      // A taken name (kExists) only moves on to the next attempt; after a real failure the
      // folder's other names are not tried.
      if (result == NewFile::kFailed) break;  // the next folder
    }
  }
  return "";
}

// The same file: one name, or one file system's one file by another name
// (FileIdOf tells each system's identity).
bool SameRegularFile(const std::string& a, const FileId& aId, const std::string& b,
                     const FileId& bId) {
  if (!aId.regular) return false;
  if (SaveName(a) == SaveName(b)) return true;
  // An id that was not found keeps volume and index at 0, which stand for no file, so found is
  // tested before they are compared.
  return bId.found && aId.volume == bId.volume && aId.index == bId.index;
}

}  // namespace bpnet::detail
