/*
 * Writes times as HTTP date text and reads such text back. Small matchers each take one piece off
 * the front of a string_view and report whether it fitted, so a layout reads as a chain that stops
 * at the first mismatch. parseHttpDate tries each layout on a fresh copy of the text, and a full
 * match goes through toTime for the range check.
 */
#include "web/http_date.h"

#include <cstdio>

namespace of::web {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Consumes `n` decimal digits (exactly) from the front of `s`.
bool digits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  // A bad digit further on leaves `out` changed though `s` is not, so each layout starts from a
  // cleared tm.
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, std::string_view lit) {
  // substr clamps to what is left, so a text shorter than `lit` is a mismatch, not an exception.
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// The result is zero-based, as tm_mon wants: "Nov" gives 10.
bool month(std::string_view& s, int& out) {
  for (int i = 0; i < 12; ++i) {
    if (literal(s, kMonths[i])) {
      out = i;
      return true;
    }
  }
  return false;
}

bool weekday(std::string_view& s, const char* const* names) {
  for (int i = 0; i < 7; ++i) {
    if (literal(s, names[i])) return true;
  }
  return false;
}

bool clock(std::string_view& s, std::tm& tm) {
  return digits(s, 2, tm.tm_hour) && literal(s, ":") && digits(s, 2, tm.tm_min) &&
         literal(s, ":") && digits(s, 2, tm.tm_sec);
}

// Only the day needs a lower bound, since digits never yields a negative number. Second 60 admits
// a leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the next day.
std::optional<std::time_t> toTime(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  return timegm(&tm);
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  // IMF-fixdate
  {
    std::string_view s = text;
    if (weekday(s, kDays) && literal(s, ", ") && digits(s, 2, tm.tm_mday) && literal(s, " ") &&
        month(s, tm.tm_mon) && literal(s, " ") && digits(s, 4, year) && literal(s, " ") &&
        clock(s, tm) && literal(s, " GMT") && s.empty()) {
      tm.tm_year = year - 1900;
      return toTime(tm);
    }
  }
  // RFC 850: two-digit years count from 1970 to 2069.
  {
    std::string_view s = text;
    tm = {};
    if (weekday(s, kLongDays) && literal(s, ", ") && digits(s, 2, tm.tm_mday) &&
        literal(s, "-") && month(s, tm.tm_mon) && literal(s, "-") && digits(s, 2, year) &&
        literal(s, " ") && clock(s, tm) && literal(s, " GMT") && s.empty()) {
      // tm_year counts from 1900: 94 stays 94 for 1994, while 69 becomes 169 for 2069.
      tm.tm_year = year < 70 ? year + 100 : year;
      return toTime(tm);
    }
  }
  // asctime: the day of the month padded with a space.
  {
    std::string_view s = text;
    tm = {};
    if (weekday(s, kDays) && literal(s, " ") && month(s, tm.tm_mon) && literal(s, " ")) {
      // The separating space is already consumed, so a second one means a one-digit day: "Nov  6"
      // takes this branch, "Nov 16" the next.
      if (literal(s, " ")) {
        if (!digits(s, 1, tm.tm_mday)) return std::nullopt;
      } else if (!digits(s, 2, tm.tm_mday)) {
        return std::nullopt;
      }
      if (literal(s, " ") && clock(s, tm) && literal(s, " ") && digits(s, 4, year) &&
          s.empty()) {
        tm.tm_year = year - 1900;
        return toTime(tm);
      }
    }
  }
  return std::nullopt;
}

}  // namespace of::web
