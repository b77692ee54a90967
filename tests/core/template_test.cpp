/*
 * Checks the template language from parsing to output. Template::parse either fails with a message
 * and a byte position or gives a template, whose render asks a callback for each placeholder's
 * value. renderWith joins both steps, with a map as the source of values.
 */
#include "core/template.h"

#include <gtest/gtest.h>

#include <map>

namespace of {
namespace {

std::string renderWith(std::string_view text, const std::map<std::string, std::string>& values) {
  Result<Template> t = Template::parse(text);
  EXPECT_TRUE(t.ok()) << text << ": " << (t ? "" : t.error().message);
  // Render needs a parsed template, so a failed parse returns a marker text that makes the
  // caller's comparison fail as well.
  if (!t) return "<parse failed>";
  return t->render([&](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    // nullopt tells render that the name is unknown, which is not an error: without a fallback the
    // placeholder becomes empty text.
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Template, FillsPlaceholdersFallbacksAndBraces) {
  const std::map<std::string, std::string> values = {
      {"followers.total", "312"}, {"stream.title", "Speedrun {any%}"}, {"empty", ""},
      {"latest_cheer", "Ada (100)"}};
  struct Case {
    const char* text;
    const char* want;
  };
  // Doubled braces are paired from the left: in "{{{followers.total}}}" the first two give "{",
  // the third opens the placeholder, the next "}" closes it and the last two give "}". Only the
  // first "|" splits off the fallback, so "a | b" keeps its bar.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"{followers.total} / 500", "312 / 500"},
      {"{followers.total}{followers.total}", "312312"},
      // A value is inserted as it is, braces and all; it is never read as a template.
      {"now: {stream.title}", "now: Speedrun {any%}"},
      // The fallback stands in for an empty value and for an unknown one.
      {"{empty|nobody yet}", "nobody yet"},
      {"{missing|n/a}", "n/a"},
      {"{latest_cheer|none}", "Ada (100)"},
      {"[{missing}]", "[]"},
      {"{missing|}", ""},
      {"{missing|a | b}", "a | b"},
      // Doubled braces are literal, also around a placeholder.
      {"{{followers.total}}", "{followers.total}"},
      {"{{{followers.total}}}", "{312}"},
      {"}}{{", "}{"},
      {"caf\xc3\xa9 {followers.total}", "caf\xc3\xa9 312"},
  };
  for (const Case& c : cases) EXPECT_EQ(renderWith(c.text, values), c.want) << c.text;
}

// A name used twice is listed twice, and the literal "{{b}}" is not listed.
TEST(Template, ListsPlaceholderNamesInOrder) {
  Result<Template> t = Template::parse("{a} {{b}} {c.d|x} {a}");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->names(), (std::vector<std::string>{"a", "c.d", "a"}));
}

// Positions count bytes from 1. An error inside a placeholder points at its opening brace, so "{a
// {b}" is reported at 1, while an unmatched "}" is reported where it stands, as in "{a}}" at 4.
TEST(Template, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{followers.total", "unclosed \"{\" at byte 1"},
      {"ab {", "unclosed \"{\" at byte 4"},
      {"{a {b}", "unclosed \"{\" at byte 1"},
      {"a } b", "unmatched \"}\" (write \"}}\" for a brace) at byte 3"},
      {"{a}}", "unmatched \"}\" (write \"}}\" for a brace) at byte 4"},
      {"{}", "placeholder without a name at byte 1"},
      {"{|text}", "placeholder without a name at byte 1"},
      {"{fol lowers}", "placeholder name may hold only letters, digits, \"_\" and \".\" at byte 1"},
      {"{a|x{y}", "a fallback text may not hold \"{\" at byte 1"},
  };
  for (const Case& c : cases) {
    Result<Template> t = Template::parse(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace of
