/*
 * Checks how times are read from RFC 3339, held, moved, compared and written in two forms. A time
 * is an instant plus the zone it is shown in, and several results depend on the local zone of the
 * process. The tests therefore call setZone before they parse or format anything.
 */
#include "core/time_point.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace of {
namespace {

// TZ belongs to the whole process and stays set after a test, so a new test has to choose its own
// zone. tzset makes the C library take up the changed variable.
void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// A text that cannot be read marks the test as failed and gives the zero time, so the caller can
// go on to its next case.
TimePoint parse(std::string_view text) {
  Result<TimePoint> r = parseRfc3339(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : TimePoint{};
}

// Where no zone name is known the offset is printed twice, as in "+0200 +0200". "Z" and "+00:00"
// name the same instant but differ here: under Berlin time only the first is shown as UTC.
TEST(TimePointText, FormsByZone) {
  struct Case {
    const char* tz;
    const char* in;
    const char* text;
  } cases[] = {
      {"UTC", "2021-03-10T18:30:07Z", "2021-03-10 18:30:07 +0000 UTC"},
      {"UTC", "2021-03-10T18:30:07.120Z", "2021-03-10 18:30:07.12 +0000 UTC"},
      {"UTC", "2021-03-10T18:30:07.5Z", "2021-03-10 18:30:07.5 +0000 UTC"},
      {"UTC", "2021-03-10T18:30:07.000000001Z", "2021-03-10 18:30:07.000000001 +0000 UTC"},
      {"UTC", "2021-03-10T20:30:07+02:00", "2021-03-10 20:30:07 +0200 +0200"},
      {"UTC", "2021-03-10T13:00:07-05:30", "2021-03-10 13:00:07 -0530 -0530"},
      // A numeric offset that is the local zone's at that instant takes the local zone.
      {"UTC", "2021-03-10T18:30:07+00:00", "2021-03-10 18:30:07 +0000 UTC"},
      {"Europe/Berlin", "2021-07-10T20:30:07+02:00", "2021-07-10 20:30:07 +0200 CEST"},
      {"Europe/Berlin", "2021-03-10T19:30:07+01:00", "2021-03-10 19:30:07 +0100 CET"},
      // +02:00 in March is not Berlin's offset then: only the offset.
      {"Europe/Berlin", "2021-03-10T20:30:07+02:00", "2021-03-10 20:30:07 +0200 +0200"},
      {"Europe/Berlin", "2021-03-10T18:30:07Z", "2021-03-10 18:30:07 +0000 UTC"},
      {"Europe/Berlin", "2021-03-10T18:30:07+00:00", "2021-03-10 18:30:07 +0000 +0000"},
  };
  for (const Case& c : cases) {
    setZone(c.tz);
    EXPECT_EQ(formatText(parse(c.in)), c.text) << c.tz << " " << c.in;
  }
}

TEST(TimePointText, ZeroPoint) {
  setZone("Europe/Berlin");
  // The default value is the first instant of year 1 in UTC, and the local zone set above must not
  // shift it.
  TimePoint zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatText(zero), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(formatRfc3339(zero).value(), "0001-01-01T00:00:00Z");
}

// Trailing zeros of the fraction go, and digits past the ninth are dropped. An offset of zero,
// with either sign, is written as "Z".
TEST(TimePointRfc3339, WrittenBackAsRead) {
  setZone("Europe/Berlin");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2021-03-10T18:30:07Z", "2021-03-10T18:30:07Z"},
      {"2021-03-10T20:30:07.500+02:00", "2021-03-10T20:30:07.5+02:00"},
      {"2021-07-10T20:30:07.123456789+02:00", "2021-07-10T20:30:07.123456789+02:00"},
      {"2021-03-10T18:30:07.1234567891234Z", "2021-03-10T18:30:07.123456789Z"},
      {"2021-03-10T13:00:07-05:30", "2021-03-10T13:00:07-05:30"},
      {"2021-03-10T18:30:07+00:00", "2021-03-10T18:30:07Z"},
      {"2021-03-10T18:30:07-00:00", "2021-03-10T18:30:07Z"},
      {"2020-02-29T23:59:59Z", "2020-02-29T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = formatRfc3339(parse(c.in));
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(out.value(), c.out);
  }
  TimePoint t = parse("2021-03-10T20:30:07+02:00");
  // seconds counts in UTC, so 20:30:07 at +02:00 is held as 18:30:07, and the 7200 seconds in
  // offset bring back the clock time that was read.
  EXPECT_EQ(t.seconds, 1615401007);
  EXPECT_EQ(t.offset, 7200);
}

TEST(TimePointRfc3339, RefusesOtherForms) {
  setZone("UTC");
  // Days are checked against the month and the leap year, so 29 February 2021 is refused. So are
  // hour 24, second 60, a dot without digits and an offset without its colon.
  for (const char* bad : {
           "", "2021-03-10", "2021-03-10T18:30:07", "2021-03-10 18:30:07Z",
           "2021-03-10t18:30:07z", "2021-13-01T00:00:00Z", "2021-00-01T00:00:00Z",
           "2021-02-29T00:00:00Z", "2021-04-31T00:00:00Z", "2021-03-10T24:00:00Z",
           "2021-03-10T18:60:00Z", "2021-03-10T18:30:60Z", "2021-03-10T18:30:07.Z",
           "2021-03-10T18:30:07Zx", "2021-03-10T18:30:07+2:00", "2021-03-10T18:30:07+0200",
           "2021-03-10T18:30:07+24:00", "2021-03-10T18:30:07+02:00 ", "21-03-10T18:30:07Z",
           "2021-3-10T18:30:07Z", "+2021-03-10T18:30:07Z", "not a time"}) {
    Result<TimePoint> r = parseRfc3339(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      // rfind with position 0 tests for a prefix only; the rest of the message is left open.
      EXPECT_EQ(r.error().message.rfind("parsing time ", 0), 0u) << bad;
    }
  }
}

TEST(TimePointRfc3339, YearsOutsideFourDigitsCannotBeWritten) {
  setZone("UTC");
  TimePoint t = parse("9999-12-31T23:59:59Z");
  EXPECT_FALSE(formatRfc3339(t.plusSecondsLocal(1)).ok());
  TimePoint early = parse("0000-01-01T00:30:00+01:00");  // -0001-12-31T23:30 UTC, shown at +01:00
  // The year is judged as shown, not in UTC: at +01:00 this instant lies in year 0 and can be
  // written.
  EXPECT_EQ(formatRfc3339(early).value(), "0000-01-01T00:30:00+01:00");
  // Zone and offset are changed together while the instant stays, which moves the shown year to -1
  // and makes the same time unwritable.
  early.zone = TimePoint::Zone::Utc;
  early.offset = 0;
  EXPECT_FALSE(formatRfc3339(early).ok());
  // The plain text form has no such limit on the year.
  EXPECT_EQ(formatText(early), "-0001-12-31 23:30:00 +0000 UTC");
}

TEST(TimePoint, NowAndLaterAreLocal) {
  setZone("Europe/Berlin");
  TimePoint now = TimePoint::now();
  EXPECT_EQ(now.zone, TimePoint::Zone::Local);
  // One hour in winter or two in summer, as the test may run at any date.
  EXPECT_TRUE(now.offset == 3600 || now.offset == 7200);
  TimePoint t = parse("2021-03-28T00:30:00Z");  // Berlin goes to summer time at 01:00Z
  // 00:30Z is 01:30 in Berlin. An hour later it is 01:30Z, already summer time and so 03:30: the
  // offset is looked up again for the new instant.
  TimePoint later = t.plusSecondsLocal(3600);
  EXPECT_EQ(formatText(later), "2021-03-28 03:30:00 +0200 CEST");
  EXPECT_EQ(compareInstant(t, later), -1);
  EXPECT_EQ(compareInstant(later, t), 1);
  // Only the instant counts, so two times with different offsets can compare as equal.
  EXPECT_EQ(compareInstant(parse("2021-03-10T20:30:07+02:00"), parse("2021-03-10T18:30:07Z")), 0);
}

}  // namespace
}  // namespace of
