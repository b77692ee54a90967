// TimePoint: an instant with nanosecond resolution and the zone it was read with;
// RFC 3339 reading and writing, and the text form of the output files. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace of {

struct TimePoint {
  enum class Zone : uint8_t {
    Utc,    // read from a text ending in "Z", or the zero point
    Local,  // the machine's local zone (its offset matched at that instant)
    Fixed,  // only an offset, no name
  };

  // Seconds since 1970-01-01T00:00:00Z; the default is the zero point, 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800;
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;   // 0 .. 999'999'999
  int32_t offset = 0;  // seconds east of UTC, for Local and Fixed
  Zone zone = Zone::Utc;

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // The current instant in the local zone.
  static TimePoint now();
  // This instant plus `secs` seconds, in the local zone.
  TimePoint plusSecondsLocal(int64_t secs) const;

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// Same instant (zones ignored); for "is it later than".
int compareInstant(const TimePoint& a, const TimePoint& b);

// RFC 3339: four-digit year, "T", optional fraction, "Z" or a signed offset.
Result<TimePoint> parseRfc3339(std::string_view text);
// RFC 3339 with the fraction's trailing zeros dropped and "Z" for a zero offset;
// fails for years outside 0..9999.
Result<std::string> formatRfc3339(const TimePoint& t);
// The same appended to `out`; false (nothing appended) for a year outside 0..9999.
bool appendRfc3339(std::string& out, const TimePoint& t);
// The longest RFC 3339 text: "2006-01-02T15:04:05.999999999+07:00".
inline constexpr size_t kRfc3339MaxSize = 35;
// The same written at `out`, which has room for kRfc3339MaxSize bytes; returns the end of
// the text, or null (having written nothing) for a year outside 0..9999.
char* writeRfc3339(char* out, const TimePoint& t);
// "2021-03-10 18:30:07.12 +0000 UTC", "... +0200 +0200", "... +0200 CEST".
std::string formatText(const TimePoint& t);

}  // namespace of
