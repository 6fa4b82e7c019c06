#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <regex>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sys/save_file.h"

#include "file_text.h"

using namespace bpnet::detail;

namespace {

// A scratch folder, removed with everything in it.
struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/bpnet-filewrite-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  int Entries() const {
    int n = 0;
    DIR* dir = opendir(path.c_str());
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.' || e->d_name[1] > '.';
    closedir(dir);
    return n;
  }
};

mode_t ModeOf(const std::string& path) {
  struct stat info;
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// An access ACL as the file system keeps it: a version word, then one
// entry (tag, permissions, id) per line of the ACL.
std::string AccessAcl(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::string acl(4, '\0');
  const uint32_t version = 2;
  std::memcpy(&acl[0], &version, 4);
  for (const auto& e : entries) {
    const uint16_t tag = static_cast<uint16_t>(e[0]), perm = static_cast<uint16_t>(e[1]);
    char entry[8];
    std::memcpy(entry, &tag, 2);
    std::memcpy(entry + 2, &perm, 2);
    std::memcpy(entry + 4, &e[2], 4);
    acl.append(entry, 8);
  }
  return acl;
}

constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20, kNoId = ~0u;
const char* const kAclName = "system.posix_acl_access";

// Owner rw, group r, others r, but user 4242 nothing: mode 0644 doesn't show it.
const std::string kDenyingAcl = AccessAcl({{kUserObj, 6, kNoId}, {kUser, 0, 4242}, {kGroupObj, 4, kNoId},
                                           {kMask, 4, kNoId}, {kOther, 4, kNoId}});

std::string AclOf(const std::string& path) {
  char buffer[256];
  const ssize_t size = getxattr(path.c_str(), kAclName, buffer, sizeof buffer);
  return size < 0 ? "" : std::string(buffer, static_cast<size_t>(size));
}

// Gives the file the ACL; false where the file system keeps none.
bool SetAcl(const std::string& path, const std::string& acl) {
  return setxattr(path.c_str(), kAclName, acl.data(), acl.size(), 0) == 0;
}

}  // namespace

TEST(WriteWholeFile, NewFileGetsTheModeOfAPlainCreate) {
  Folder dir;
  for (mode_t mask : {022, 077, 0}) {
    mode_t old = umask(mask);
    const std::string file = dir / ("new" + std::to_string(mask));
    EXPECT_TRUE(WriteWholeFile(file, "1 2 3 "));
    umask(old);
    EXPECT_EQ(ModeOf(file), 0666 & ~mask);
    EXPECT_EQ(Contents(file), "1 2 3 ");
  }
  EXPECT_EQ(dir.Entries(), 3);  // no temporary left behind
}

TEST(WriteWholeFile, ReplacedFileKeepsItsMode) {
  Folder dir;
  const std::string file = dir / "w.txt";
  Put(file, "a much longer old text than the new one");
  chmod(file.c_str(), 0640);
  EXPECT_TRUE(WriteWholeFile(file, "new"));
  EXPECT_EQ(Contents(file), "new");
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_EQ(dir.Entries(), 1);
}

// A user that the old file's ACL shut out is shut out of the new one too.
TEST(WriteWholeFile, ReplacedFileKeepsItsAcl) {
  Folder dir;
  const std::string file = dir / "w.txt";
  Put(file, "old");
  if (!SetAcl(file, kDenyingAcl)) GTEST_SKIP() << "the file system keeps no ACLs";
  EXPECT_TRUE(WriteWholeFile(file, "new"));
  EXPECT_EQ(Contents(file), "new");
  EXPECT_EQ(AclOf(file), kDenyingAcl);
  EXPECT_EQ(ModeOf(file), 0644u);
}

TEST(WriteWholeFile, LinkToARegularFileReplacesTheFileNotTheLink) {
  Folder dir;
  mkdir((dir / "sub").c_str(), 0755);
  Put(dir / "sub/real", "old");
  symlink("sub/real", (dir / "link").c_str());
  EXPECT_TRUE(WriteWholeFile(dir / "link", "new"));
  struct stat info;
  ASSERT_EQ(lstat((dir / "link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(Contents(dir / "sub/real"), "new");
}

// A sticky folder that everyone may write, as /tmp is, holding what another
// user (uid 4242) put there: a FIFO whose reader would get the text, a link
// to one of our files, and a file of theirs (which root could rename over).
// None is written through; our own link is.
TEST(WriteWholeFile, WhatAnotherUserPutInASharedFolderIsNotWrittenThrough) {
  Folder dir, shared;
  chmod(shared.path.c_str(), 01777);
  const std::string fifo = shared / "w1", link = shared / "w2", theirs = shared / "w3";
  mkfifo(fifo.c_str(), 0666);
  Put(theirs, "theirs");
  chmod(theirs.c_str(), 0666);
  Put(dir / "mine", "old");
  symlink((dir / "mine").c_str(), link.c_str());
  if (chown(fifo.c_str(), 4242, 4242) != 0 || lchown(link.c_str(), 4242, 4242) != 0 ||
      chown(theirs.c_str(), 4242, 4242) != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(WriteWholeFile(fifo, "weights"));
  char got[16];
  EXPECT_LE(read(reader, got, sizeof got), 0);  // nothing reached the reader
  close(reader);
  EXPECT_FALSE(WriteWholeFile(link, "weights"));
  EXPECT_EQ(Contents(dir / "mine"), "old");
  EXPECT_FALSE(WriteWholeFile(theirs, "weights"));
  EXPECT_EQ(Contents(theirs), "theirs");
  lchown(link.c_str(), geteuid(), getegid());
  EXPECT_TRUE(WriteWholeFile(link, "weights"));
  EXPECT_EQ(Contents(dir / "mine"), "weights");
}

TEST(WriteWholeFile, DevicesAreWrittenInPlace) {
  EXPECT_TRUE(WriteWholeFile("/dev/null", "x"));
  // /dev/full opens but every write fails: a write error, not an open error.
  EXPECT_FALSE(WriteWholeFile("/dev/full", "x"));
}

TEST(WriteWholeFile, FailsForAFolderOrAMissingFolder) {
  Folder dir;
  EXPECT_FALSE(WriteWholeFile(dir.path, "x"));
  EXPECT_FALSE(WriteWholeFile(dir / "missing/w.txt", "x"));
  EXPECT_FALSE(WriteWholeFile("", "x"));
  EXPECT_EQ(dir.Entries(), 0);
}

// A write that fails half-way (here: the file size limit) leaves the old
// file byte for byte and no temporary; writing in place would have
// truncated it.
TEST(WriteWholeFile, FailedWriteLeavesTheOldFileWhole) {
  Folder dir;
  const std::string file = dir / "w.txt";
  const std::string old = "0.5 -0.4 0.3 0.45 0.6 -0.2 0.7 -0.6 0.1 ";
  Put(file, old);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  const bool written = WriteWholeFile(file, std::string(100, '7'));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(Contents(file), old);
  EXPECT_EQ(dir.Entries(), 1);
}

TEST(WriteWholeFile, ReadOnlyFileIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  Folder dir;
  const std::string file = dir / "w.txt";
  Put(file, "old");
  chmod(file.c_str(), 0444);
  EXPECT_FALSE(WriteWholeFile(file, "new"));
  EXPECT_EQ(Contents(file), "old");
}

TEST(WriteWholeFile, NameEndsAtItsFirstNulByte) {
  Folder dir;
  EXPECT_TRUE(WriteWholeFile(dir / std::string("w1\0junk", 7), "new"));
  EXPECT_EQ(Contents(dir / "w1"), "new");
  EXPECT_EQ(dir.Entries(), 1);
}

// Names as long as a folder entry may be: the temporary takes the short form
// where the long one would not fit, for a new file and for one replaced, in
// a folder read-only to its owner's listing too (the rename is then not
// flushed, but still made).
TEST(WriteWholeFile, NamesUpToTheEntryLimitAreSaved) {
  Folder dir;
  const size_t longest = FolderNameMax(dir.path);
  for (size_t length : {size_t{1}, longest - 10, longest - 9, longest}) {
    const std::string file = dir / std::string(length, 'n');
    EXPECT_TRUE(WriteWholeFile(file, "new")) << length;
    EXPECT_TRUE(WriteWholeFile(file, "newer")) << length;
    EXPECT_EQ(Contents(file), "newer") << length;
    EXPECT_EQ(dir.Entries(), 1) << length;
    unlink(file.c_str());
  }
  chmod(dir.path.c_str(), 0300);
  EXPECT_TRUE(WriteWholeFile(dir / "w.txt", "unlisted"));
  chmod(dir.path.c_str(), 0700);
  EXPECT_EQ(Contents(dir / "w.txt"), "unlisted");
  EXPECT_EQ(dir.Entries(), 1);
}

// A rescue file is always a new file: an earlier one is never written over.
TEST(WriteRescueFile, TakesTheNextFreeNameBesideTheTarget) {
  Folder dir;
  EXPECT_EQ(WriteRescueFile(dir / "w1", "first"), dir / "w1.rescued");
  EXPECT_EQ(WriteRescueFile(dir / "w1", "second"), dir / "w1.rescued-1");
  EXPECT_EQ(Contents(dir / "w1.rescued"), "first");
  EXPECT_EQ(Contents(dir / "w1.rescued-1"), "second");
  // A name with no room for the suffix in a folder entry.
  const std::string longName(FolderNameMax(dir.path) - 3, 'n');
  EXPECT_EQ(WriteRescueFile(dir / longName, "third"), dir / "bpnet.rescued");
  EXPECT_EQ(Contents(dir / "bpnet.rescued"), "third");
  EXPECT_EQ(dir.Entries(), 3);
}

// Another user who made every numbered name first can't stop the rescue:
// a name with a random part, made only if it is new, is taken then.
TEST(WriteRescueFile, EveryNumberedNameTakenGivesARandomName) {
  Folder dir;
  Put(dir / "w1.rescued", "someone's");
  for (int k = 1; k < 100; ++k) Put(dir / ("w1.rescued-" + std::to_string(k)), "someone's");
  const std::string rescue = WriteRescueFile(dir / "w1", "mine");
  EXPECT_TRUE(std::regex_match(rescue, std::regex(".*/w1\\.rescued-[A-Za-z0-9]{6}"))) << rescue;
  EXPECT_EQ(Contents(rescue), "mine");
  EXPECT_EQ(Contents(dir / "w1.rescued-99"), "someone's");
}

// The rescue of a private file is private, whatever the umask lets through,
// and keeps the target's ACL.
TEST(WriteRescueFile, NeverMoreReadableThanTheTarget) {
  Folder dir;
  const mode_t old = umask(022);
  Put(dir / "private", "old");
  chmod((dir / "private").c_str(), 0600);
  EXPECT_EQ(WriteRescueFile(dir / "private", "text"), dir / "private.rescued");
  EXPECT_EQ(ModeOf(dir / "private.rescued"), 0600u);
  EXPECT_EQ(WriteRescueFile(dir / "new", "text"), dir / "new.rescued");
  EXPECT_EQ(ModeOf(dir / "new.rescued"), 0644u);  // no target: a plain create
  // A file that stands in for the private one (the weights of an interrupted
  // run), where it can't be written: its rescue is as private.
  std::string rescued;
  EXPECT_FALSE(WriteWholeFile(dir / "missing/private.interrupted", "text", &rescued, dir / "private"));
  ASSERT_NE(rescued, "");  // (here, or in $TMPDIR)
  EXPECT_EQ(ModeOf(rescued), 0600u);
  unlink(rescued.c_str());
  Put(dir / "shared", "old");
  chmod((dir / "shared").c_str(), 0644);
  if (SetAcl(dir / "shared", kDenyingAcl)) {
    EXPECT_EQ(WriteRescueFile(dir / "shared", "text"), dir / "shared.rescued");
    EXPECT_EQ(AclOf(dir / "shared.rescued"), kDenyingAcl);
  }
  umask(old);
}

TEST(RescueFolders, BesideTheTargetThenHereThenTheTemporaryFolder) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string saved = tmp ? tmp : "";
  setenv("TMPDIR", "/scratch", 1);
  EXPECT_EQ(RescueFolders("a/b/w1", true), (std::vector<std::string>{"a/b", ".", "/scratch"}));
  EXPECT_EQ(RescueFolders("w1", true), (std::vector<std::string>{".", "/scratch"}));
  EXPECT_EQ(RescueFolders("/dev/full", false), (std::vector<std::string>{".", "/scratch"}));
  unsetenv("TMPDIR");
  EXPECT_EQ(RescueFolders("/x/w1", true), (std::vector<std::string>{"/x", ".", "/tmp"}));
  EXPECT_EQ(ShownName(".", "w1.rescued"), "w1.rescued");
  EXPECT_EQ(ShownName("/", "w1.rescued"), "/w1.rescued");
  if (tmp) setenv("TMPDIR", saved.c_str(), 1);
}
