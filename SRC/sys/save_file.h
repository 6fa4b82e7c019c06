// Writing a whole output file so that a failure never destroys what was
// there, and the text is never lost.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "sys/file_names.h"

namespace bpnet::detail {

// Writes `text` as the file's whole contents; false on any failure.
//
// A name ends at its first NUL byte. A regular file (new, or existing, also
// through a symbolic link) is written under a temporary name in its own
// folder, flushed to the disk and then renamed over the target, so a failure
// or an interrupt leaves the old file whole and no half-written one. A new
// file is created as a plain create would make it (0666 less the umask, or
// the folder's default ACL); a replaced file keeps what the old one had: its
// mode, its access ACL, its owner and its group, each where the user may set
// it (the group alone when the owner can't be kept). An existing file that
// the user may not write fails as it always did. Where a plain write is the
// only way (anything that is not a regular file, such as /dev/null,
// /dev/full, a FIFO or a terminal; a folder where no temporary can be made;
// a file the system won't rename over, such as a bind mount; a dangling
// symbolic link) the file is written in place, with its new size reserved
// first, so that a full disk or a size limit leaves the old contents as they
// were. Another user's file or FIFO in a sticky folder that everyone may
// write is never written in place, and a symbolic link that another user
// (not the folder's owner) put there is not followed: that fails, so a
// planted file can't catch the text and a planted link can't aim it at
// another of the user's files.
// Every signal that would end or stop the program waits until the save is
// done, so no temporary is left behind.
//
// If the file can't be written and `rescued` is given, the text goes to a
// new rescue file instead (WriteRescueFile), before any waiting signal is let
// through; `rescued` gets its name, or "" when none could be made.
//
// When `limitFrom` names an existing file, a new file, and a rescue file, is
// made no more readable than that one (a file that stands in for it, such as
// the weights of an interrupted run beside the final weights).
//
// With `sync` kCached the text is not flushed to the disk (nor the folder's
// entry): the save is as safe against the program's failures and signals,
// but a crash of the system soon after may leave the old file, or the new
// one empty. For files that can be made again (the results of a run whose
// weights were saved).
enum class SaveSync { kDurable, kCached };
bool WriteWholeFile(const std::string& fileName, const std::string& text,
                    std::string* rescued = nullptr, const std::string& limitFrom = "",
                    SaveSync sync = SaveSync::kDurable);

// Whether two names are one regular file: the same name, or the same file
// by another name (a link, another path to it). What is not a regular file
// (a device such as /dev/null, a FIFO, a folder) is never one file with
// anything, and neither is a name with nothing there.
bool SameRegularFile(const std::string& a, const std::string& b);
// The same test for a name compared with many: what the system says of each
// name is asked once (FileIdOf), then compared (SameRegularFile with them).
struct FileId {
  bool found = false;    // the name is a file SameRegularFile can compare
  bool regular = false;  // a regular file
  bool absent = false;   // nothing by that name, not even a link (where the system tells)
  unsigned long long volume = 0, index = 0;
};
FileId FileIdOf(const std::string& name);
bool SameRegularFile(const std::string& a, const FileId& aId, const std::string& b,
                     const FileId& bId);

// Whether a name in a sticky folder that everyone may write (/tmp and its
// like) is something another user put there to catch or redirect what is
// written to it: their regular file or FIFO, or a symbolic link that neither
// the user nor the folder's owner made. Saves never write through such a
// name; a file opened for writing by other means (the error log) checks it
// first. Never so on Windows, whose folders have no such mode.
bool PlantedInSharedFolder(const std::string& name);

// Moves the end of an open file back to `size` bytes (a line that was
// written only in part leaves nothing behind); false where the file can't
// be cut, such as a device.
bool FileCutTo(std::FILE* fp, long size);
// The descriptor of an open file (for writes that can't go through its stream).
int FileDescriptor(std::FILE* fp);

// ---- The policy every platform's form follows ----
//
// (The names it works with: file_names.h.)

// Where a rescue file goes, in the order tried: the target's folder (when
// `besideTarget`: the target is, or would be, a plain file), the current
// folder, then the folder for temporary files ($TMPDIR, else /tmp).
std::vector<std::string> RescueFolders(const std::string& target, bool besideTarget);

// The rescue file's name for the target, attempt 0, 1, 2, ...: NAME.rescued,
// NAME.rescued-1, ... NAME.rescued-99, then (when someone holds all of those)
// NAME.rescued-XXXXXX with six random letters and digits; with "bpnet" for
// NAME when the name would be longer than nameMax.
constexpr int kNumberedRescues = 100;
constexpr int kRescueAttempts = 2 * kNumberedRescues;
std::string RescueFileName(const std::string& target, int attempt, size_t nameMax);

// Writes the text to a rescue file that did not exist before, trying the
// folders of RescueFolders in order; returns the name it is shown with, or
// "" when none could be made. The rescue file is never more readable than
// the target, where that exists, or than `limitFrom` when that is given (the
// file the target stands in for).
std::string WriteRescueFile(const std::string& target, const std::string& text,
                            const std::string& limitFrom = "");

// ---- Platform parts used by the policy ----

// While one lives, what would end or stop the program waits (the signals on
// POSIX, the break keys on Windows), so that a save and its rescue are done
// first and no temporary is left behind. Holds nest.
class SaveHold {
 public:
  SaveHold();
  ~SaveHold();
  SaveHold(const SaveHold&) = delete;
  SaveHold& operator=(const SaveHold&) = delete;

 private:
#ifndef _WIN32
  sigset_t previous_;
#endif
};

// WriteWholeFile's save, without its hold and its rescue: the text as the
// file's whole contents, in the system's form (CR LF line ends on Windows);
// false on any failure.
bool SaveWhole(const std::string& fileName, const std::string& text, const std::string& limitFrom,
               SaveSync sync);

enum class NewFile { kWritten, kExists, kFailed };
// Creates `name` in `folder` (it must not exist), writes the text, flushes it
// to the disk. A failed write leaves no file. When `limitFrom` names an
// existing file, the new file is no more readable than that one.
NewFile WriteNewFile(const std::string& folder, const std::string& name, const std::string& text,
                     const std::string& limitFrom = "");
// True if the name is a plain file, or there is nothing by that name yet.
bool PlainFileOrNothing(const std::string& name);
// Longest name of an entry of the folder.
size_t FolderNameMax(const std::string& folder);

}  // namespace bpnet::detail
