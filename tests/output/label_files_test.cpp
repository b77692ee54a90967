#include "output/label_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace of {
namespace {

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(LabelFiles, WritesBareTextsOnlyWhenTheyChange) {
  test::TempDir dir;
  test::WorkingDir in(dir.path());
  LabelFiles files;
  EXPECT_TRUE(files.write("session_bits.txt", "1200"));
  EXPECT_TRUE(files.write("recent_followers.txt", "Ada\nBo"));
  EXPECT_TRUE(files.write("empty.txt", ""));
  EXPECT_EQ(test::readFile("labels/session_bits.txt"), "1200");
  EXPECT_EQ(test::readFile("labels/recent_followers.txt"), "Ada\nBo");
  EXPECT_EQ(test::readFile("labels/empty.txt"), "");

  // The same text again leaves the file as it is (each write replaces the file, so a
  // rewrite would show as a new inode).
  const ino_t before = inodeOf("labels/session_bits.txt");
  EXPECT_FALSE(files.write("session_bits.txt", "1200"));
  EXPECT_EQ(inodeOf("labels/session_bits.txt"), before);
  EXPECT_FALSE(files.write("empty.txt", ""));

  EXPECT_TRUE(files.write("session_bits.txt", "1300"));
  EXPECT_EQ(test::readFile("labels/session_bits.txt"), "1300");
  EXPECT_NE(inodeOf("labels/session_bits.txt"), before);
}

}  // namespace
}  // namespace of
