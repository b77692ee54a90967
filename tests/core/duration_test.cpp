/*
 * Tests the text form of durations in both directions: formatting, parsing, the parser's error
 * texts, and that formatted text reads back to the same duration. The tables reach both ends of
 * the signed 64-bit nanosecond range.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace of {
namespace {

using namespace std::chrono_literals;

// From one second up the text uses hours, minutes and seconds and writes zero lower units out, as
// in 1h0m0s; below that a single smaller unit carries the fraction, so 1500us gives 1.5ms. The
// minimum has no positive counterpart in 64 bits, so its sign cannot be handled by plain negation.
TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {20s, "20s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {10500ms, "10.5s"},
      {10s + 1ns, "10.000000001s"},
      {-60s, "-1m0s"},
      {1500us, "1.5ms"},
      {2us, "2\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {90ns, "90ns"},
      {-90ns, "-90ns"},
      {999999999ns, "999.999999ms"},
      {26h + 3min + 4s, "26h3m4s"},
      {Duration{std::numeric_limits<int64_t>::max()}, "2562047h47m16.854775807s"},
      {Duration{std::numeric_limits<int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// Parts are added up, so 1m30s is 60 + 30 seconds. Zero is the only number accepted here without a
// unit, and both the micro sign and the Greek mu are read as microseconds.
TEST(ParseDuration, AcceptedForms) {
  struct Case {
    const char* text;
    Duration d;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"2h45m", 2h + 45min},
      {"-1m", -60s},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"300ms", 300ms},
      {"10us", 10us},
      {"10\u00b5s", 10us},
      {"10\u03bcs", 10us},
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.0000000001s", 1s},  // digits beyond a nanosecond are dropped
      {"9223372036854775807ns", Duration{std::numeric_limits<int64_t>::max()}},
      {"-9223372036854775808ns", Duration{std::numeric_limits<int64_t>::min()}},
      {"0.100000000000000000000h", 6min},  // a long fraction stops growing, keeps its value
  };
  for (const Case& c : cases) {
    Result<Duration> r = parseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->count(), c.d.count()) << c.text;
  }
}

// The range ends within hour 2562047, so 2562048h is too large, and 9223372036854775807ns1ns
// overflows only when its second part is added. A sign may stand only at the start.
TEST(ParseDuration, RejectedForms) {
  const char* cases[] = {
      "", "1d", "1", "-", "+", ".", ".s", "s", "1.5", "1s ", " 1s", "1 s", "1S", "1sm", "-1-s",
      "9223372036854775808ns", "2562048h", "9223372036854775807ns1ns", "1e3s", "--1s", "0x1s",
  };
  for (const char* text : cases) EXPECT_FALSE(parseDuration(text).ok()) << text;
}

TEST(ParseDuration, ErrorTexts) {
  EXPECT_EQ(parseDuration("1d").error().message, "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(parseDuration("90").error().message, "time: missing unit in duration \"90\"");
  EXPECT_EQ(parseDuration("").error().message, "time: invalid duration \"\"");
}

// The last value formats as -3h0m0.000000001s, so the sign has to apply to all parts when it is
// read back.
TEST(Duration, TextReadsBack) {
  for (Duration d : std::initializer_list<Duration>{1ns, 1500us, 90s, 1h + 30min, 10500ms, -3h - 1ns}) {
    Result<Duration> r = parseDuration(formatDuration(d));
    ASSERT_TRUE(r.ok()) << formatDuration(d);
    EXPECT_EQ(r->count(), d.count());
  }
}

}  // namespace
}  // namespace of
