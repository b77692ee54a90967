#include <gtest/gtest.h>

#include <string>

#include "text/ascii.h"
#include "text/utf8.h"

namespace of {
namespace {

TEST(Ascii, CaseAndHexDigitsIgnoreEverythingButAscii) {
  EXPECT_EQ(asciiLowered("Content-TYPE 0-9 \xC3\x89"), "content-type 0-9 \xC3\x89");
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalsIgnoreCase("Host", "Hos"));
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII letters
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));                // 0x5B and 0x7B differ by 0x20 too

  std::string digits = "09afAF";
  int want[] = {0, 9, 10, 15, 10, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hexDigitValue(digits[i]), want[i]);
  for (char c : std::string("gG/:@`\x80 ")) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

TEST(Utf8, DecodeAcceptsExactlyWhatGoAccepts) {
  struct Case {
    std::string bytes;
    size_t len;       // 0: refused
    char32_t rune;    // when accepted
  } cases[] = {
      {"a", 1, U'a'},
      {std::string(1, '\0'), 1, 0},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},              // overlong NUL
      {"\xC1\xBF", 0, 0},              // overlong
      {"\xE0\x9F\xBF", 0, 0},          // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0},      // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},                  // a lone continuation byte
      {"\xC3", 0, 0},                  // cut off
      {"\xE2\x82", 0, 0},
      {"\xC3(", 0, 0},                 // not followed by a continuation byte
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t rune = 0x12345;
    EXPECT_EQ(utf8::decode(c.bytes, 0, rune), c.len) << testing::PrintToString(c.bytes);
    EXPECT_EQ(rune, c.len ? c.rune : 0x12345) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8::sequenceLength(c.bytes, 0), c.len);
  }
  // Decoding starts at the offset given and reads no further than the sequence.
  char32_t rune = 0;
  EXPECT_EQ(utf8::decode("x\xE2\x82\xAC!", 1, rune), 3u);
  EXPECT_EQ(rune, 0x20AC);
}

TEST(Utf8, SanitizeReplacesEachRefusedByteOnItsOwn) {
  EXPECT_EQ(utf8::sanitize("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  EXPECT_EQ(utf8::sanitize("a\xE2\x82" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8::sanitize("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(utf8::valid("plain \xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8::valid("bad \xED\xA0\x80"));
}

}  // namespace
}  // namespace of
