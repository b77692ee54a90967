/*
 * Converts between an instant, held as UTC seconds plus nanoseconds, and its calendar text.
 * Reading checks the fields, turns the date into a day count and subtracts the zone offset;
 * writing adds the offset first and then splits the sum into calendar fields. The two conversions
 * are integer arithmetic on 400-year cycles, so the C library is asked only for the clock and for
 * the local zone's offset and name. The local zone is looked up per instant, because its offset
 * can change with daylight saving. The RFC 3339 writers share one routine that fills a caller's
 * buffer, while the output-file text is built separately and has no year limit.
 */
#include "core/time_point.h"

#include <array>
#include <cstring>
#include <ctime>

#include "log/log.h"

namespace of {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr const char* kYearRangeError = "Time.MarshalJSON: year outside of range [0,9999]";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), valid for
// every year an int64_t of seconds can reach.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end, where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first to get the
  // floor: year -1 gives era -1, not 0. That keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, and 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself, era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of daysFromCivil, with the time of day split off first. The caller adds the zone
// offset beforehand when it wants local fields.
Civil civilFromSeconds(int64_t secs) {
  int64_t days = secs / kSecondsPerDay;
  int64_t rem = secs % kSecondsPerDay;
  // Before 1970 the remainder is negative, so a day is borrowed: -1 becomes day -1 with 86399
  // seconds, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    days -= 1;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999, which gives year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 0 is March, 9 is December, and 10 and 11 are January and
  // February of the next calendar year. The next line adds that year back.
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  // The time of day in 32-bit unsigned arithmetic, cheaper than the 64-bit signed kind.
  const auto daySecs = static_cast<unsigned>(rem);
  c.hour = daySecs / 3600;
  c.minute = daySecs / 60 % 60;
  c.second = daySecs % 60;
  return c;
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must already be within 1..12, since it indexes the table directly.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

struct LocalZone {
  bool ok = false;
  int32_t offset = 0;
  std::string abbreviation;
};

// The local zone in effect at an instant, as the C library knows it (TZ or /etc/localtime).
LocalZone localZoneAt(int64_t secs) {
  LocalZone z;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  // On failure ok stays false and the offset 0. A caller that needs to tell this from a real zero
  // offset must look at ok.
  if (localtime_r(&t, &tm) == nullptr) return z;
  z.ok = true;
  z.offset = static_cast<int32_t>(tm.tm_gmtoff);
  if (tm.tm_zone != nullptr) z.abbreviation = tm.tm_zone;
  return z;
}

// Writes at least `width` digits, padded with zeros; the sign is not counted, so -5 at width 4
// gives "-0005". Digits are collected lowest first and then copied out backwards.
void appendDigits(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// ".12" for 120'000'000 ns: nine digits with the trailing zeros dropped; nothing for zero.
void appendFraction(std::string& out, int32_t nanos) {
  // Besides leaving out the dot, this return guarantees a non-zero digit, without which the
  // trimming loop below would run past the start of the array.
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, len);
}

// Seconds of the offset are dropped: -19800 is 330 minutes and gives "-0530", or "-05:30" with the
// colon.
void appendOffset(std::string& out, int32_t offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  appendDigits(out, minutes / 60, 2);
  if (colon) out += ':';
  appendDigits(out, minutes % 60, 2);
}

// A Utc time counts as offset 0 whatever its offset field holds.
int32_t zoneOffset(const TimePoint& t) { return t.zone == TimePoint::Zone::Utc ? 0 : t.offset; }

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int& value) {
  // This bounds check lets callers pass a position beyond the end of the text. On a false return
  // `value` may be unset or hold part of the number.
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

Error parseError(std::string_view text, std::string_view why) {
  return Error{"parsing time " + log::quote(text) + ": " + std::string(why)};
}

}  // namespace

TimePoint TimePoint::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  TimePoint t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.zone = Zone::Local;
  t.offset = localZoneAt(t.seconds).offset;
  return t;
}

TimePoint TimePoint::plusSecondsLocal(int64_t secs) const {
  TimePoint t = *this;
  t.seconds += secs;
  t.zone = Zone::Local;
  // The offset is looked up again for the new instant, as the addition may cross a daylight saving
  // change.
  t.offset = localZoneAt(t.seconds).offset;
  return t;
}

int compareInstant(const TimePoint& a, const TimePoint& b) {
  if (a.seconds != b.seconds) return a.seconds < b.seconds ? -1 : 1;
  if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

Result<TimePoint> parseRfc3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, month, day, hour, minute, second;
  // The order of the tests matters: each separator is indexed only after the size is known to
  // reach it, and a short text fails at the first missing field.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' ||
      !digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second))
    return parseError(s, "not in RFC 3339 form");
  if (month < 1 || month > 12) return parseError(s, "month out of range");
  // Relies on the month check above. 2024-02-29 passes, 2023-02-29 does not.
  if (day < 1 || static_cast<unsigned>(day) > daysIn(year, static_cast<unsigned>(month)))
    return parseError(s, "day out of range");
  if (hour > 23) return parseError(s, "hour out of range");
  if (minute > 59) return parseError(s, "minute out of range");
  // A leap second written as 60 is refused.
  if (second > 59) return parseError(s, "second out of range");

  // The length of "2006-01-02T15:04:05", where the fraction or the zone begins.
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {  // digits past the nanosecond are dropped
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return parseError(s, "missing fraction digits");
    // Scales a short fraction to nanoseconds: ".12" leaves 12 with two digits kept, and seven more
    // tens make 120'000'000.
    for (; kept < 9; ++kept) nanos *= 10;
  }

  TimePoint t;
  // The clock reading counted as if it were UTC; the offset is taken off once the zone has been
  // read.
  const int64_t local = daysFromCivil(year, static_cast<unsigned>(month),
                                      static_cast<unsigned>(day)) * kSecondsPerDay +
                        hour * 3600 + minute * 60 + second;
  t.nanos = nanos;
  if (pos < s.size() && s[pos] == 'Z') {
    if (pos + 1 != s.size()) return parseError(s, "extra text after the zone");
    t.seconds = local;
    t.zone = TimePoint::Zone::Utc;
    t.offset = 0;
    return t;
  }
  int oh, om;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, oh) ||
      pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
    return parseError(s, "missing or bad zone");
  if (pos + 6 != s.size()) return parseError(s, "extra text after the zone");
  if (oh > 23 || om > 59) return parseError(s, "zone offset out of range");
  int32_t offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  // East of UTC the clock is ahead, so 12:00+02:00 is 10:00 UTC.
  t.seconds = local - offset;
  t.offset = offset;
  LocalZone lz = localZoneAt(t.seconds);
  // An offset equal to the machine's own at that instant counts as Local. "+00:00" therefore
  // becomes Local or Fixed, and only "Z" gives Utc.
  t.zone = lz.ok && lz.offset == offset ? TimePoint::Zone::Local : TimePoint::Zone::Fixed;
  return t;
}

char* writeRfc3339(char* out, const TimePoint& t) {
  const int32_t offset = zoneOffset(t);
  const Civil c = civilFromSeconds(t.seconds + offset);
  // Tested before the first byte is written, and it also keeps both halves of the year within the
  // two-digit table.
  if (c.year < 0 || c.year > 9999) return nullptr;
  // Fixed-width fields straight into place, two digits at a time from a table: this runs
  // once per record in large documents.
  static constexpr auto kPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
      t[2 * i] = static_cast<char>('0' + i / 10);
      t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
  }();
  // `v` must be below 100, the number of pairs in the table.
  auto two = [](char* p, unsigned v) { std::memcpy(p, &kPairs[2 * v], 2); };
  const unsigned y = static_cast<unsigned>(c.year);
  two(out, y / 100);
  two(out + 2, y % 100);
  out[4] = '-';
  two(out + 5, c.month);
  out[7] = '-';
  two(out + 8, c.day);
  out[10] = 'T';
  two(out + 11, c.hour);
  out[13] = ':';
  two(out + 14, c.minute);
  out[16] = ':';
  two(out + 17, c.second);
  char* p = out + 19;
  if (t.nanos != 0) {
    // Nine digits, of which those up to the last non-zero one stay.
    *p++ = '.';
    const unsigned ns = static_cast<unsigned>(t.nanos);
    // Nine digits are one single digit and four pairs: 120'000'000 splits into 1, then 20, 00, 00,
    // 00, and the trimming leaves "12".
    const unsigned low = ns % 100000000;
    p[0] = static_cast<char>('0' + ns / 100000000);
    two(p + 1, low / 1000000);
    two(p + 3, low / 10000 % 100);
    two(p + 5, low / 100 % 100);
    two(p + 7, low % 100);
    int len = 9;
    while (p[len - 1] == '0') --len;
    p += len;
  }
  if (offset / 60 == 0) {
    *p++ = 'Z';
  } else {
    *p = offset < 0 ? '-' : '+';
    const unsigned minutes = static_cast<unsigned>(offset < 0 ? -offset : offset) / 60;
    // The remainder by 100 keeps the table index in range even for an absurd offset.
    two(p + 1, minutes / 60 % 100);
    p[3] = ':';
    two(p + 4, minutes % 60);
    p += 6;
  }
  return p;
}

bool appendRfc3339(std::string& out, const TimePoint& t) {
  char buf[kRfc3339MaxSize];
  char* end = writeRfc3339(buf, t);
  if (end == nullptr) return false;
  out.append(buf, static_cast<size_t>(end - buf));
  return true;
}

Result<std::string> formatRfc3339(const TimePoint& t) {
  std::string out;
  if (!appendRfc3339(out, t)) return Error{kYearRangeError};
  return out;
}

// Years outside 0..9999 are written too, with a minus sign or more digits as needed.
std::string formatText(const TimePoint& t) {
  const int32_t offset = zoneOffset(t);
  const Civil c = civilFromSeconds(t.seconds + offset);
  std::string out;
  out.reserve(40);
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += ' ';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  appendFraction(out, t.nanos);
  out += ' ';
  appendOffset(out, offset, false);
  out += ' ';
  switch (t.zone) {
    case TimePoint::Zone::Utc:
      out += "UTC";
      break;
    case TimePoint::Zone::Local: {
      LocalZone lz = localZoneAt(t.seconds);
      // The zone's name is used only while the local zone still has the stored offset at that
      // instant. Otherwise the offset is repeated in its place, as for Fixed.
      if (lz.ok && lz.offset == offset && !lz.abbreviation.empty())
        out += lz.abbreviation;
      else
        appendOffset(out, offset, false);
      break;
    }
    case TimePoint::Zone::Fixed:
      appendOffset(out, offset, false);
      break;
  }
  return out;
}

}  // namespace of
