/*
 * Tests two ways of turning a record into text through its field table: fieldsToMap, which gives a
 * map from key to text, and formatPlusV, which gives one line with the fields in table order. The
 * local records get their tables by specialising tableOf. Those specialisations cannot stand in
 * the unnamed namespace, because it does not enclose the template, so it is closed before them and
 * opened again for the tests.
 */
#include "core/flatten.h"

#include <gtest/gtest.h>

#include "core/sample_record.h"

namespace of {
namespace {

// Covers the kinds that fieldsToMap can write, together with fields it passes over and one
// repeated key.
struct Flat {
  std::string Text;
  int64_t Big = 0;
  int64_t Word = 0;
  bool Flag = false;
  TimePoint When;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::shared_ptr<const test::Inner>>> Items;  // skipped
  int32_t Hidden = 0;  // no key: skipped before its kind is looked at
  std::string Again;   // same key as Text: the later field wins
};

// Its reference field is refused by fieldsToMap, but formatPlusV prints it.
struct WithRef {
  std::string Text;
  std::shared_ptr<const test::Inner> One;
};

struct WithUnsigned {
  uint64_t N = 0;
};

}  // namespace

template <>
const RecordTable& tableOf<Flat>() {
  // The order matters: Again follows Text under the same key "text", so its value is the one that
  // remains. Big and Word are both int64_t, and only the explicit FieldKind::Int gives Word
  // another kind.
  static const RecordTable t = makeTable<Flat>("Flat", {
      field<&Flat::Text>("Text", "text"),
      field<&Flat::Big>("Big", "big,omitempty"),
      field<&Flat::Word>("Word", "word", FieldKind::Int),
      field<&Flat::Flag>("Flag", "flag"),
      field<&Flat::When>("When", "when"),
      field<&Flat::Tags>("Tags", "tags"),
      field<&Flat::Items>("Items", "items"),
      field<&Flat::Hidden>("Hidden", ""),
      field<&Flat::Again>("Again", "text"),
  });
  return t;
}
template <>
const RecordTable& tableOf<WithRef>() {
  static const RecordTable t = makeTable<WithRef>("WithRef", {
      field<&WithRef::Text>("Text", "text"),
      field<&WithRef::One>("One", "one"),
  });
  return t;
}
template <>
const RecordTable& tableOf<WithUnsigned>() {
  static const RecordTable t = makeTable<WithUnsigned>("WithUnsigned", {
      field<&WithUnsigned::N>("N", "n"),
  });
  return t;
}

namespace {

TEST(FieldsToMap, TextsByKind) {
  // Set before a time is parsed or printed, so that the expected texts do not depend on the
  // machine's zone; tzset makes the C library take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  Flat f;
  f.Text = "first";
  f.Again = "line\nquote\" é <&>";
  f.Big = -42;
  f.Word = 0;
  f.Flag = true;
  f.When = parseRfc3339("2021-03-10T20:30:07.5+02:00").value();
  f.Tags = std::vector<std::string>{"a", "b"};
  f.Items.emplace();
  f.Items->push_back(std::make_shared<test::Inner>());
  Result<FieldMap> m = fieldsToMap(&f);
  ASSERT_TRUE(m.ok()) << m.error().message;
  // Comparing the whole map also proves that Items and Hidden left no entry. Strings are copied
  // without escaping, list elements are joined by a newline with none at the end, and the time
  // keeps its own offset.
  EXPECT_EQ(*m, (FieldMap{{"text", "line\nquote\" é <&>"},
                          {"big", "-42"},
                          {"word", "0"},
                          {"flag", "true"},
                          {"when", "2021-03-10 20:30:07.5 +0200 +0200"},
                          {"tags", "a\nb"}}));

  // An absent list and an empty one both give the key with an empty text, so the map cannot tell
  // them apart. A time that was never set is still written, as the first day of year 1.
  Flat empty;
  m = fieldsToMap(&empty);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("flag"), "false");
  EXPECT_EQ(m->at("tags"), "");
  EXPECT_EQ(m->at("when"), "0001-01-01 00:00:00 +0000 UTC");
  empty.Tags = std::vector<std::string>{};
  EXPECT_EQ(fieldsToMap(&empty)->at("tags"), "");
  empty.Tags = std::vector<std::string>{"only"};
  EXPECT_EQ(fieldsToMap(&empty)->at("tags"), "only");
}

// The hand-built FlattenInput values stand for arguments that are no pointer or no record, which a
// typed pointer such as &sample cannot express.
TEST(FieldsToMap, Failures) {
  struct Case {
    Result<FieldMap> result;
    std::string message;
  } cases[] = {
      {fieldsToMap(FlattenInput{false, &tableOf<Flat>(), nullptr, ""}), "Non-pointer given"},
      {fieldsToMap(static_cast<const Flat*>(nullptr)), "Non-struct given: invalid"},
      {fieldsToMap(FlattenInput{true, nullptr, "x", "string"}), "Non-struct given: string"},
      {fieldsToMap(FlattenInput{true, nullptr, "x", "map"}), "Non-struct given: map"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.message;
    EXPECT_EQ(c.result.error().message, c.message);
  }
  // An unsupported kind fails the whole record, also after good fields.
  test::Sample sample;
  Result<FieldMap> s = fieldsToMap(&sample);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Unhandled field type: int32");
  WithRef ref;
  ASSERT_FALSE(fieldsToMap(&ref).ok());
  EXPECT_EQ(fieldsToMap(&ref).error().message, "Unhandled field type: *Inner");
  WithUnsigned u;
  EXPECT_EQ(fieldsToMap(&u).error().message, "Unhandled field type: uint64");
}

// Unlike the map, this line uses the fields' names instead of their keys and leaves none out:
// Hidden and Again both appear, and the absent Items prints as [].
TEST(FormatPlusV, OneLineWithReferencesAsIdentities) {
  setenv("TZ", "UTC", 1);
  tzset();
  Flat f;
  f.Text = "a b";
  f.Big = 3;
  f.When = parseRfc3339("2021-03-10T18:30:07Z").value();
  f.Tags = std::vector<std::string>{"x", "y"};
  EXPECT_EQ(formatPlusV(&f),
            "&{Text:a b Big:3 Word:0 Flag:false When:2021-03-10 18:30:07 +0000 UTC Tags:[x y] "
            "Items:[] Hidden:0 Again:}");
  WithRef r;
  EXPECT_EQ(formatPlusV(&r), "&{Text: One:<nil>}");
  r.One = std::make_shared<test::Inner>();
  std::string out = formatPlusV(&r);
  // Only the part up to 0x can be compared, since the address differs between runs.
  EXPECT_EQ(out.rfind("&{Text: One:0x", 0), 0u) << out;
  EXPECT_EQ(out.find("Name"), std::string::npos);  // never the content
  // A null record is printable here, whereas fieldsToMap returns an error for it.
  EXPECT_EQ(formatPlusV(static_cast<const WithRef*>(nullptr)), "<nil>");
}

}  // namespace
}  // namespace of
