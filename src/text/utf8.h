// UTF-8 decoding as Go's utf8.DecodeRune does it, for every layer from the logger up. Pure,
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace of::utf8 {

// The length of the valid UTF-8 sequence at s[i] (1 for ASCII), or 0 when the bytes there are
// not one: the bytes that Go's utf8.DecodeRune refuses (overlong forms, surrogates, beyond
// U+10FFFF, a cut-off sequence). Each such byte is replaced on its own by U+FFFD.
inline size_t sequenceLength(std::string_view s, size_t i) {
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  const unsigned char b0 = s[i];
  const size_t left = s.size() - i;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = s[i + 1];
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = s[i + 1];
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Decodes the sequence at s[i] into `rune` and returns its length, or 0 (leaving `rune` as it
// was) when sequenceLength refuses the bytes there.
inline size_t decode(std::string_view s, size_t i, char32_t& rune) {
  const size_t len = sequenceLength(s, i);
  if (len == 0) return 0;
  const unsigned char b0 = s[i];
  if (len == 1) {
    rune = b0;
    return 1;
  }
  char32_t r = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  rune = r;
  return len;
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
inline std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = sequenceLength(s, i);
    if (len == 0) {
      out += kReplacement;
      i += 1;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

// Whether `s` is valid UTF-8 throughout.
inline bool valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = sequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace of::utf8
