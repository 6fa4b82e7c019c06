// The POSIX forms of saving: a temporary beside the target and a rename, or
// a write in place with the size reserved first; rescue files.
#include <errno.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "sys/save_file.h"

namespace bpnet::detail {

namespace {

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Room for the whole text before anything is written: a full disk, a quota
// or a file size limit shows here. Where the file system can't reserve, the
// writes themselves find out.
bool Reserve(int fd, size_t size) {
  if (size == 0) return true;
#if defined(__APPLE__)
  // macOS has no posix_fallocate: F_PREALLOCATE reserves the blocks.
  fstore_t store = {F_ALLOCATEALL, F_PEOFPOSMODE, 0, static_cast<off_t>(size), 0};
  if (fcntl(fd, F_PREALLOCATE, &store) == 0) return true;
  return errno != ENOSPC && errno != EDQUOT && errno != EFBIG;
#else
  const int error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  return error == 0 || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
#endif
}

// A temporary's name beside `base`: BASE.tmpXXXXXX, or .bpnet.tmpXXXXXX when
// that is too long for a folder entry (`shortForm`).
std::string TemporaryName(const std::string& base, bool shortForm, unsigned long long& seed) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = shortForm ? std::string(".bpnet.tmp") : base + ".tmp";
  for (int k = 0; k < 6; ++k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    name += kLetters[(seed >> 33) % 62];
  }
  return name;
}

unsigned long long Seed() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(now.tv_sec) << 20) ^
         (static_cast<unsigned long long>(getpid()) << 40);
}

// A folder that is sticky and that everyone may write (/tmp and its like);
// `folder` gets its state.
bool SharedFolder(const std::string& fileName, struct stat& folder) {
  return stat(FolderOf(fileName).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) &&
         (folder.st_mode & S_IWOTH);
}

// A regular file or a FIFO that another user owns, in a shared folder:
// whoever made it there may have planted it to catch what is written (a
// FIFO hands it to whoever reads it), so it is not written in place.
bool PlantedInSharedFolder(const std::string& fileName, const struct stat& file) {
  if (!S_ISREG(file.st_mode) && !S_ISFIFO(file.st_mode)) return false;
  struct stat folder;
  return file.st_uid != geteuid() && SharedFolder(fileName, folder);
}

// A symbolic link in a shared folder that neither this user nor the
// folder's owner made: it may point at any file of ours, and is not
// followed (the rule the system's protected_symlinks setting applies, kept
// where that setting is off).
// `link` is what lstat says of the name.
bool LinkPlantedInSharedFolder(const std::string& fileName, const struct stat& link) {
  struct stat folder;
  return S_ISLNK(link.st_mode) && link.st_uid != geteuid() && SharedFolder(fileName, folder) &&
         link.st_uid != folder.st_uid;
}

// The access ACL of a file: the extended attribute that holds it, as bytes,
// copied whole. `found` is false when the file has none (or the file system
// keeps no ACLs); false on a failure to read it.
#if defined(__linux__)
constexpr const char* kAccessAcl = "system.posix_acl_access";

bool ReadAccessAcl(const std::string& path, std::string& acl, bool& found) {
  found = false;
  for (;;) {
    ssize_t size = getxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (size < 0 && errno == ENAMETOOLONG) {
      // Longer than a path the system takes whole: through the folder.
      const int at = open(FolderOf(path).c_str(), kFolderFlags);
      if (at < 0) return false;
      const int file = openat(at, BaseNameOf(path).c_str(), O_PATH | O_CLOEXEC);
      close(at);
      if (file < 0) return false;
      const bool read = ReadAccessAcl("/proc/self/fd/" + std::to_string(file), acl, found);
      close(file);
      return read;
    }
    if (size < 0) return errno == ENODATA || errno == ENOTSUP;
    acl.resize(static_cast<size_t>(size));
    size = getxattr(path.c_str(), kAccessAcl, &acl[0], acl.size());
    if (size < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (size < 0) return false;
    acl.resize(static_cast<size_t>(size));
    found = true;
    return true;
  }
}

// Gives the open file the access ACL of `source`, or none when that has none
// (a temporary may have taken one from its folder's default ACL).
bool CopyAccessAcl(const std::string& source, int fd) {
  std::string acl;
  bool found;
  if (!ReadAccessAcl(source, acl, found)) return false;
  if (found) return fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0;
  if (fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
  return true;
}
#else
bool CopyAccessAcl(const std::string&, int) { return true; }
#endif

// What a replaced file keeps of the old one: its owner and group where the
// user may set them (a user may not give a file away, but may keep its
// group when a member of it), then its mode (a change of owner clears the
// set-id bits) and its ACL.
bool KeepWhatTheOldFileHad(int fd, const std::string& target, const struct stat& old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither is allowed: the file is ours, with our group, as a new file would be.
  }
  return fchmod(fd, old.st_mode & 07777) == 0 && CopyAccessAcl(target, fd);
}

// The file's text on the disk, unless the save leaves that to the system.
bool Flushed(int fd, SaveSync sync) { return sync == SaveSync::kCached || fsync(fd) == 0; }

// The old way, for what can only be written where it is: open without
// truncating, reserve the new size, write from the start, cut the file to
// the new size, flush. What is not a regular file is simply written.
bool WriteInPlace(const std::string& fileName, const std::string& text, SaveSync sync) {
  // Looked at before the open too: opening a FIFO waits for its reader.
  struct stat before;
  if (stat(fileName.c_str(), &before) == 0 && PlantedInSharedFolder(fileName, before)) return false;
  bool created = false;
  int fd = open(fileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Not there (or a dangling link): created, as a plain write would.
    fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return false;
  struct stat info;
  bool written = fstat(fd, &info) == 0;
  if (written && PlantedInSharedFolder(fileName, info)) {
    close(fd);  // opened, but nothing written: the file is as it was
    return false;
  }
  if (written && S_ISREG(info.st_mode)) {
    written = Reserve(fd, text.size()) && lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, text) &&
              ftruncate(fd, static_cast<off_t>(text.size())) == 0 && Flushed(fd, sync);
  } else {
    written = written && WriteAll(fd, text);
  }
  written = close(fd) == 0 && written;
  if (!written && created) {
    // Nothing is left of a file this save made (a name that is a link stays).
    struct stat link;
    if (lstat(fileName.c_str(), &link) == 0 && S_ISREG(link.st_mode)) unlink(fileName.c_str());
  }
  return written;
}

// The rename was refused by the system itself, not for want of the file: a
// plain write may still work.
bool RenameRefused(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

// Writes through a temporary beside the target and renames it over the
// target. `existing` is the target's state when it exists, else null; a new
// file takes no more of the permission bits than `newMode`.
bool ReplaceThroughTemporary(const std::string& target, const std::string& text,
                             const struct stat* existing, SaveSync sync, mode_t newMode = 0666) {
  // Another user's file in a shared folder is not replaced either, where the
  // rename would be let through (for root, or the folder's owner): the new
  // file would keep their ownership, and the text would be theirs.
  if (existing && PlantedInSharedFolder(target, *existing)) return false;
  const std::string folder = FolderOf(target);
  const std::string base = BaseNameOf(target);
  // Names relative to the folder, so a target as long as the system allows
  // still leaves room for the temporary's name.
  // Opened for reading where the folder allows, so that the same descriptor
  // flushes the rename below; else only as a place to make names in.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool readable = dir >= 0;
  if (!readable) dir = open(folder.c_str(), kFolderFlags);
  if (dir < 0) return existing ? WriteInPlace(target, text, sync) : false;
  unsigned long long seed = Seed();
  std::string temporary;
  int fd = -1;
  // The long form of the name unless it can't fit any folder; a folder whose
  // entries are shorter says so when it is made (ENAMETOOLONG), and the
  // short form is tried then.
  bool shortForm = base.size() + 10 > NAME_MAX;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryName(base, shortForm, seed);
    // A new file's temporary is made as a plain create makes a file (the
    // umask or the folder's default ACL apply); one that replaces a file is
    // private until it has what the old file had.
    fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : newMode);
    if (fd < 0 && errno == ENAMETOOLONG && !shortForm) {
      shortForm = true;
      continue;
    }
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // A folder we may not create in, holding a file we may write: the file
    // can only be written in place.
    close(dir);
    return existing ? WriteInPlace(target, text, sync) : false;
  }
  bool written = !existing || KeepWhatTheOldFileHad(fd, target, *existing);
  written = written && WriteAll(fd, text) && Flushed(fd, sync);
  written = close(fd) == 0 && written;
  if (!written) {
    unlinkat(dir, temporary.c_str(), 0);
    close(dir);
    return false;
  }
  if (renameat(dir, temporary.c_str(), dir, base.c_str()) != 0) {
    const int error = errno;
    unlinkat(dir, temporary.c_str(), 0);
    close(dir);
    // A bind mount, another user's file in a sticky folder: written in place.
    return RenameRefused(error) ? WriteInPlace(target, text, sync) : false;
  }
  // Make the rename itself last, as far as the folder lets us (a folder we
  // may not read can't be flushed).
  if (sync == SaveSync::kDurable && readable) fsync(dir);
  close(dir);
  return true;
}

bool Save(const std::string& fileName, const std::string& text, mode_t newMode, SaveSync sync) {
  const std::string name = SaveName(fileName);
  if (name.empty()) return false;
  // The name itself is looked at first: where nothing is there (the usual
  // case for a run's outputs) that one look says all, and for a file that is
  // not a link it is what following the name would say.
  struct stat link;
  if (lstat(name.c_str(), &link) != 0) {
    // A path that can't be looked at: let the plain open decide (it fails).
    if (errno != ENOENT) return WriteInPlace(name, text, sync);
    return ReplaceThroughTemporary(name, text, nullptr, sync, newMode);
  }
  if (!S_ISLNK(link.st_mode)) {
    if (!S_ISREG(link.st_mode)) return WriteInPlace(name, text, sync);
    if (access(name.c_str(), W_OK) != 0) return false;
    return ReplaceThroughTemporary(name, text, &link, sync);
  }
  if (LinkPlantedInSharedFolder(name, link)) return false;
  struct stat existing;
  // A dangling link, or one whose file can't be looked at: let the plain
  // open decide (it creates through the link, or fails).
  if (stat(name.c_str(), &existing) != 0) return WriteInPlace(name, text, sync);
  if (!S_ISREG(existing.st_mode)) return WriteInPlace(name, text, sync);
  if (access(name.c_str(), W_OK) != 0) return false;
  // Replace the file the link points to, not the link.
  char* resolved = realpath(name.c_str(), nullptr);
  if (!resolved) return WriteInPlace(name, text, sync);
  const std::string target = resolved;
  free(resolved);
  return ReplaceThroughTemporary(target, text, &existing, sync);
}

// The permission bits a file that stands in for `limitFrom` may have.
mode_t ModeLimit(const std::string& limitFrom) {
  struct stat limit;
  if (limitFrom.empty() || stat(SaveName(limitFrom).c_str(), &limit) != 0 || !S_ISREG(limit.st_mode)) {
    return 0666;
  }
  return 0666 & limit.st_mode;
}

}  // namespace

// Every signal that ends or stops the program waits; only the faults a bug
// raises (and SIGKILL, SIGSTOP) come through.
SaveHold::SaveHold() {
  sigset_t held;
  sigfillset(&held);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&held, s);
  sigprocmask(SIG_BLOCK, &held, &previous_);
}

SaveHold::~SaveHold() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool SaveWhole(const std::string& fileName, const std::string& text, const std::string& limitFrom,
               SaveSync sync) {
  return Save(fileName, text, ModeLimit(limitFrom), sync);
}

NewFile WriteNewFile(const std::string& folder, const std::string& name, const std::string& text,
                     const std::string& limitFrom) {
  SaveHold held;
  const int dir = open(folder.c_str(), kFolderFlags);
  if (dir < 0) return NewFile::kFailed;
  struct stat limit;
  const bool limited = !limitFrom.empty() && stat(limitFrom.c_str(), &limit) == 0 && S_ISREG(limit.st_mode);
  // Created as a plain create makes a file (the umask applies), and no more
  // open than the file it stands in for.
  const mode_t mode = limited ? 0666 & limit.st_mode : 0666;
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    const NewFile result = errno == EEXIST ? NewFile::kExists : NewFile::kFailed;
    close(dir);
    return result;
  }
  bool written = true;
  struct stat made;
  if (limited && fstat(fd, &made) == 0) {
    // The target's ACL too (whose named users the mode alone doesn't show),
    // narrowed again to the mode made; where it can't be given, the file is
    // its owner's alone.
    if (!CopyAccessAcl(limitFrom, fd) || fchmod(fd, made.st_mode & 07777) != 0) {
      written = fchmod(fd, made.st_mode & 0600) == 0;
    }
  }
  written = written && Reserve(fd, text.size()) && WriteAll(fd, text) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  if (!written) unlinkat(dir, name.c_str(), 0);
  close(dir);
  return written ? NewFile::kWritten : NewFile::kFailed;
}

bool PlantedInSharedFolder(const std::string& name) {
  // Nothing by that name: nothing planted. A name that is not a link is
  // what lstat says of it; only a link's file needs a second look.
  struct stat link, info;
  if (lstat(name.c_str(), &link) != 0) return false;
  if (!S_ISLNK(link.st_mode)) return PlantedInSharedFolder(name, link);
  return LinkPlantedInSharedFolder(name, link) ||
         (stat(name.c_str(), &info) == 0 && PlantedInSharedFolder(name, info));
}

bool FileCutTo(std::FILE* fp, long size) { return ftruncate(fileno(fp), size) == 0; }

int FileDescriptor(std::FILE* fp) { return fileno(fp); }

bool SameRegularFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (stat(SaveName(a).c_str(), &first) != 0 || !S_ISREG(first.st_mode)) return false;
  if (SaveName(a) == SaveName(b)) return true;
  return stat(SaveName(b).c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

FileId FileIdOf(const std::string& name) {
  FileId id;
  struct stat info;
  // The name itself first: where nothing is there (a run's outputs, before
  // the run) that one look says all; only a link is followed.
  const std::string path = SaveName(name);
  if (lstat(path.c_str(), &info) != 0) {
    id.absent = errno == ENOENT;
    return id;
  }
  if (S_ISLNK(info.st_mode) && stat(path.c_str(), &info) != 0) return id;
  id.found = true;
  id.regular = S_ISREG(info.st_mode);
  id.volume = static_cast<unsigned long long>(info.st_dev);
  id.index = static_cast<unsigned long long>(info.st_ino);
  return id;
}

bool PlainFileOrNothing(const std::string& name) {
  struct stat info;
  if (stat(name.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  return errno == ENOENT;
}

size_t FolderNameMax(const std::string& folder) {
  const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  return nameMax > 0 ? static_cast<size_t>(nameMax) : NAME_MAX;
}

}  // namespace bpnet::detail
