// The Windows forms of saving: a temporary beside the target moved over it
// (MoveFileEx, which replaces an existing file where rename would fail), or
// a write in place with the size reserved first; rescue files. The POSIX
// forms are in save_file_posix.cpp.
//
// Every text file the program writes on Windows has CR LF line ends, as a
// text-mode write gives them (the error log is written in text mode): each
// line end of the text becomes CR LF here.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "sys/break_hold_windows.h"
#include "sys/save_file.h"

namespace bpnet::detail {

namespace {

std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  const char last = folder.back();
  return folder + (last == '/' || last == '\\' || last == ':' ? "" : "\\") + name;
}

bool WriteAll(HANDLE file, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const size_t left = text.size() - done;
    const DWORD piece = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, piece, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

bool SetSize(HANDLE file, size_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

bool Rewind(HANDLE file) {
  LARGE_INTEGER start;
  start.QuadPart = 0;
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0;
}

// The file's text on the disk, unless the save leaves that to the system.
bool Flushed(HANDLE file, SaveSync sync) { return sync == SaveSync::kCached || FlushFileBuffers(file); }

// What can only be written where it is: the new size reserved first (the
// old contents stay while the disk has no room), written from the start,
// cut to the new size, flushed. What is not a disk file is simply written.
bool WriteInPlace(const std::string& fileName, const std::string& text, SaveSync sync) {
  HANDLE file = CreateFileA(fileName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  bool written;
  if (GetFileType(file) == FILE_TYPE_DISK) {
    LARGE_INTEGER old;
    written = GetFileSizeEx(file, &old);
    if (written && static_cast<unsigned long long>(old.QuadPart) < text.size()) {
      written = SetSize(file, text.size());
    }
    written = written && Rewind(file) && WriteAll(file, text) && SetSize(file, text.size()) &&
              Flushed(file, sync);
  } else {
    written = WriteAll(file, text);
  }
  written = CloseHandle(file) && written;
  if (!written && created) DeleteFileA(fileName.c_str());
  return written;
}

// A temporary's name beside `base`: BASE.tmpXXXXXX, or .bpnet.tmpXXXXXX when
// that would be too long for a folder entry.
std::string TemporaryName(const std::string& base, size_t nameMax, unsigned long long& seed) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";  // names ignore case
  std::string name = base.size() + 10 <= nameMax ? base + ".tmp" : std::string(".bpnet.tmp");
  for (int k = 0; k < 6; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    name += kLetters[(seed >> 33) % 36];
  }
  return name;
}

unsigned long long Seed() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<unsigned long long>(now.QuadPart) ^
         (static_cast<unsigned long long>(GetCurrentProcessId()) << 40);
}

// Writes through a temporary beside the target and moves it over the
// target. `attributes` are the existing target's, else INVALID_FILE_ATTRIBUTES.
bool ReplaceThroughTemporary(const std::string& target, const std::string& text, DWORD attributes,
                             SaveSync sync) {
  const bool existing = attributes != INVALID_FILE_ATTRIBUTES;
  const std::string folder = FolderOf(target);
  const size_t nameMax = FolderNameMax(folder);
  unsigned long long seed = Seed();
  std::string temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = InFolder(folder, TemporaryName(BaseNameOf(target), nameMax, seed));
    file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    // A folder we may not create in, holding a file we may write: the file
    // can only be written in place.
    return existing && GetLastError() == ERROR_ACCESS_DENIED ? WriteInPlace(target, text, sync) : false;
  }
  bool written = WriteAll(file, text) && Flushed(file, sync);
  written = CloseHandle(file) && written;
  if (!written) {
    DeleteFileA(temporary.c_str());
    return false;
  }
  if (!MoveFileExA(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    DeleteFileA(temporary.c_str());
    // A file the system won't replace (hidden, in use by another program
    // that allows writing): written in place.
    return existing && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
               ? WriteInPlace(target, text, sync)
               : false;
  }
  // The old file's attributes stay, as in a rewrite in place.
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  if (existing && (attributes & kept) != 0) SetFileAttributesA(target.c_str(), attributes & kept);
  return true;
}

bool Save(const std::string& fileName, const std::string& text, SaveSync sync) {
  const std::string name = SaveName(fileName);
  if (name.empty()) return false;
  const DWORD attributes = GetFileAttributesA(name.c_str());
  // A folder, or a file marked read-only, is not written (as a plain write
  // would find, whatever rights the user has).
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
    return false;
  }
  // May the file be written (read-only attribute, access rights), and is it
  // a disk file or a device such as NUL or CON?
  HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;  // refused, or no such folder
    return ReplaceThroughTemporary(name, text, INVALID_FILE_ATTRIBUTES, sync);
  }
  const bool disk = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  if (!disk) return WriteInPlace(name, text, sync);
  return ReplaceThroughTemporary(name, text,
                                 attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL
                                                                       : attributes,
                                 sync);
}

}  // namespace

// The break keys wait while a save is under way.
SaveHold::SaveHold() { BreakHoldBegin(); }
SaveHold::~SaveHold() { BreakHoldEnd(); }

// (A new file takes the folder's permissions, as every file made there
// does: `limitFrom` has nothing to add.)
bool SaveWhole(const std::string& fileName, const std::string& text,
               const std::string& /*limitFrom*/, SaveSync sync) {
  return Save(fileName, WithCrLf(text), sync);
}

// A new file takes the folder's permissions on Windows, as every file made
// there does; `limitFrom` has nothing to add.
NewFile WriteNewFile(const std::string& folder, const std::string& name, const std::string& text,
                     const std::string& /*limitFrom*/) {
  SaveHold held;
  const std::string path = InFolder(folder, name);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NewFile::kExists
                                                                        : NewFile::kFailed;
  }
  bool written = WriteAll(file, WithCrLf(text)) && FlushFileBuffers(file);
  written = CloseHandle(file) && written;
  if (!written) DeleteFileA(path.c_str());
  return written ? NewFile::kWritten : NewFile::kFailed;
}

bool FileCutTo(std::FILE* fp, long size) { return _chsize(_fileno(fp), size) == 0; }

int FileDescriptor(std::FILE* fp) { return _fileno(fp); }

namespace {

// The volume and index of a regular file, false for anything else.
bool FileIdentity(const std::string& name, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                     !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(file);
  return known;
}

}  // namespace

bool PlantedInSharedFolder(const std::string&) { return false; }

bool SameRegularFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  if (!FileIdentity(SaveName(a), first)) return false;
  if (SaveName(a) == SaveName(b)) return true;
  return FileIdentity(SaveName(b), second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

FileId FileIdOf(const std::string& name) {
  FileId id;
  BY_HANDLE_FILE_INFORMATION info;
  if (!FileIdentity(SaveName(name), info)) return id;
  id.found = id.regular = true;
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

bool PlainFileOrNothing(const std::string& name) {
  const DWORD attributes = GetFileAttributesA(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

size_t FolderNameMax(const std::string&) {
  return 255;  // NTFS, FAT with long names, exFAT and ReFS alike
}

}  // namespace bpnet::detail
