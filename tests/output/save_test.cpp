/*
 * Saves text and JSON into a temporary working directory and checks what lands on disk: contents,
 * permission bits, directory entries and the log records of failures. Tests call saveContent,
 * saveJSON or saveJSONDocument with a directory and a bare name, to which .txt or .json is added.
 * The calls' outcome is read from the captured log, so successful cases assert that it is empty.
 * Listing the whole directory afterwards shows that no temporary or half-made file stays behind.
 */
#include "output/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "fs/file_ops.h"
#include "support/file_faults.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace of {
namespace {

namespace fs = std::filesystem;
using test::fieldOf;
using test::hasField;
using test::readFile;
using test::writeFile;

// Uses lstat, so a symbolic link would report its own mode, not its target's. The 07777 mask drops
// the file type bits: a regular file's 0100644 becomes 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every name in `dir`, hidden ones included.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Record {
  std::string A;
};

}  // namespace

// An explicit specialization has to stand in a namespace enclosing its template, so the unnamed
// namespace is closed around it, and it has to come before the first use that would instantiate
// it. It maps member A to the key a, so Record{"1"} is saved as {"a":"1"} and a newline.
template <>
const RecordTable& tableOf<Record>() {
  static const RecordTable t = makeTable<Record>("Record", {field<&Record::A>("A", "a")});
  return t;
}

namespace {

class SaveTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process: it is cleared so that the modes seen are the ones
  // asked for, and put back for the tests that follow.
  void SetUp() override { oldMask_ = ::umask(0); }
  void TearDown() override { ::umask(oldMask_); }

  // dir_ must come before cwd_, which is built from its path; destruction runs the other way, so
  // the working directory object ends before the directory does.
  test::TempDir dir_;
  test::WorkingDir cwd_{dir_.path()};
  test::LogCapture log_;
  mode_t oldMask_ = 0;
};

TEST_F(SaveTest, NewFilesAndDirectoriesGetTheirModes) {
  saveContent("user", "display_name", "Ann <&>\nline two");
  saveContent("a/b", "x", "");
  saveJSON("followers", "complete_list", Record{"<x>"});
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  EXPECT_EQ(readFile("user/display_name.txt"), "Ann <&>\nline two");
  EXPECT_EQ(readFile("a/b/x.txt"), "");
  EXPECT_EQ(readFile("followers/complete_list.json"), "{\"a\":\"\\u003cx\\u003e\"}\n");
  // With no umask the two kinds of file differ: text gets 0644 and JSON 0666, while the new
  // directories get 0777.
  EXPECT_EQ(modeOf("user"), 0777u);
  EXPECT_EQ(modeOf("a"), 0777u);
  EXPECT_EQ(modeOf("a/b"), 0777u);
  EXPECT_EQ(modeOf("user/display_name.txt"), 0644u);
  EXPECT_EQ(modeOf("followers/complete_list.json"), 0666u);
  EXPECT_EQ(entries("user"), std::set<std::string>{"display_name.txt"});

  ::umask(022);
  saveContent("masked", "t", "x");
  saveJSON("masked", "j", Record{});
  // 0777 without 022 gives 0755, and 0666 gives 0644; the text file's 0644 has none of those bits
  // to lose.
  EXPECT_EQ(modeOf("masked"), 0755u);
  EXPECT_EQ(modeOf("masked/t.txt"), 0644u);
  EXPECT_EQ(modeOf("masked/j.json"), 0644u);
}

TEST_F(SaveTest, ExistingFileIsReplacedAndKeepsItsModeAndNeighbours) {
  fs::create_directory("channel");
  ::chmod("channel", 0750);
  // Longer than its replacement, so a write that failed to truncate would leave a tail after the
  // new text.
  writeFile("channel/title.txt", "an old title that is longer");
  ::chmod("channel/title.txt", 0600);
  writeFile("channel/by_hand.txt", "mine");
  saveContent("channel", "title", "new");
  saveJSON("channel", "list", Record{"1"});
  ::chmod("channel/list.json", 0640);
  saveJSON("channel", "list", Record{"2"});
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  EXPECT_EQ(readFile("channel/title.txt"), "new");
  EXPECT_EQ(readFile("channel/list.json"), "{\"a\":\"2\"}\n");
  EXPECT_EQ(modeOf("channel/title.txt"), 0600u);
  EXPECT_EQ(modeOf("channel/list.json"), 0640u);
  EXPECT_EQ(modeOf("channel"), 0750u);
  EXPECT_EQ(readFile("channel/by_hand.txt"), "mine");
  EXPECT_EQ(entries("channel"), (std::set<std::string>{"by_hand.txt", "list.json", "title.txt"}));
}

TEST_F(SaveTest, SymbolicLinkStaysALink) {
  fs::create_directory("user");
  writeFile("elsewhere.txt", "old");
  // A relative target is resolved from the link's own directory, so from user/ this is
  // elsewhere.txt in the working directory.
  fs::create_symlink("../elsewhere.txt", "user/id.txt");
  saveContent("user", "id", "new");
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  EXPECT_TRUE(fs::is_symlink("user/id.txt"));
  EXPECT_EQ(readFile("elsewhere.txt"), "new");
}

TEST_F(SaveTest, HardLinkedFileIsRewrittenInPlace) {
  fs::create_directory("user");
  writeFile("user/id.txt", "old");
  fs::create_hard_link("user/id.txt", "copy.txt");
  saveContent("user", "id", "new");
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  // Both names share one inode. Renaming a new file over user/id.txt would break that and leave
  // the old text in copy.txt.
  EXPECT_EQ(readFile("copy.txt"), "new");
  EXPECT_EQ(entries("user"), std::set<std::string>{"id.txt"});
}

TEST_F(SaveTest, DirectoryNameTakenByAFile) {
  writeFile("user", "not a directory");
  saveContent("user", "id", "1");
  saveJSON("user", "list", Record{});
  auto records = log_.withMessage("Unable to create directory");
  ASSERT_EQ(records.size(), 2u) << log_.text();
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(fieldOf(records[0], "path"), "user/id.txt");
  EXPECT_EQ(fieldOf(records[0], "error"), "mkdir user: not a directory");
  EXPECT_EQ(fieldOf(records[1], "path"), "user/list.json");
  EXPECT_EQ(readFile("user"), "not a directory");
  EXPECT_EQ(entries("."), std::set<std::string>{"user"});
}

TEST_F(SaveTest, TargetThatIsADirectoryFailsAndLeavesNothing) {
  fs::create_directories("channel/title.txt");
  fs::create_directories("channel/list.json");
  saveContent("channel", "title", "x");
  saveJSON("channel", "list", Record{});
  auto content = log_.withMessage("Unable to write content");
  ASSERT_EQ(content.size(), 1u) << log_.text();
  // A text failure names the file only inside its error, whereas the JSON failure below carries a
  // path field.
  EXPECT_FALSE(hasField(content[0], "path"));
  EXPECT_EQ(fieldOf(content[0], "error"), "open channel/title.txt: is a directory");
  auto create = log_.withMessage("Unable to create file");
  ASSERT_EQ(create.size(), 1u) << log_.text();
  EXPECT_EQ(fieldOf(create[0], "path"), "channel/list.json");
  EXPECT_EQ(log_.records().size(), 2u);
  EXPECT_EQ(entries("channel"), (std::set<std::string>{"list.json", "title.txt"}));
  EXPECT_TRUE(fs::is_empty("channel/title.txt"));
}

TEST_F(SaveTest, EncodingFailureKeepsThePreviousFile) {
  fs::create_directory("followers");
  writeFile("followers/complete_list.json", "previous\n");
  // The Error stands where the encoded document would be; it must be noticed before the target is
  // touched, so that the previous bytes remain.
  saveJSONDocument("followers", "complete_list", Error{"year outside of range"});
  auto r = log_.withMessage("Unable to encode json");
  ASSERT_EQ(r.size(), 1u) << log_.text();
  EXPECT_EQ(fieldOf(r[0], "path"), "followers/complete_list.json");
  EXPECT_EQ(fieldOf(r[0], "error"), "year outside of range");
  EXPECT_EQ(readFile("followers/complete_list.json"), "previous\n");
  EXPECT_EQ(entries("followers"), std::set<std::string>{"complete_list.json"});
}

TEST_F(SaveTest, ReadOnlyFileFailsAndStaysAsItWas) {
  ScopedFileOps checks(test::ownerPermissionChecks());  // as the kernel checks a non-root user
  fs::create_directory("channel");
  writeFile("channel/title.txt", "old");
  ::chmod("channel/title.txt", 0444);
  writeFile("channel/list.json", "old\n");
  ::chmod("channel/list.json", 0444);
  saveContent("channel", "title", "new");
  saveJSON("channel", "list", Record{});
  auto r = log_.withMessage("Unable to write content");
  ASSERT_EQ(r.size(), 1u) << log_.text();
  EXPECT_FALSE(hasField(r[0], "path"));
  EXPECT_EQ(fieldOf(r[0], "error"), "open channel/title.txt: permission denied");
  EXPECT_EQ(log_.withMessage("Unable to create file").size(), 1u);
  EXPECT_EQ(readFile("channel/title.txt"), "old");
  EXPECT_EQ(modeOf("channel/title.txt"), 0444u);
  EXPECT_EQ(entries("channel"), (std::set<std::string>{"list.json", "title.txt"}));
}

TEST_F(SaveTest, ReadOnlyDirectory) {
  ScopedFileOps checks(test::ownerPermissionChecks());
  fs::create_directory("stream");
  writeFile("stream/title.txt", "old");
  ::chmod("stream", 0555);
  saveContent("stream", "id", "1");  // a new file cannot be made
  // An existing writable file is still rewritten, in place.
  saveContent("stream", "title", "new");
  auto r = log_.withMessage("Unable to write content");
  ASSERT_EQ(r.size(), 1u) << log_.text();
  EXPECT_EQ(fieldOf(r[0], "error"), "open stream/id.txt: permission denied");
  EXPECT_EQ(readFile("stream/title.txt"), "new");
  EXPECT_EQ(entries("stream"), std::set<std::string>{"title.txt"});
  ::chmod("stream", 0755);
}

TEST_F(SaveTest, ReaderNeverSeesEmptyOrPartialContent) {
  const std::string small = "short";
  const std::string large(64 * 1024, 'x');
  // Saved before the thread starts, so that its first read already finds a file.
  saveContent("stream", "title", small);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string got = readFile("stream/title.txt");
      if (got != small && got != large) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // Even rounds write the large text and odd ones the small, so each save changes the content,
  // beginning with large after the first small. The wait below then insists on 100 reads, so that
  // a reader thread scheduled late cannot let the test pass without having looked.
  for (int i = 0; i < 2000; ++i) saveContent("stream", "title", i % 2 ? small : large);
  while (reads.load() < 100) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  EXPECT_EQ(entries("stream"), std::set<std::string>{"title.txt"});
}

}  // namespace
}  // namespace of
