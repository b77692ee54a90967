/*
 * Checks three helpers that turn values into text: a quoted character, a one-line record and a
 * pointer shown as its address.
 */
#include "core/placeholders.h"

#include <gtest/gtest.h>

#include <memory>

namespace of {
namespace {

// The no-break space is written as an escape although é is not, and a lone surrogate such as
// 0xD800 becomes the replacement character.
TEST(QuoteChar, SingleQuotesWithEscapes) {
  struct Case {
    char32_t c;
    const char* text;
  };
  const Case cases[] = {
      {U'v', "'v'"},         {U'\'', "'\\''"},    {U'"', "'\"'"},
      {U'\\', "'\\\\'"},     {U'\n', "'\\n'"},    {U'\x01', "'\\x01'"},
      {U'\u00e9', "'\u00e9'"}, {U'\u00a0', "'\\u00a0'"}, {0xD800, "'\ufffd'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteChar(c.c), c.text) << static_cast<unsigned>(c.c);
}

TEST(PlusV, RecordOnOneLine) {
  EXPECT_EQ(plusV({}), "&{}");
  EXPECT_EQ(plusV({{"ID", "123"}, {"Name", "some name"}, {"Token", "<nil>"}}),
            "&{ID:123 Name:some name Token:<nil>}");
}

TEST(PointerText, HexIdentityOrNil) {
  EXPECT_EQ(pointerText(nullptr), "<nil>");
  // Both objects are alive at the same time, so their addresses must differ.
  auto a = std::make_unique<int>(1);
  auto b = std::make_unique<int>(1);
  std::string ta = pointerText(a.get());
  EXPECT_EQ(ta.rfind("0x", 0), 0u);
  // The search starts at 2 to step over "0x", whose "x" is no hex digit.
  EXPECT_EQ(ta.find_first_not_of("0123456789abcdef", 2), std::string::npos) << ta;
  EXPECT_EQ(ta, pointerText(a.get()));  // the same object prints the same
  EXPECT_NE(ta, pointerText(b.get()));
}

}  // namespace
}  // namespace of
