// The parts of a file's name that saving works with, the same on every
// system but for the folder separators (Windows also takes a backslash).
#pragma once

#include <string>

namespace bpnet::detail {

// The name a save works with: it ends at its first NUL byte.
std::string SaveName(const std::string& fileName);

// The folder part and the last part of a name ("." and the name when it has
// no folder part).
std::string FolderOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// The name a file in a folder is shown with: without "./" for the current folder.
std::string ShownName(const std::string& folder, const std::string& name);

}  // namespace bpnet::detail
