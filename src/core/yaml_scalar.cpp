/*
 * Decides what an unquoted YAML scalar means and converts it to a number. The integer reader
 * strips the sign, picks a base from the prefix and gathers an unsigned magnitude, which is
 * checked against the signed range at the end. The float reader copies the accepted characters
 * without underscores into a plain string and lets the standard library convert that. The tag
 * function tries null, boolean, integer and float in that order and falls back to string.
 */
#include "core/yaml_scalar.h"

#include <cmath>
#include <charconv>
#include <limits>
#include <string>

namespace of {
namespace {

// 99 is larger than the bases used here, so the caller's single `d >= base` test refuses both
// foreign characters and digits too big for the base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Digits of `base` mixed with "_" (first only after a prefix such as "0x"); at least one digit.
std::optional<uint64_t> parseDigits(std::string_view s, int base, bool afterPrefix) {
  if (s.empty() || (s[0] == '_' && !afterPrefix)) return std::nullopt;
  // Refuses a prefix followed by underscores alone, such as "0x_".
  if (s.find_first_not_of('_') == std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  // One more than the largest int64_t, so that the magnitude of the smallest one can still be
  // read. parseYamlInt refuses it when there is no minus sign.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (char c : s) {
    if (c == '_') continue;
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying, by asking whether v * base + d would pass the limit.
    if (v > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<int64_t> parseYamlInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::optional<uint64_t> magnitude;
  if (startsWith(s, "0x")) {
    magnitude = parseDigits(s.substr(2), 16, true);
  } else if (startsWith(s, "0b")) {
    magnitude = parseDigits(s.substr(2), 2, true);
  } else if (startsWith(s, "0o")) {
    magnitude = parseDigits(s.substr(2), 8, true);
  } else if (s == "0") {
    magnitude = 0;
  } else if (s[0] == '0') {
    // A leading zero means octal: "010" is 8. "08" is no integer, and plainScalarTag then finds it
    // to be a float.
    magnitude = parseDigits(s.substr(1), 8, true);
  } else {
    magnitude = parseDigits(s, 10, false);
  }
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxPositive = (uint64_t{1} << 63) - 1;
  // Negating in unsigned arithmetic is defined even for 2^63, which becomes the smallest int64_t.
  if (negative) return static_cast<int64_t>(uint64_t{0} - *magnitude);
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<double> parseYamlFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Compares the whole text, sign included, so "-.nan" is not a number.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // [0-9][0-9_]* ( "." [0-9_]* )? ( [eE] [-+]? [0-9]+ )?, or "." [0-9][0-9_]* ...
  std::string plain;
  size_t i = 0;
  size_t digits = 0;
  // Consumes digits and underscores from `i` on, copying only the digits. An empty run succeeds,
  // which is what lets ".5" and "2." through; the digit count is checked afterwards.
  auto digitRun = [&](bool allowLeadingUnderscore) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) {
      if (s[i] == '_' && i == start && !allowLeadingUnderscore) return false;
      if (s[i] != '_') {
        plain += s[i];
        ++digits;
      }
      ++i;
    }
    return true;
  };
  if (!digitRun(false)) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    plain += '.';
    ++i;
    size_t before = digits;
    if (!digitRun(false)) return std::nullopt;
    if (before == 0 && digits == 0) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) plain += s[i++];
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') plain += s[i++];
    if (i == start) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  // from_chars, unlike strtod, ignores the locale; out-of-range values come back as errors.
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  // "1e999" becomes infinity and "1e-999" zero. The search for "e-" works for "E-" too, because
  // the exponent letter was copied as a lowercase e.
  if (ec == std::errc::result_out_of_range) {
    v = plain.find("e-") != std::string::npos ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != plain.data() + plain.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<int64_t> truncateToInt64(double value) {
  // 2^63 is exact in a double; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ because -2^63 itself fits in an int64_t and 2^63 does not.
  if (std::isnan(value) || value >= kLimit || value < -kLimit) return std::nullopt;
  return static_cast<int64_t>(std::trunc(value));
}

std::string_view plainScalarTag(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return "!!null";
  }
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return "!!bool";
  }
  // Integers must be tried first, since "1" also reads as a float. One too large for int64, such
  // as 9223372036854775808, ends up as "!!float".
  if (parseYamlInt(text)) return "!!int";
  if (parseYamlFloat(text)) return "!!float";
  return "!!str";
}

}  // namespace of
