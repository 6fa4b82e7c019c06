#include "sys/save_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// The old way: open with "w" (truncating), write, flush, close.
bool WriteInPlace(const std::string& fileName, const std::string& text) {
  std::FILE* fp = std::fopen(fileName.c_str(), "w");
  if (!fp) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
  written = std::fflush(fp) == 0 && written;
  return std::fclose(fp) == 0 && written;
}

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

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// NAME.tmpXXXXXX beside the target; a short name in the same folder when
// that would be longer than the folder allows.
std::string TemporaryPattern(const std::string& target) {
  const std::string folder = FolderOf(target);
  size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  if (base.size() + 10 <= static_cast<size_t>(nameMax)) return target + ".tmpXXXXXX";
  return folder + "/.bpnet.tmpXXXXXX";
}

// Keeps the signals that end or stop the program waiting while the
// temporary exists, so an interrupt comes after the rename (or the clean-up).
struct SignalsHeld {
  sigset_t previous;
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &previous);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

}  // namespace

bool WriteWholeFile(const std::string& fileName, const std::string& text) {
  if (fileName.empty()) return false;
  std::string target = fileName;
  mode_t mode;
  struct stat existing;
  bool replacing = stat(fileName.c_str(), &existing) == 0;
  if (replacing) {
    if (!S_ISREG(existing.st_mode)) return WriteInPlace(fileName, text);
    if (access(fileName.c_str(), W_OK) != 0) return false;
    mode = existing.st_mode & 07777;
    struct stat link;
    if (lstat(fileName.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      // Replace the file the link points to, not the link.
      char* resolved = realpath(fileName.c_str(), nullptr);
      if (!resolved) return false;
      target = resolved;
      free(resolved);
    }
  } else {
    struct stat link;
    // A dangling link, or a path that can't be looked at: let the plain
    // open decide (it creates through the link, or fails).
    if (errno != ENOENT || lstat(fileName.c_str(), &link) == 0) {
      return WriteInPlace(fileName, text);
    }
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  SignalsHeld held;
  std::string pattern = TemporaryPattern(target);
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    // A folder we may not create in, holding a file we may write: the file
    // can only be written in place.
    if (replacing && (errno == EACCES || errno == EPERM)) return WriteInPlace(target, text);
    return false;
  }
  bool written = fchmod(fd, mode) == 0;
  if (replacing && written) {
    // Keep the owner as a rewrite in place would; only a privileged user can.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) { /* not allowed: ours */ }
  }
  written = written && WriteAll(fd, text) && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  written = written && rename(temporary.data(), target.c_str()) == 0;
  if (!written) {
    unlink(temporary.data());
    return false;
  }
  // Make the rename itself last, as far as the folder lets us.
  int folder = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}
