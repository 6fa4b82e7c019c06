// The files on disk, as bpnet-check asks of them: one file by any name or
// link, and why an input can't be read or an output can't be written.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#define access _access
#define W_OK 2
#else
#include <unistd.h>
#endif

#include "check/check.h"
#include "sys/file_names.h"
#include "sys/save_file.h"

namespace bpnet::check {

namespace {

// What the disk says of each name, asked once: nothing is written while
// the check runs, so a name's key and its file stay as they were, and a run
// file of many runs costs each name it spells once, not once for every
// comparison it takes part in (a key resolves every folder of the path).
struct NameFacts {
  bool keyKnown = false;
  std::string key;
  bool statKnown = false;
  bool found = false;
  struct stat info;
};

NameFacts& FactsOf(const std::string& name) {
  static std::map<std::string, NameFacts> facts;
  return facts[name];
}

// The name's file as stat finds it, or nullptr when there is none.
const struct stat* StatOf(const std::string& name) {
  NameFacts& facts = FactsOf(name);
  if (!facts.statKnown) {
    facts.statKnown = true;
    facts.found = ::stat(name.c_str(), &facts.info) == 0;
  }
  return facts.found ? &facts.info : nullptr;
}

// The same regular file by any name or link, as bpnet tells its inputs and
// outputs apart (a name ends at its first NUL, as bpnet's saves take it).
bool SameRegular(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return SameRegularFile(a, b);
#else
  const std::string first = SaveName(a), second = SaveName(b);
  const struct stat* one = StatOf(first);
  if (!one || !S_ISREG(one->st_mode)) return false;
  if (first == second) return true;
  const struct stat* other = StatOf(second);
  return other && one->st_dev == other->st_dev && one->st_ino == other->st_ino;
#endif
}

// The system's reason, as every message gives it: in parentheses.
std::string Because(int error) { return " (" + std::string(std::strerror(error)) + ")"; }

}  // namespace

namespace {

// The key of a name from the disk alone: its path made absolute, every
// folder of it that exists resolved (links followed), the rest as spelled.
std::string ResolvedKey(const std::string& name) {
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::weakly_canonical(std::filesystem::absolute(name, error), error);
  return error ? name : path.lexically_normal().string();
}

}  // namespace

namespace {

// Links followed to a name that is not there yet, at most (as many as the
// system follows).
constexpr int kMostLinks = 40;

const std::string& KeyOf(const std::string& name, int links) {
  NameFacts& facts = FactsOf(name);
  if (facts.keyKnown) return facts.key;
  std::string key;
#ifndef _WIN32
  const std::filesystem::path path(name);
  const std::filesystem::path last = path.filename();
  struct stat info;
  const bool there = lstat(name.c_str(), &info) == 0;
  const bool link = there && S_ISLNK(info.st_mode);
  if (!last.empty() && last != "." && last != ".." &&
      (there ? !link : errno == ENOENT || errno == ENOTDIR)) {
    const std::filesystem::path folder = path.parent_path();
    key = (std::filesystem::path(KeyOf(folder.empty() ? "." : folder.string(), links)) / last)
              .lexically_normal()
              .string();
  } else if (link && links < kMostLinks && ::stat(name.c_str(), &info) != 0 && errno == ENOENT) {
    // A link to what isn't there yet: the file it reaches once an earlier
    // run writes it there.
    std::error_code error;
    const std::filesystem::path to = std::filesystem::read_symlink(path, error);
    key = error || to.empty()
              ? ResolvedKey(name)
              : KeyOf((to.is_absolute() ? to : path.parent_path() / to).string(), links + 1);
  } else {
    key = ResolvedKey(name);
  }
#else
  (void)links;
  key = ResolvedKey(name);
#endif
  facts.key = key;
  facts.keyKnown = true;
  return facts.key;
}

}  // namespace

// The same file whatever the spelling: "w.txt", "./w.txt" and a path
// through a symbolic link (also one to a file that an earlier run has yet
// to write) are one key. A name whose last part is no link (a file, a
// folder, or nothing yet) is its folder's key and that part, so the folders
// of many names (a sweep's points/0001/w0.txt, ...) are each resolved once,
// not once for every name in them.
const std::string& FileKey(const std::string& name) { return KeyOf(name, 0); }

// One file, as bpnet tells files apart before a run (the same regular file
// by any name or link), or, for a file an earlier run has yet to write, the
// same name by its key.
bool OneFile(const std::string& a, const std::string& b) {
  return SameRegular(a, b) || FileKey(a) == FileKey(b);
}

// A device or a FIFO, such as /dev/null: written in place, never replaced.
bool IsSpecial(const std::string& name) {
  const struct stat* info = StatOf(name);
  return info && !S_ISREG(info->st_mode) && !S_ISDIR(info->st_mode);
}

bool IsFolder(const std::string& name) {
  struct stat info;
  return ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Why an input file can't be read, or "" when it can, and then `input` holds
// it open for the checks of its numbers: a file is opened once, as bpnet
// opens it once (what a FIFO holds can be read only once).
std::string WhyNotReadable(const std::string& name, TextInput& input) {
  struct stat info;
  if (::stat(name.c_str(), &info) != 0)
    return errno == ENOENT ? "doesn't exist" : "can't be read" + Because(errno);
  if (S_ISDIR(info.st_mode)) return "is a folder";
  errno = 0;
  if (!TextInputOpen(name, input)) return "can't be read" + Because(errno ? errno : EIO);
  return "";
}

// Why an output file can't be written, or "" when it can.
std::string WhyNotWritable(const std::string& name) {
  // Another user's file, FIFO or link in a sticky folder that everyone may
  // write (/tmp): bpnet writes nothing through it, since it may have been
  // put there to catch what is written.
  if (PlantedInSharedFolder(name)) {
    return "is another user's, in a folder that everyone may write (sticky, such as /tmp)";
  }
  struct stat info;
  if (::stat(name.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return "is a folder";
    return access(name.c_str(), W_OK) == 0 ? "" : "can't be written" + Because(errno);
  }
  // Nothing there yet (or a folder of its path isn't one): the folder must
  // take a new file. Any other reason, such as a name longer than the file
  // system takes, is the system's.
  if (errno != ENOENT && errno != ENOTDIR) return "can't be written" + Because(errno);
  std::filesystem::path folder = std::filesystem::path(name).parent_path();
  const std::string shown = folder.empty() ? "." : folder.string();
  if (folder.empty()) folder = ".";
  if (::stat(folder.string().c_str(), &info) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return "is in the folder " + shown + ", which can't be reached" + Because(errno);
    }
    return "is in the folder " + shown + ", which doesn't exist";
  }
  if (!S_ISDIR(info.st_mode)) return "is in " + shown + ", which is not a folder";
  if (access(folder.string().c_str(), W_OK) != 0) {
    return "is in the folder " + shown + ", where no file can be made" + Because(errno);
  }
  return "";
}

}  // namespace bpnet::check
