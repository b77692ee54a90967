/*
 * Replaces, reads and cleans up real files in a temporary directory and compares contents, modes,
 * directory entries and exact error texts. Several tests go through two modes: the default
 * options, which may rewrite a file in place where a rename would not do, and wholeOnly(), which
 * swaps in a complete new file or fails. The fixture makes the temporary directory the working
 * directory, so paths and messages stay short and relative. Write errors and permission refusals
 * come from file operations installed by a ScopedFileOps, which count only within its scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "fs/directories.h"
#include "fs/file_ops.h"
#include "fs/read_file.h"
#include "fs/replace_file.h"
#include "fs/sys_error.h"
#include "support/file_faults.h"
#include "support/temp_dir.h"

namespace of {
namespace {

namespace stdfs = std::filesystem;
using test::readFile;
using test::writeFile;

// Uses lstat(), so a symbolic link would be described itself and not its target. If the call
// fails, the test is marked as failed and the struct comes back zeroed.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Lists one directory without descending, hidden names included, so a temporary left behind shows
// up in the comparison. The set makes the order of the listing irrelevant.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The mode applies to a file that does not exist yet; an existing file keeps its own, as the tests
// below show.
ReplaceOptions wholeOnly() {
  ReplaceOptions o;
  o.mode = 0600;
  o.sync = true;
  o.mayRewriteInPlace = false;
  return o;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is put back in TearDown. A fixed 022
  // makes the expected modes the same on every machine.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  test::TempDir dir_;
  // Declared after dir_ because it is built from its path; it is also destroyed first, while the
  // directory still exists.
  test::WorkingDir cwd_{dir_.path()};
  mode_t oldMask_ = 0;
};

TEST(SysError, TextsInTheLogsLowerCase) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  EXPECT_EQ(errnoText(EDOTDOT), "RFS specific error");  // an initialism keeps its capitals
  EXPECT_EQ(errnoText(100000), "errno 100000");
  EXPECT_EQ(systemError("open", "user/id.txt", ENOTDIR), "open user/id.txt: not a directory");
}

TEST_F(ReplaceFileTest, LinksAreFollowedAndStayInBothModes) {
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "may rewrite in place" : "whole only");
    ReplaceOptions o = inPlace ? ReplaceOptions{} : wholeOnly();
    // Both modes start from the same tree, so the second round cannot pass on files made by the
    // first.
    stdfs::remove_all("d");
    stdfs::create_directories("d/real");
    writeFile("d/real/target", "old");
    ::chmod("d/real/target", 0640);
    stdfs::create_symlink("real/target", "d/first");   // relative to the link's directory
    stdfs::create_symlink(stdfs::absolute("d/first"), "d/second");  // a chain
    stdfs::create_symlink("real/new", "d/dangling");  // its target appears

    ASSERT_TRUE(replaceFile("d/second", "through two links", o).ok());
    ASSERT_TRUE(replaceFile("d/dangling", "made", o).ok());
    EXPECT_TRUE(stdfs::is_symlink("d/first"));
    EXPECT_TRUE(stdfs::is_symlink("d/second"));
    EXPECT_TRUE(stdfs::is_symlink("d/dangling"));
    EXPECT_EQ(readFile("d/real/target"), "through two links");
    // The target keeps 0640 even in the whole-only round, whose options ask for 0600.
    EXPECT_EQ(statOf("d/real/target").st_mode & 07777, 0640u);
    EXPECT_EQ(readFile("d/real/new"), "made");
    // The listing also proves that no temporary stayed beside the target.
    EXPECT_EQ(entries("d/real"), (std::set<std::string>{"new", "target"}));
  }
  // A link that points to itself can never be resolved, so the replacement must give up with an
  // error.
  stdfs::create_symlink("loop", "loop");
  Status s = replaceFile("loop", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "open loop: too many levels of symbolic links");
}

TEST_F(ReplaceFileTest, ModeAndOwnerAreKeptExactly) {
  // As root the file is given to another owner first; the replacement must give it back.
  const bool root = ::geteuid() == 0;
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "may rewrite in place" : "whole only");
    writeFile("f", "old");
    ::chmod("f", 0604);  // bits the umask would take away
    if (root) ASSERT_EQ(::chown("f", 65534, 65534), 0);
    const struct stat before = statOf("f");
    ASSERT_TRUE(replaceFile("f", "new", inPlace ? ReplaceOptions{} : wholeOnly()).ok());
    const struct stat after = statOf("f");
    EXPECT_EQ(readFile("f"), "new");
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The old file still exists while its replacement is written, so a different inode number
    // shows that a new file took the name.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten";
  }
  ASSERT_TRUE(replaceFile("fresh", "x", wholeOnly()).ok());
  // A new file gets the mode given in the options, here 0600. With the default options it is 0666
  // less the umask 022, which gives 0644.
  EXPECT_EQ(statOf("fresh").st_mode & 07777, 0600u);
  ASSERT_TRUE(replaceFile("masked", "x").ok());
  EXPECT_EQ(statOf("masked").st_mode & 07777, 0644u);
}

TEST_F(ReplaceFileTest, WhereARenameWouldLoseSomethingInPlaceModeRewrites) {
  // A further hard link: rewritten in place keeps both names on the new content; a file that
  // must stay whole is replaced and the other name keeps the old content.
  writeFile("a", "old");
  stdfs::create_hard_link("a", "a-copy");
  ASSERT_TRUE(replaceFile("a", "new").ok());
  // Both names share one inode, so a rewrite in place changes what either name shows.
  EXPECT_EQ(readFile("a-copy"), "new");
  writeFile("b", "old");
  stdfs::create_hard_link("b", "b-copy");
  ASSERT_TRUE(replaceFile("b", "new", wholeOnly()).ok());
  EXPECT_EQ(readFile("b"), "new");
  EXPECT_EQ(readFile("b-copy"), "old");

  // A directory that refuses new names: the writable file is rewritten in place, a new one
  // fails, and a file that must stay whole fails too.
  stdfs::create_directory("ro");
  writeFile("ro/f", "old");
  ::chmod("ro", 0555);
  // Root is not held back by mode bits, so these operations apply the owner's permissions and the
  // refusals below also happen when the tests run as root.
  ScopedFileOps checks(test::ownerPermissionChecks());
  EXPECT_TRUE(replaceFile("ro/f", "new").ok());
  EXPECT_EQ(readFile("ro/f"), "new");
  Status created = replaceFile("ro/g", "x");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message, "open ro/g: permission denied");
  Status whole = replaceFile("ro/f", "newer", wholeOnly());
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message, "open ro/f: permission denied");
  EXPECT_EQ(readFile("ro/f"), "new");
  ::chmod("ro", 0755);
  EXPECT_EQ(entries("ro"), std::set<std::string>{"f"});
}

TEST_F(ReplaceFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  writeFile("keep.json", "old\n");
  {
    ScopedFileOps full(test::failingWrites("keep.json"));
    for (bool inPlace : {true, false}) {
      Status s = replaceFile("keep.json", "new content\n", inPlace ? ReplaceOptions{} : wholeOnly());
      ASSERT_FALSE(s.ok());
      // The message names the file the caller asked for, not the temporary that was being written.
      EXPECT_EQ(s.error().message, "write keep.json: no space left on device");
    }
  }
  EXPECT_EQ(readFile("keep.json"), "old\n");
  EXPECT_EQ(entries("."), std::set<std::string>{"keep.json"});

  // A replacement never made (refused at open) leaves nothing either, and the open checks
  // what an in-place write would need.
  stdfs::create_directory("taken.txt");
  Status s = replaceFile("taken.txt", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "open taken.txt: is a directory");
  Status whole = replaceFile("taken.txt", "x", wholeOnly());
  ASSERT_FALSE(whole.ok());
  // Whole-only mode does not check at open whether the target could be written, so the directory
  // is noticed only at the rename. The temporary made by then must be removed again.
  EXPECT_EQ(whole.error().message, "rename taken.txt: is a directory");
  EXPECT_EQ(entries("."), (std::set<std::string>{"keep.json", "taken.txt"}));
}

TEST_F(ReplaceFileTest, StaleTemporariesOfAKilledReplacementAreRemoved) {
  stdfs::create_directories("out/sub");
  writeFile(".user.json", "{}\n");
  writeFile("out/id.txt", "1");
  // Replacements killed between making their temporary and the rename.
  for (const char* path : {".user.json", "out/id.txt", "out/title.txt"}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit() runs no destructors either, so the temporary stays on disk. The child is a process
      // of its own, so the test itself goes on unharmed.
      auto* file = new FileReplacement;  // never destroyed: the process ends as if killed
      _exit(file->open(path).ok() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
  }
  writeFile(".user.json.tmp-4242-17", "a token");   // an older daemon's form of the name
  writeFile("user.json.tmp-x", "not ours");
  writeFile(".other.tmp-", "no ending");
  writeFile("out/notes.tmp-1", "not hidden, not ours");
  writeFile("out/.hidden", "mine");
  stdfs::create_directory("out/.dir.txt.tmp-abc");
  writeFile("out/sub/.deep.txt.tmp-abcdefgh", "another directory's");
  // Six names: .user.json with two temporaries, one from the killed child and one written by hand,
  // then user.json.tmp-x, .other.tmp- and out.
  ASSERT_EQ(entries(".").size(), 6u);
  ASSERT_EQ(entries("out").size(), 7u);

  // Given a file, only that file's own temporaries are removed, here the two beside .user.json.
  auto ofFile = removeStaleTemporaries(".user.json");
  ASSERT_TRUE(ofFile.ok()) << ofFile.error().message;
  EXPECT_EQ(*ofFile, 2u);
  EXPECT_EQ(entries("."),
            (std::set<std::string>{".user.json", "user.json.tmp-x", ".other.tmp-", "out"}));
  // Given a directory, the temporaries of any file directly in it go, even that of title.txt,
  // which was never created. Subdirectories are not entered, and .dir.txt.tmp-abc stays because it
  // is a directory.
  auto ofDir = removeStaleTemporaries("out");
  ASSERT_TRUE(ofDir.ok()) << ofDir.error().message;
  EXPECT_EQ(*ofDir, 2u);
  EXPECT_EQ(entries("out"), (std::set<std::string>{"id.txt", "notes.tmp-1", ".hidden",
                                                   ".dir.txt.tmp-abc", "sub"}));
  EXPECT_EQ(entries("out/sub").size(), 1u);
  EXPECT_EQ(readFile(".user.json"), "{}\n");
  EXPECT_EQ(*removeStaleTemporaries("out"), 0u);
  EXPECT_FALSE(removeStaleTemporaries("missing/dir/file").ok());
}

TEST_F(ReplaceFileTest, ReadWholeFileAndMakeDirectories) {
  writeFile("f", "0123456789");
  EXPECT_EQ(*readWholeFile("f"), "0123456789");
  // The limit cuts the result to the first 4 bytes; a longer file is not an error.
  EXPECT_EQ(*readWholeFile("f", 4), "0123");
  EXPECT_EQ(readWholeFile("missing").error().message, "open missing: no such file or directory");
  {
    ::chmod("f", 0200);
    ScopedFileOps checks(test::ownerPermissionChecks());
    EXPECT_EQ(readWholeFile("f").error().message, "open f: permission denied");
  }
  ::umask(0);
  ASSERT_TRUE(makeDirectories("a/b/c").ok());
  // Directories that already exist count as success.
  ASSERT_TRUE(makeDirectories("a/b").ok());
  EXPECT_EQ(statOf("a").st_mode & 07777, 0777u);
  EXPECT_EQ(statOf("a/b/c").st_mode & 07777, 0777u);
  writeFile("plain", "");
  // The error names the part of the path that is in the way, plain, and not the whole path asked
  // for.
  EXPECT_EQ(makeDirectories("plain/x").error().message, "mkdir plain: not a directory");
  EXPECT_EQ(makeDirectories("plain").error().message, "mkdir plain: not a directory");
}

}  // namespace
}  // namespace of
