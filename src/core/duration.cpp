#include "core/duration.h"

#include <cstdint>

#include "log/log.h"

namespace of {
namespace {

// Builds the text from its last character to its first, as the digits come out.
class ReverseText {
 public:
  void put(char c) { chars_.push_back(c); }
  void put(std::string_view s) {
    for (size_t i = s.size(); i-- > 0;) chars_.push_back(s[i]);
  }
  void putInt(uint64_t v) {
    do {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  // The `prec` fraction digits of v (trailing zeros dropped, no "." for a zero fraction);
  // returns the whole part v / 10^prec.
  uint64_t putFraction(uint64_t v, int prec) {
    bool any = false;
    for (int i = 0; i < prec; ++i) {
      unsigned digit = static_cast<unsigned>(v % 10);
      any = any || digit != 0;
      if (any) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (any) put('.');
    return v;
  }
  std::string text() const { return std::string(chars_.rbegin(), chars_.rend()); }

 private:
  std::string chars_;
};

Error invalid(std::string_view text) {
  return Error{"time: invalid duration " + log::quote(text)};
}

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

}  // namespace

// Written by hand: the text form is fixed byte for byte and no library prints it.
std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN exact.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  ReverseText out;
  if (u < 1'000'000'000) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1'000) {
      out.put("ns");
      out.putInt(u);
    } else if (u < 1'000'000) {
      out.put("\u00b5s");
      out.putInt(out.putFraction(u, 3));
    } else {
      out.put("ms");
      out.putInt(out.putFraction(u, 6));
    }
  } else {
    out.put('s');
    u = out.putFraction(u, 9);
    out.putInt(u % 60);
    u /= 60;
    if (u > 0) {
      out.put('m');
      out.putInt(u % 60);
      u /= 60;
      if (u > 0) {
        out.put('h');
        out.putInt(u);
      }
    }
  }
  if (negative) out.put('-');
  return out.text();
}

Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid(text);

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(text);

    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > (kMaxMagnitude - 1) / 10) return invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid(text);
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are read but add nothing.
    uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (frac > (kMaxMagnitude - 1) / 10 || next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      hasFrac = i > 0;
      s.remove_prefix(i);
    }
    if (!hasWhole && !hasFrac) return invalid(text);

    // Unit.
    for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); ++i) {
    }
    if (i == 0) return Error{"time: missing unit in duration " + log::quote(text)};
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Error{"time: unknown unit " + log::quote(unitText) + " in duration " +
                   log::quote(text)};
    }

    if (whole > kMaxMagnitude / unit) return invalid(text);
    uint64_t v = whole * unit;
    if (frac > 0) {
      // A double carries enough precision for the fraction of the largest unit.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid(text);
    }
    total += v;
    if (total > kMaxMagnitude) return invalid(text);
  }
  if (negative) return Duration{static_cast<int64_t>(uint64_t{0} - total)};
  if (total > kMaxMagnitude - 1) return invalid(text);
  return Duration{static_cast<int64_t>(total)};
}

}  // namespace of
