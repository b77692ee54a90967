/*
 * Tests the encoding and decoding of form text, name=value pairs joined by &. parseFormPairs keeps
 * the good pairs and reports the first error through an optional pointer, while parseForm fails
 * with that same error; each parse case runs through both.
 */
#include "core/form.h"

#include <gtest/gtest.h>

namespace of {
namespace {

TEST(Form, EscapeKeepsUnreservedAndWritesSpaceAsPlus) {
  EXPECT_EQ(formEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(formEscape("a b+c&d=e/f:g*h\xc3\xa9"), "a+b%2Bc%26d%3De%2Ff%3Ag%2Ah%C3%A9");
  // The explicit length keeps the NUL byte, at which a plain literal would end.
  EXPECT_EQ(formEscape(std::string("\0\x7f", 2)), "%00%7F");
}

// Uppercase B sorts before lowercase a by byte value, and b=2 stays ahead of b=1 because equal
// names keep their given order.
TEST(Form, EncodeSortsByNameInByteOrderStably) {
  EXPECT_EQ(encodeForm({{"b", "2"}, {"a_b", "x"}, {"B", "up"}, {"a", "1"}, {"b", "1"}}),
            "B=up&a=1&a_b=x&b=2&b=1");
  EXPECT_EQ(encodeForm({}), "");
  EXPECT_EQ(encodeForm({{"k y", "v&w"}}), "k+y=v%26w");
}

TEST(Form, ParseKeepsGoodPairsAndNamesTheFirstBadPiece) {
  struct Case {
    const char* text;
    FormParams pairs;
    const char* firstError;  // "" when every piece decodes
  } cases[] = {
      {"a=1&b=x+y%26z&&c&d=&a=2",
       {{"a", "1"}, {"b", "x y&z"}, {"c", ""}, {"d", ""}, {"a", "2"}},
       ""},
      {"state=a%20b+c&%41=%c3%A9", {{"state", "a b c"}, {"A", "\xC3\xA9"}}, ""},
      {"", {}, ""},
      {"a=%zz&b=1&c=%4", {{"b", "1"}}, "invalid URL escape \"%zz\""},
      {"a=%4", {}, "invalid URL escape \"%4\""},
      {"%=x&b=2", {{"b", "2"}}, "invalid URL escape \"%\""},  // the name alone is the piece
      {"a=1;b=2&c=3", {{"c", "3"}}, "invalid semicolon separator in query"},
      {"x=1&a=%zz&b=1;c", {{"x", "1"}}, "invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    // The preset shows that the parser writes here only on an error: with no bad piece it must
    // still read "unchanged".
    std::string firstError = "unchanged";
    EXPECT_EQ(parseFormPairs(c.text, &firstError), c.pairs) << c.text;
    EXPECT_EQ(firstError, *c.firstError ? c.firstError : "unchanged") << c.text;
    EXPECT_EQ(parseFormPairs(c.text), c.pairs) << c.text;

    auto strict = parseForm(c.text);
    if (*c.firstError) {
      ASSERT_FALSE(strict.ok()) << c.text;
      EXPECT_EQ(strict.error().message, c.firstError);
    } else {
      ASSERT_TRUE(strict.ok()) << c.text;
      EXPECT_EQ(*strict, c.pairs);
    }
  }
  FormParams p{{"a", "1"}, {"a", "2"}};
  EXPECT_EQ(formValue(p, "a"), "1");
  EXPECT_EQ(formValue(p, "zz"), "");
}

}  // namespace
}  // namespace of
