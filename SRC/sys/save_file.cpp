#include "sys/save_file.h"

#include <cstdlib>

std::string SaveName(const std::string& fileName) { return fileName.substr(0, fileName.find('\0')); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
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
  const char* tmp = std::getenv("TMPDIR");
  add(tmp && *tmp ? tmp : "/tmp");
  return folders;
}

std::string RescueFileName(const std::string& target, int attempt, size_t nameMax) {
  const std::string suffix = ".rescued" + (attempt == 0 ? "" : "-" + std::to_string(attempt));
  std::string base = BaseNameOf(target);
  if (base.empty() || base == "." || base == ".." || base.size() + suffix.size() > nameMax) base = "bpnet";
  return base + suffix;
}

std::string ShownName(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  return folder + (folder.back() == '/' ? "" : "/") + name;
}

std::string WriteRescueFile(const std::string& target, const std::string& text) {
  for (const std::string& folder : RescueFolders(target, PlainFileOrNothing(target))) {
    const size_t nameMax = FolderNameMax(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = RescueFileName(target, attempt, nameMax);
      const NewFile result = WriteNewFile(folder, name, text);
      if (result == NewFile::kWritten) return ShownName(folder, name);
      if (result == NewFile::kFailed) break;  // the next folder
    }
  }
  return "";
}
