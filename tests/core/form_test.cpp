#include "core/form.h"

#include <gtest/gtest.h>

namespace of {
namespace {

TEST(Form, EscapeKeepsUnreservedAndWritesSpaceAsPlus) {
  EXPECT_EQ(formEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(formEscape("a b+c&d=e/f:g*h\xc3\xa9"), "a+b%2Bc%26d%3De%2Ff%3Ag%2Ah%C3%A9");
  EXPECT_EQ(formEscape(std::string("\0\x7f", 2)), "%00%7F");
}

TEST(Form, EncodeSortsByNameInByteOrderStably) {
  EXPECT_EQ(encodeForm({{"b", "2"}, {"a_b", "x"}, {"B", "up"}, {"a", "1"}, {"b", "1"}}),
            "B=up&a=1&a_b=x&b=2&b=1");
  EXPECT_EQ(encodeForm({}), "");
  EXPECT_EQ(encodeForm({{"k y", "v&w"}}), "k+y=v%26w");
}

TEST(Form, Parse) {
  auto p = parseForm("a=1&b=x+y%26z&&c&d=&a=2");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(*p, (FormParams{{"a", "1"}, {"b", "x y&z"}, {"c", ""}, {"d", ""}, {"a", "2"}}));
  EXPECT_EQ(formValue(*p, "a"), "1");
  EXPECT_EQ(formValue(*p, "zz"), "");

  auto bad = parseForm("a=%zz&b=1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid URL escape \"%zz\"");
  EXPECT_FALSE(parseForm("a=1;b=2").ok());
  EXPECT_FALSE(parseForm("a=%4").ok());
}

}  // namespace
}  // namespace of
