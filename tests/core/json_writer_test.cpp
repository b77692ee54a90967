/*
 * Pins the JSON text written at three levels: single strings through appendJsonString, a document
 * built call by call on a JsonWriter, and whole records through encodeJson and encodeJsonDocument.
 * The record tests rely on the field tables in sample_record.h, and sample() gives them a filled
 * record to start from. The last test sends such a record through decodeJson and writes it again.
 * Where a whole text is compared, field order, escapes and the closing newline are part of what is
 * fixed.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/sample_record.h"

namespace of {
namespace {

using test::Inner;
using test::Sample;
using test::Sparse;

std::string escaped(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonWriter, EscapesTexts) {
  // Some literals below are split, as in "\xA9" "end", because a hex escape takes in every hex
  // digit that follows it; unsplit, the "e" would become part of the number.
  struct Case {
    // A std::string and not a C string, since one input starts with a zero byte and is built with
    // its explicit length of 5.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain é 😀 ~\x7f", "\"plain é 😀 ~\x7f\""},
      {"\" \\ / \n \r \t", R"("\" \\ / \n \r \t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9" "end", R"("line\u2028para\u2029end")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not a separator
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},          // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},          // cut short
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

// Texts are scanned many bytes at a time, in ways that differ with their length: every byte
// that needs care is found wherever it stands, in texts of each of those lengths.
TEST(JsonWriter, EscapesAtEveryPosition) {
  const struct {
    char byte;
    std::string_view written;
  } specials[] = {{'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'"', "\\\""}, {'\\', "\\\\"},
                  {'<', "\\u003c"}, {'>', "\\u003e"}, {'&', "\\u0026"}, {'\x80', "\\ufffd"},
                  {'\xff', "\\ufffd"}};
  // The lengths are 36, 11 and 5 bytes. A new way of scanning in the writer may need a further
  // length here to be reached.
  const std::string_view plains[] = {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijk",
                                     "abcde"};
  for (std::string_view plain : plains) {
    for (const auto& sp : specials) {
      for (size_t at = 0; at < plain.size(); ++at) {
        std::string in(plain);
        in[at] = sp.byte;
        std::string want = "\"";
        want.append(plain.substr(0, at)).append(sp.written).append(plain.substr(at + 1)) += '"';
        EXPECT_EQ(escaped(in), want) << "byte " << int(sp.byte) << " at " << at << " of " << in;
      }
    }
  }
}

// Long texts are written piece by piece: nothing is lost or doubled where pieces meet, also
// inside a UTF-8 sequence, and a long text with nothing to escape gets room for all of it.
TEST(JsonWriter, LongTexts) {
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";  // é, whose bytes straddle piece ends
  std::string spread;
  // Puts a '<' at 999, 1999 and so on up to 19999, so the last of the 20 is also the last byte of
  // the text.
  for (int i = 0; i < 20000; ++i) spread += i % 1000 == 999 ? '<' : 'a';
  std::string spreadOut;
  for (int i = 0; i < 20000; ++i) spreadOut += i % 1000 == 999 ? "\\u003c" : "a";
  // The "a" in front shifts each é to an odd offset, so a piece that ends at an even offset cuts
  // between its two bytes. The "<" after 6001 bytes shows that escaping still works at the end.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(100000, 'a'), std::string(100000, 'a')},
      {"a" + accents + "<", "a" + accents + "\\u003c"},
      {spread, spreadOut},
  };
  // Only the length is printed on failure, as the texts run to 100000 bytes.
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), "\"" + c.out + "\"") << c.in.size();
}

TEST(JsonWriter, HandBuiltDocument) {
  JsonWriter w;
  w.beginObject();
  w.key("a");
  w.integer(-5);
  w.key("b<");
  w.beginArray();
  w.string("x");
  w.null();
  w.boolean(false);
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  // The largest unsigned value does not fit a signed 64-bit integer, so it has to keep its own
  // path to the digits.
  w.uinteger(UINT64_MAX);
  w.endArray();
  w.key("t");
  // Writing a time can fail, unlike the other calls here, so its result is checked. The fraction
  // .120 loses its trailing zero.
  ASSERT_TRUE(w.time(parseRfc3339("2021-03-10T18:30:07.120Z").value()).ok());
  w.endObject();
  w.newline();
  EXPECT_EQ(w.str(),
            R"({"a":-5,"b\u003c":["x",null,false,{},[],18446744073709551615],"t":"2021-03-10T18:30:07.12Z"})"
            "\n");
}

// The item's At stays zero and After stays empty, so texts expected from this record also show
// unset values among filled ones.
Sample sample() {
  Sample s;
  s.Text = "t&";
  s.Big = INT64_MIN;
  s.Word = 42;
  s.Small = -3;
  s.Unsigned = 4;
  s.Flag = true;
  s.When = parseRfc3339("2021-03-10T20:30:07.5+02:00").value();
  s.Tags = std::vector<std::string>{"a", "b"};
  s.Items.emplace();
  s.Items->push_back(std::make_shared<Inner>(Inner{"i", {}}));
  s.One = std::make_shared<Inner>(Inner{"o", parseRfc3339("2021-03-10T18:30:07Z").value()});
  return s;
}

// Unset lists and pointers are written as null rather than left out. encodeJsonDocument differs
// from encodeJson by the newline at the end.
TEST(JsonWriter, RecordInDeclaredOrderWithEveryField) {
  EXPECT_EQ(encodeJson(Sample{}).value(),
            R"({"text":"","big":0,"word":0,"small":0,"unsigned":0,"flag":false,)"
            R"("when":"0001-01-01T00:00:00Z","tags":null,"items":null,"one":null,"after":""})");
  EXPECT_EQ(encodeJsonDocument(sample()).value(),
            R"({"text":"t\u0026","big":-9223372036854775808,"word":42,"small":-3,"unsigned":4,)"
            R"("flag":true,"when":"2021-03-10T20:30:07.5+02:00","tags":["a","b"],)"
            R"("items":[{"name":"i","at":"0001-01-01T00:00:00Z"}],)"
            R"("one":{"name":"o","at":"2021-03-10T18:30:07Z"},"after":""})"
            "\n");
  Sample empty;
  empty.Tags.emplace();
  empty.Items.emplace();
  // Never made by the reader, written as null if built (also past the first elements, which
  // the writer looks ahead to).
  empty.Items->assign(3, nullptr);
  std::string out = encodeJson(empty).value();
  EXPECT_NE(out.find(R"("tags":[],"items":[null,null,null],)"), std::string::npos) << out;
}

// An empty list is left out whether it is unset or set with no elements.
TEST(JsonWriter, OmitEmptyLeavesOutEmptyValuesButNeverPointsInTime) {
  EXPECT_EQ(encodeJson(Sparse{}).value(), R"({"when":"0001-01-01T00:00:00Z"})");
  Sparse e;
  e.Tags.emplace();
  e.Items.emplace();
  EXPECT_EQ(encodeJson(e).value(), R"({"when":"0001-01-01T00:00:00Z"})");
  Sparse full;
  full.Text = "x";
  full.Count = -1;
  full.Flag = true;
  // One empty string makes the list non-empty, so it is written as [""]. In the same way a pointer
  // to an all-default Inner counts as a value.
  full.Tags = std::vector<std::string>{""};
  full.Items.emplace();
  full.Items->push_back(std::make_shared<Inner>());
  full.One = std::make_shared<Inner>();
  EXPECT_EQ(encodeJson(full).value(),
            R"({"text":"x","count":-1,"flag":true,"when":"0001-01-01T00:00:00Z","tags":[""],)"
            R"("items":[{"name":"","at":"0001-01-01T00:00:00Z"}],)"
            R"("one":{"name":"","at":"0001-01-01T00:00:00Z"}})");
}

TEST(JsonWriter, YearOutsideFourDigitsFailsTheWholeDocument) {
  Sample s = sample();
  auto inner = std::make_shared<Inner>();
  // A full day is added, not a second, because the result is shown in the local zone: even twelve
  // hours behind UTC it is still in the year 10000.
  inner->At = parseRfc3339("9999-12-31T23:59:59Z").value().plusSecondsLocal(86400);
  s.Items->push_back(inner);
  Result<std::string> r = encodeJson(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(JsonWriter, WhatIsWrittenReadsBackTheSame) {
  Sample s = sample();
  // The length 9 counts one control byte, three ASCII signs, the three bytes of U+2028, the quote
  // and the backslash.
  s.Text = std::string("\x01<>&\xE2\x80\xA8\"\\", 9);
  std::string first = encodeJson(s).value();
  Sample back;
  ASSERT_TRUE(decodeJson(first, back, JsonMode::WholeDocument).ok());
  EXPECT_EQ(back.Text, s.Text);
  EXPECT_EQ(back.When, s.When);
  // Comparing the second text with the first covers the fields that are not compared one by one
  // above.
  EXPECT_EQ(encodeJson(back).value(), first);
}

}  // namespace
}  // namespace of
