/*
 * Pins how paths are cleaned as text. cleanPath is for request paths: it roots them at "/" and
 * keeps a trailing slash, while cleanSlashPath leaves relative paths relative and drops that
 * slash.
 */
#include "core/path_clean.h"

#include <gtest/gtest.h>

namespace of {
namespace {

TEST(PathClean, RequestPaths) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"data", "/data"},
      {"//data", "/data"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../../..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"/data/", "/data/"},      // a trailing slash survives
      {"/a/b/../", "/a/"},
      {"//", "/"},
      {"/./", "/"},
      {"/static/../", "/"},
      {"/a/..b/c..", "/a/..b/c.."},  // dots inside names are names
      {"/...", "/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// In "../a/../../b" the first ".." after "a" cancels it; the next has no name left to cancel and
// stays, which gives "../../b".
TEST(PathClean, RelativePathsKeepLeadingParents) {
  EXPECT_EQ(cleanSlashPath(""), ".");
  EXPECT_EQ(cleanSlashPath("a/.."), ".");
  EXPECT_EQ(cleanSlashPath("../a/../../b"), "../../b");
  EXPECT_EQ(cleanSlashPath("a/b/"), "a/b");
  EXPECT_EQ(cleanSlashPath("/a/b/"), "/a/b");
}

// A leading slash on the file does not make the result absolute. A ".." may climb out of a
// relative directory, as in "../id.txt", but stops at the root of an absolute one.
TEST(PathClean, JoinedFilePaths) {
  struct Case {
    const char* dir;
    const char* file;
    const char* path;
  } cases[] = {
      {"user", "id.txt", "user/id.txt"},      {"user/", "/id.txt", "user/id.txt"},
      {"./user//x/..", "id.txt", "user/id.txt"}, {"user", "../id.txt", "id.txt"},
      {"user", "../../id.txt", "../id.txt"}, {"/out", "../../id.txt", "/id.txt"},
      {"", "id.txt", "id.txt"},              {"a/./b", "./c.txt", "a/b/c.txt"},
      {"..", "x", "../x"},                   {".", ".", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.dir, c.file), c.path) << c.dir << " " << c.file;
  EXPECT_EQ(parentDirectory("user/id.txt"), "user");
  EXPECT_EQ(parentDirectory("a/b/c"), "a/b");
  EXPECT_EQ(parentDirectory(".user.json"), ".");
  EXPECT_EQ(parentDirectory("/x"), "/");
}

}  // namespace
}  // namespace of
