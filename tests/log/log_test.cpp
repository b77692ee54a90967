#include "log/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace of::log {
namespace {

TEST(LogFormat, PlainLineQuotesOnlyWhatNeedsIt) {
  Record r{Level::Error, "Unable to read settings.yml",
           {{"path", "user/id.txt"}, {"error", "open settings.yml: no such file"}}};
  std::string line = formatLine(Format::Plain, r, 0, 0);
  // TZ is not pinned here: check everything after the time value.
  auto rest = line.substr(line.find(" level="));
  EXPECT_EQ(rest,
            " level=error msg=\"Unable to read settings.yml\" error=\"open settings.yml: no such "
            "file\" path=user/id.txt\n");
}

TEST(LogFormat, PlainLineLeavesOutEmptyMessage) {
  std::string line = formatLine(Format::Plain, Record{Level::Info, "", {{"a", ""}}}, 0, 0);
  EXPECT_EQ(line.substr(line.find(" level=")), " level=info a=\n");
}

TEST(LogFormat, TerminalLine) {
  Record r{Level::Warning, "User not existent", {{"k", "v 1"}}};
  EXPECT_EQ(formatLine(Format::Terminal, r, 0, 7),
            "\x1b[33mWARN\x1b[0m[0007] User not existent" + std::string(44 - 17, ' ') +
                "  \x1b[33mk\x1b[0m=\"v 1\"\n");
}

TEST(LogQuote, EscapesLikeGo) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(quote("é\xff"), "\"é\\xff\"");
  EXPECT_EQ(quoteIfNeeded("abc-._/@^+09"), "abc-._/@^+09");
  EXPECT_EQ(quoteIfNeeded("a b"), "\"a b\"");
}

TEST(LogCaptureTest, SeesRecords) {
  test::LogCapture capture;
  info("Save user");
  EXPECT_TRUE(capture.has("Save user"));
  EXPECT_NE(capture.text().find("level=info msg=\"Save user\""), std::string::npos);
}

}  // namespace
}  // namespace of::log
