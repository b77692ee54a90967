/*
 * Compares log lines byte for byte, in the plain form and in the coloured terminal form, and
 * checks the quoting of values. formatLine() is handed the time and the elapsed seconds, so the
 * expected lines are fixed; the local zone is the one outside influence, and Zone pins it. The
 * last tests log through the real functions, from several threads at once and up to the exit that
 * follows a fatal record.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>

#include "support/log_capture.h"

namespace of::log {
namespace {

// Pins the local zone for one test.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied before setenv(), which may invalidate the pointer from getenv().
    // had_ tells a TZ that was unset from one that was set but empty.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library takes over the changed variable here.
    tzset();
  }
  // Objects may be nested if they end in reverse order: each puts back the value it found, so an
  // inner one returns to the outer one's zone.
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Both are 18:30:07 UTC, one in winter and one in summer, so a single zone can show two offsets.
constexpr long long k20210310T183007Z = 1615401007;
constexpr long long k20210710T183007Z = 1625941807;

TEST(LogFormat, PlainLine) {
  Zone zone("UTC");
  struct Case {
    Record record;
    const char* line;
  };
  const Case cases[] = {
      {{Level::Error,
        "Unable to read settings.yml",
        {{"path", "user/id.txt"}, {"error", "open settings.yml: no such file or directory"}}},
       "time=\"2021-03-10T18:30:07Z\" level=error msg=\"Unable to read settings.yml\" "
       "error=\"open settings.yml: no such file or directory\" path=user/id.txt\n"},
      // Empty message left out; empty values bare; fields sorted by key.
      {{Level::Info, "", {{"b", ""}, {"a", "x"}}},
       "time=\"2021-03-10T18:30:07Z\" level=info a=x b=\n"},
      {{Level::Warning, "User not existent", {}},
       "time=\"2021-03-10T18:30:07Z\" level=warning msg=\"User not existent\"\n"},
      {{Level::Fatal, "listen", {}}, "time=\"2021-03-10T18:30:07Z\" level=fatal msg=listen\n"},
      {{Level::Info, "Update interval: 20s", {}},
       "time=\"2021-03-10T18:30:07Z\" level=info msg=\"Update interval: 20s\"\n"},
  };
  for (const Case& c : cases) {
    // The 3 elapsed seconds appear in none of the expected lines; the plain form shows the time
    // instead.
    EXPECT_EQ(formatLine(Format::Plain, c.record, k20210310T183007Z, 3), c.line);
  }
}

TEST(LogFormat, PlainTimeIsLocal) {
  Zone zone("Europe/Berlin");
  Record r{Level::Info, "x", {}};
  EXPECT_EQ(formatLine(Format::Plain, r, k20210310T183007Z, 0),
            "time=\"2021-03-10T19:30:07+01:00\" level=info msg=x\n");
  EXPECT_EQ(formatLine(Format::Plain, r, k20210710T183007Z, 0),
            "time=\"2021-07-10T20:30:07+02:00\" level=info msg=x\n");
  // A negative offset with a half hour: 18:30:07 less 3:30 is 15:00:07.
  Zone west("America/St_Johns");
  EXPECT_EQ(formatLine(Format::Plain, r, k20210310T183007Z, 0),
            "time=\"2021-03-10T15:00:07-03:30\" level=info msg=x\n");
}

TEST(LogFormat, TerminalLine) {
  // The message column is 44 wide and "User not existent" has 17 characters, which leaves 27
  // spaces.
  const std::string pad = std::string(44 - 17, ' ');
  struct Case {
    Record record;
    long long since;
    std::string line;
  };
  // Elapsed seconds are filled with zeros to four digits, so 7 becomes 0007, while 12345 simply
  // runs wider. A newline at the end of the message is dropped.
  const Case cases[] = {
      {{Level::Warning, "User not existent", {{"k", "v 1"}}},
       7,
       "\x1b[33mWARN\x1b[0m[0007] User not existent" + pad + "  \x1b[33mk\x1b[0m=\"v 1\"\n"},
      {{Level::Info, "User not existent", {}},
       0,
       "\x1b[36mINFO\x1b[0m[0000] User not existent" + pad + " \n"},
      {{Level::Error, "User not existent", {{"path", "a/b"}, {"error", "x"}}},
       12345,
       "\x1b[31mERRO\x1b[0m[12345] User not existent" + pad +
           "  \x1b[31merror\x1b[0m=x \x1b[31mpath\x1b[0m=a/b\n"},
      {{Level::Fatal, "User not existent\n", {}},
       1,
       "\x1b[31mFATA\x1b[0m[0001] User not existent" + pad + " \n"},
      // A long message is not cut.
      {{Level::Info, std::string(50, 'm'), {}},
       0,
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(50, 'm') + " \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLine(Format::Terminal, c.record, 0, c.since), c.line);
  }
}

TEST(LogQuote, EscapesLikeGo) {
  struct Case {
    std::string in, out;
  };
  // The third input states its length because the NUL in it would otherwise end the string early.
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f\0", 3), "\"\\x01\\x7f\\x00\""},
      {"\xc3\xa9\xff", "\"\xc3\xa9\\xff\""},           // é stays, a stray byte is \x
      {"\xc2\xa0\xe2\x80\xa8", "\"\\u00a0\\u2028\""},  // spaces and separators
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // printable outside the BMP
      {"\xee\x80\x80\xf3\xa0\x80\x81", "\"\\ue000\\U000e0001\""},  // private use, a tag
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out);
  EXPECT_EQ(quoteIfNeeded("abc-._/@^+09"), "abc-._/@^+09");
  EXPECT_EQ(quoteIfNeeded("a b"), "\"a b\"");
  EXPECT_EQ(quoteIfNeeded("a=b"), "\"a=b\"");
  // A letter outside ASCII is not escaped, but it still makes the value need quotes.
  EXPECT_EQ(quoteIfNeeded("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(LogCaptureTest, SeesRecords) {
  test::LogCapture capture;
  info("Save user");
  EXPECT_TRUE(capture.has("Save user"));
  EXPECT_NE(capture.text().find("level=info msg=\"Save user\""), std::string::npos);
}

TEST(Log, RecordsFromThreadsStayWhole) {
  test::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info("m", {{"t", std::to_string(t)}, {"i", std::to_string(i)}});
    });
  }
  // All writers must have ended before the text is read, or the counts would be those of a moment.
  // Eight threads with 200 records each give 1600.
  for (auto& th : threads) th.join();
  std::string text = capture.text();
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 1600u);
  EXPECT_EQ(capture.records().size(), 1600u);
  // Every line is one record: it starts with time= and holds exactly one msg.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
    // The first and the last match must be at the same place, so two records run together in one
    // line would fail here.
    ASSERT_EQ(line.find(" msg=m "), line.rfind(" msg=m ")) << line;
    start = end + 1;
  }
}

TEST(LogDeathTest, FatalWritesTheRecordAndExitsWithOne) {
  // The statement runs in a child process, so neither the changed format nor the exit reaches the
  // other tests. The expected text is matched against what the child writes to stderr.
  EXPECT_EXIT(
      {
        setFormat(Format::Plain);
        fatal("listen tcp :80: bind: permission denied");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"listen tcp :80: bind: permission denied\"");
}

}  // namespace
}  // namespace of::log
