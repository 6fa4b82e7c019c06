// Saving on Windows: through a temporary moved over the target, CR LF line
// ends in every file written, refusals as a plain write would give them,
// and the rescue file.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sys/save_file.h"

#include "file_text.h"

using namespace bpnet::detail;

namespace {

// A scratch folder, removed with everything in it.
struct Folder {
  // Made by the constructor and used by every other member. The tests pass paths built from it, so
  // all they write lands in here.
  std::string path;
  Folder() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    // CreateDirectoryA fails on a name that already exists, so k rises until this process has made
    // a folder of its own. An old folder left under the same process id is passed over, not
    // shared.
    for (int k = 0;; ++k) {
      path = std::string(base) + "bpnet-save-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(k);
      if (CreateDirectoryA(path.c_str(), nullptr)) break;
    }
  }
  ~Folder() {
    // Names() returns a finished list with its search closed, so deleting entries can't disturb
    // the listing.
    for (const std::string& name : Names()) {
      const std::string file = *this / name;
      // DeleteFileA refuses a read-only file, and one test leaves such a file behind.
      SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
      // DeleteFileA fails on a folder, which RemoveDirectoryA then takes, but only if it is empty:
      // the clean-up goes one level deep.
      if (!DeleteFileA(file.c_str())) RemoveDirectoryA(file.c_str());
    }
    RemoveDirectoryA(path.c_str());
  }
  std::string operator/(const std::string& name) const { return path + "\\" + name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      const std::string name = found.cFileName;
      // The listing includes the folder itself and its parent. Kept, they would break the tests'
      // exact comparisons and be handed to the destructor's deletes.
      if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
  }
};

TEST(WriteWholeFileWindows, NewFileHasCrLfLineEndsAndNoTemporaryIsLeft) {
  Folder dir;
  const std::string file = dir / "w.txt";
  ASSERT_TRUE(WriteWholeFile(file, "0.5 0.25\n\n-1\n"));
  EXPECT_EQ(Contents(file), "0.5 0.25\r\n\r\n-1\r\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"w.txt"});
}

TEST(WriteWholeFileWindows, ExistingFileIsReplacedWhole) {
  Folder dir;
  const std::string file = dir / "w.txt";
  // Longer than the new text, so any old tail left in place would show in the comparison.
  Put(file, "a much longer old text than the new one\r\n");
  ASSERT_TRUE(WriteWholeFile(file, "new\n"));
  EXPECT_EQ(Contents(file), "new\r\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"w.txt"});
}

TEST(WriteWholeFileWindows, ReadOnlyFileIsRefusedAndTheTextRescuedBesideIt) {
  Folder dir;
  const std::string file = dir / "w.txt";
  Put(file, "old\r\n");
  SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY);
  std::string rescued;
  EXPECT_FALSE(WriteWholeFile(file, "new\n", &rescued));
  EXPECT_EQ(Contents(file), "old\r\n");
  EXPECT_EQ(rescued, dir / "w.txt.rescued");
  EXPECT_EQ(Contents(dir / "w.txt.rescued"), "new\r\n");
}

TEST(WriteWholeFileWindows, FolderAndMissingFolderAreRefused) {
  Folder dir;
  CreateDirectoryA((dir / "sub").c_str(), nullptr);
  EXPECT_FALSE(WriteWholeFile(dir / "sub", "x\n"));
  EXPECT_FALSE(WriteWholeFile(dir / "none\\w.txt", "x\n"));
  // Neither refusal leaves a temporary, and the missing folder is not created.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"sub"});
}

TEST(WriteWholeFileWindows, DeviceIsWrittenInPlace) { EXPECT_TRUE(WriteWholeFile("NUL", "x\n")); }

TEST(WriteWholeFileWindows, NameEndsAtNulAndFoldersSplitAtEitherSlash) {
  Folder dir;
  // The length is given because a plain literal would stop at the NUL: 5 + 1 + 7 = 13 bytes.
  ASSERT_TRUE(WriteWholeFile(dir / std::string("w.txt\0ignored", 13), "x\n"));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"w.txt"});
  EXPECT_EQ(FolderOf("C:\\data\\w.txt"), "C:\\data");
  // With both kinds of slash in one path, the later one decides.
  EXPECT_EQ(BaseNameOf("C:\\data/w.txt"), "w.txt");
}

}  // namespace
