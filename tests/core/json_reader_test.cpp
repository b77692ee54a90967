/*
 * Tests the decoder that fills C++ records from JSON through their field tables, and its helpers
 * for maps of lists, validation and finding a nested object. Failures come in three grades. A
 * malformed body changes nothing, a value of the wrong kind leaves its own field alone while the
 * rest is decoded, and a bad time stops the decode but keeps what came before it. To tell these
 * apart, many tests start from filled() and compare the result with a fresh copy.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include "core/sample_record.h"

namespace of {
namespace {

using test::Inner;
using test::Sample;

// A record with every field set, to see what a decode leaves alone.
Sample filled() {
  Sample s;
  s.Text = "keep";
  s.Big = 7;
  s.Word = 8;
  s.Small = 9;
  s.Unsigned = 10;
  s.Flag = true;
  s.When = parseRfc3339("2020-01-02T03:04:05Z").value();
  s.Tags = std::vector<std::string>{"t"};
  s.Items.emplace();
  s.Items->push_back(std::make_shared<Inner>(Inner{"i", {}}));
  s.One = std::make_shared<Inner>(Inner{"one", {}});
  s.After = "after";
  return s;
}

// Leaves out Items and One because they hold pointers: each call of filled() makes new Inner
// objects, so two such records never compare equal there. Tests that need those fields save the
// pointers first and compare them afterwards.
bool sameScalars(const Sample& a, const Sample& b) {
  return a.Text == b.Text && a.Big == b.Big && a.Word == b.Word && a.Small == b.Small &&
         a.Unsigned == b.Unsigned && a.Flag == b.Flag && a.When == b.When && a.Tags == b.Tags &&
         a.After == b.After;
}

// The error may follow complete members, as in {"text":"new","big": where text is already whole,
// yet Text must still read "keep". So the syntax has to be checked through to the end of the value
// before the first field is written. The mode makes no difference, because here the first value
// itself is broken.
TEST(JsonReader, MalformedBodyDecodesNothing) {
  struct Case {
    std::string body;
    std::string error;  // start of the message
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n ", "unexpected end of JSON input"},
      {R"({"text":"new","big":)", "unexpected end of JSON input"},
      {R"({"text":"new")", "unexpected end of JSON input"},
      {R"({"text":"new",})", "invalid character '}'"},
      {R"({"text":"new" "big":1})", "invalid character '\"'"},
      {R"({"text":"new\x"})", "invalid character"},
      {R"({'text':1})", "invalid character '\\''"},
      {"nul", "unexpected end of JSON input"},
      {R"({"text":"new","items":[{"name":"x"},]})", "invalid character ']'"},
      {"x", "invalid character 'x'"},
  };
  for (const Case& c : cases) {
    for (JsonMode mode : {JsonMode::FirstValue, JsonMode::WholeDocument}) {
      Sample s = filled();
      // Copies the pointers, so the check below shows that the list still holds the same objects,
      // not just equal ones.
      auto items = s.Items;
      Status st = decodeJson(c.body, s, mode);
      ASSERT_FALSE(st.ok()) << c.body;
      EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << c.body << " -> " << st.error().message;
      EXPECT_TRUE(sameScalars(s, filled())) << c.body;
      EXPECT_EQ(s.Items, items);
    }
  }
}

TEST(JsonReader, FirstValueIgnoresWhatFollowsWholeDocumentRefusesIt) {
  const std::string body = R"({"text":"a"} {"text":"b"} garbage)";
  Sample first;
  EXPECT_TRUE(decodeJson(body, first, JsonMode::FirstValue).ok());
  EXPECT_EQ(first.Text, "a");

  // In this mode the second object makes the body malformed, so even the good first object must
  // leave no trace in the record.
  Sample whole = filled();
  Status st = decodeJson(body, whole, JsonMode::WholeDocument);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "invalid character '{' after top-level value");
  EXPECT_EQ(whole.Text, "keep");

  // Whitespace on either side of the value, line ends included, does not count as further content.
  Sample spaced;
  EXPECT_TRUE(decodeJson(" {\"text\":\"a\"} \r\n\t ", spaced, JsonMode::WholeDocument).ok());
  EXPECT_EQ(spaced.Text, "a");
}

TEST(JsonReader, NullDocumentLeavesRecordAndNonObjectRootFails) {
  Sample s = filled();
  EXPECT_TRUE(decodeJson(" null ", s, JsonMode::WholeDocument).ok());
  EXPECT_TRUE(sameScalars(s, filled()));
  // sameScalars does not look at One. A null document keeps it, whereas a null member would clear
  // it.
  ASSERT_TRUE(s.One);

  // Well-formed JSON of the wrong kind at the root is an error, and there is no field to leave
  // out, so the whole record stays as it was.
  for (const char* body : {"[]", "\"text\"", "12", "true"}) {
    Sample r = filled();
    Status st = decodeJson(body, r, JsonMode::FirstValue);
    ASSERT_FALSE(st.ok()) << body;
    EXPECT_NE(st.error().message.find("into Go value of type Sample"), std::string::npos)
        << st.error().message;
    EXPECT_TRUE(sameScalars(r, filled()));
  }
}

TEST(JsonReader, KeysMatchExactlyThenIgnoringCaseAndUnknownMembersAreSkipped) {
  Sample s;
  // Skipping an unknown member covers its whole value, so the "text" inside zzz must not reach the
  // record. Escapes in names are decoded before matching, and U+017F, the long s, folds to s, so
  // the last list lands in Tags.
  Status st = decodeJson(R"({"zzz":{"text":"inner","a":[1,{"b":null}]},"TEXT":"folded",)"
                         R"("BiG":5,"Unknown":[[["x"]]],"Tag\u017F":["long s"],"after":"ok"})",
                         s, JsonMode::WholeDocument);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(s.Text, "folded");
  EXPECT_EQ(s.Big, 5);
  ASSERT_TRUE(s.Tags);
  EXPECT_EQ(*s.Tags, std::vector<std::string>{"long s"});
  EXPECT_EQ(s.After, "ok");

  // Members are taken in order; the last one that matches wins.
  Sample t;
  // Both names match the same field, the second only by folding. An exact match earlier in the
  // document does not protect the field from a later folded one.
  ASSERT_TRUE(decodeJson(R"({"text":"exact","Text":"folded"})", t, JsonMode::FirstValue).ok());
  EXPECT_EQ(t.Text, "folded");
}

// The two keys differ only in case, so an exact match can be told from a folded one.
struct TwoCases {
  std::string lower;
  std::string upper;
};

}  // namespace

template <>
const RecordTable& tableOf<TwoCases>() {
  // lower stands first in the table, so a name that equals neither key exactly, such as VALUE,
  // goes to it.
  static const RecordTable t = makeTable<TwoCases>("TwoCases", {
      field<&TwoCases::lower>("Lower", "value"),
      field<&TwoCases::upper>("Upper", "Value"),
  });
  return t;
}

namespace {

TEST(JsonReader, ExactKeyBeatsFoldedKey) {
  TwoCases c;
  ASSERT_TRUE(decodeJson(R"({"Value":"U","value":"L"})", c, JsonMode::FirstValue).ok());
  EXPECT_EQ(c.lower, "L");
  // If the first field that folds equal were taken, both members would go to lower and upper would
  // stay empty, so this check shows that the exact key is preferred.
  EXPECT_EQ(c.upper, "U");
  TwoCases d;
  ASSERT_TRUE(decodeJson(R"({"VALUE":"first"})", d, JsonMode::FirstValue).ok());
  EXPECT_EQ(d.lower, "first");  // the first field whose key folds equal
  EXPECT_EQ(d.upper, "");
}

// null is accepted for each kind of field in Sample. Text, numbers, the flag and the time keep
// their old values, while lists and references become absent.
TEST(JsonReader, NullLeavesScalarsAndClearsListsAndReferences) {
  Sample s = filled();
  Status st = decodeJson(R"({"text":null,"big":null,"word":null,"small":null,"unsigned":null,)"
                         R"("flag":null,"when":null,"tags":null,"items":null,"one":null,)"
                         R"("after":null})",
                         s, JsonMode::WholeDocument);
  ASSERT_TRUE(st.ok()) << st.error().message;
  Sample expected = filled();
  // Of the fields that sameScalars compares, only Tags changes, because as a list it can be
  // absent.
  expected.Tags.reset();
  EXPECT_TRUE(sameScalars(s, expected));
  EXPECT_FALSE(s.Tags.has_value());
  EXPECT_FALSE(s.Items.has_value());
  EXPECT_EQ(s.One, nullptr);
}

// Integer fields take integer notation only: 1.0 and 1e2 are refused although their values are
// whole, and 2147483648 is one more than an int32 can hold. For these fields the message quotes
// the number as written, while a number given to the string field is just called "number".
TEST(JsonReader, WrongKindLeavesFieldDecodesTheRestAndReportsTheFirst) {
  struct Case {
    std::string member;
    std::string error;
  } cases[] = {
      {R"("big":"1")", "json: cannot unmarshal string into Go struct field Sample.big of type int64"},
      {R"("big":1.0)", "json: cannot unmarshal number 1.0 into Go struct field Sample.big of type int64"},
      {R"("big":1e2)", "json: cannot unmarshal number 1e2 into Go struct field Sample.big of type int64"},
      {R"("big":9223372036854775808)", "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.big of type int64"},
      {R"("big":-9223372036854775809)", "json: cannot unmarshal number -9223372036854775809 into Go struct field Sample.big of type int64"},
      {R"("big":1e400)", "json: cannot unmarshal number 1e400 into Go struct field Sample.big of type int64"},
      {R"("word":0.5)", "json: cannot unmarshal number 0.5 into Go struct field Sample.word of type int"},
      {R"("small":2147483648)", "json: cannot unmarshal number 2147483648 into Go struct field Sample.small of type int32"},
      {R"("unsigned":-1)", "json: cannot unmarshal number -1 into Go struct field Sample.unsigned of type uint64"},
      {R"("big":true)", "json: cannot unmarshal bool into Go struct field Sample.big of type int64"},
      {R"("text":5)", "json: cannot unmarshal number into Go struct field Sample.text of type string"},
      {R"("text":{"a":[1]})", "json: cannot unmarshal object into Go struct field Sample.text of type string"},
      {R"("flag":"true")", "json: cannot unmarshal string into Go struct field Sample.flag of type bool"},
      {R"("tags":"a")", "json: cannot unmarshal string into Go struct field Sample.tags of type []string"},
      {R"("items":{"name":"x"})", "json: cannot unmarshal object into Go struct field Sample.items of type []*Inner"},
      {R"("one":[{"name":"x"}])", "json: cannot unmarshal array into Go struct field Sample.one of type *Inner"},
  };
  for (const Case& c : cases) {
    Sample s = filled();
    // A wrong kind must leave the old pointers in place, unlike null, which clears them.
    const auto one = s.One;
    const auto items = s.Items;
    // The two added members check different things. "after" is good and shows that decoding went
    // on past the error, and the second bad value, for big, shows that a later error does not
    // replace the first one in the message.
    Status st = decodeJson("{" + c.member + R"(,"after":"decoded","big":"second"})", s,
                           JsonMode::WholeDocument);
    ASSERT_FALSE(st.ok()) << c.member;
    EXPECT_EQ(st.error().message, c.error);
    Sample expected = filled();
    expected.After = "decoded";
    EXPECT_TRUE(sameScalars(s, expected)) << c.member;
    EXPECT_EQ(s.One, one);
    EXPECT_EQ(s.Items, items);
  }
}

// Each of these numbers is the last one its field can hold, so a range check that is off by one
// would refuse it.
TEST(JsonReader, IntegersAtTheEdgesOfTheirRange) {
  Sample s;
  ASSERT_TRUE(decodeJson(R"({"big":-9223372036854775808,"word":9223372036854775807,)"
                         R"("small":-2147483648,"unsigned":18446744073709551615})",
                         s, JsonMode::FirstValue).ok());
  EXPECT_EQ(s.Big, INT64_MIN);
  EXPECT_EQ(s.Word, INT64_MAX);
  EXPECT_EQ(s.Small, INT32_MIN);
  EXPECT_EQ(s.Unsigned, UINT64_MAX);
  // Starts from 7 and 10, so that a result of 0 proves -0 was stored and not skipped. The unsigned
  // field accepts -0 although it refuses -1.
  Sample z = filled();
  ASSERT_TRUE(decodeJson(R"({"big":-0,"unsigned":-0})", z, JsonMode::FirstValue).ok());
  EXPECT_EQ(z.Big, 0);
  EXPECT_EQ(z.Unsigned, 0u);
}

// For a time, a value of another kind such as 5 or {} is not a mere mismatch: it stops the decode
// just as an unreadable string does.
TEST(JsonReader, BadPointInTimeStopsTheDecodeThere) {
  for (const char* when : {R"("yesterday")", "5", "true", "{}", R"(["2021-03-10T18:30:07Z"])",
                           R"("2021-03-10 18:30:07Z")"}) {
    Sample s = filled();
    // The bad time sits in the second of three list elements. What stands before it, text and the
    // names a and b, is kept; the second name in that element, the third element and "after" are
    // never reached.
    std::string body = std::string(R"({"text":"before","items":[{"name":"a"},{"name":"b","at":)") +
                       when + R"(,"name":"not read"},{"name":"c"}],"after":"not read"})";
    Status st = decodeJson(body, s, JsonMode::WholeDocument);
    ASSERT_FALSE(st.ok()) << when;
    EXPECT_EQ(s.Text, "before");
    EXPECT_EQ(s.After, "after");
    ASSERT_TRUE(s.Items.has_value());
    // The element that was being read when the decode stopped stays in the list with what it had
    // so far, hence two elements and not one.
    ASSERT_EQ(s.Items->size(), 2u) << when;
    EXPECT_EQ((*s.Items)[0]->Name, "a");
    EXPECT_EQ((*s.Items)[1]->Name, "b");
  }
  // The stop is reported over an earlier mismatch.
  Sample s;
  Status st = decodeJson(R"({"big":"x","when":"bad"})", s, JsonMode::FirstValue);
  ASSERT_FALSE(st.ok());
  // Only the start is compared. The message is about the time, although the mismatch in big came
  // first in the document.
  EXPECT_EQ(st.error().message.rfind("parsing time \"bad\"", 0), 0u) << st.error().message;
  // A malformed body after the bad time still decodes nothing.
  Sample m = filled();
  EXPECT_FALSE(decodeJson(R"({"text":"x","when":"bad","after":})", m, JsonMode::FirstValue).ok());
  EXPECT_EQ(m.Text, "keep");
}

TEST(JsonReader, PointInTimeKeepsItsZoneAndFraction) {
  Sample s;
  ASSERT_TRUE(decodeJson(R"({"when":"2021-03-10T20:30:07.500+02:00"})", s, JsonMode::FirstValue).ok());
  EXPECT_EQ(s.When.nanos, 500000000);
  // The offset is in seconds, so +02:00 is 2 * 3600 = 7200. nanos holds the fraction, .500 being
  // 500000000, and formatting drops its trailing zeros.
  EXPECT_EQ(s.When.offset, 7200);
  EXPECT_EQ(formatRfc3339(s.When).value(), "2021-03-10T20:30:07.5+02:00");
}

TEST(JsonReader, ListsArePresentWhenGivenAndRebuiltFromEachElement) {
  // The record starts with one tag and one item. Both must be gone afterwards, because a list in
  // the document replaces the old one and is not appended to it.
  Sample s = filled();
  // Holds the original object alive, so that it can still be examined after s.One points to
  // another one.
  const std::shared_ptr<const Inner> oldOne = s.One;
  Status st = decodeJson(R"({"tags":[],"items":[null,{"name":"x"},null,{"NAME":"y"}],)"
                         R"("one":{"at":"2021-03-10T18:30:07Z"}})",
                         s, JsonMode::WholeDocument);
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_TRUE(s.Tags.has_value());
  EXPECT_TRUE(s.Tags->empty());
  ASSERT_TRUE(s.Items.has_value());
  ASSERT_EQ(s.Items->size(), 2u);  // null elements are not kept
  EXPECT_EQ((*s.Items)[0]->Name, "x");
  EXPECT_EQ((*s.Items)[1]->Name, "y");
  // A present reference is decoded into a copy: the shared original never changes.
  ASSERT_NE(s.One, oldOne);
  // The copy keeps members that the document does not name: only "at" was given, so Name still
  // reads "one".
  EXPECT_EQ(s.One->Name, "one");
  EXPECT_EQ(formatRfc3339(s.One->At).value(), "2021-03-10T18:30:07Z");
  EXPECT_TRUE(oldOne->At.isZero());

  // An empty list in the document gives a present, empty list, while a key that does not occur
  // leaves its list absent.
  Sample e;
  ASSERT_TRUE(decodeJson(R"({"items":[]})", e, JsonMode::FirstValue).ok());
  ASSERT_TRUE(e.Items.has_value());
  EXPECT_TRUE(e.Items->empty());
  EXPECT_FALSE(e.Tags.has_value());
}

// The two lists treat bad elements differently. In tags each one keeps its place as an empty
// string, null included, so six elements stay six; in items the bad ones are dropped and only "ok"
// remains. The message names the 1 in tags, since null is no error and the later mismatches are
// not reported.
TEST(JsonReader, WrongElementsInLists) {
  Sample s;
  Status st = decodeJson(R"({"tags":["a",null,1,{"x":1},["y"],"b"],"items":[5,{"name":"ok"},"x",[{}]]})",
                         s, JsonMode::WholeDocument);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "json: cannot unmarshal number into Go struct field Sample.tags of type string");
  ASSERT_TRUE(s.Tags.has_value());
  EXPECT_EQ(*s.Tags, (std::vector<std::string>{"a", "", "", "", "", "b"}));
  ASSERT_TRUE(s.Items.has_value());
  ASSERT_EQ(s.Items->size(), 1u);
  EXPECT_EQ((*s.Items)[0]->Name, "ok");
}

TEST(JsonReader, StringsAreUnescapedAndInvalidUtf8BecomesReplacement) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json;  // the JSON string, quotes included
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d\n\r\t\b\f")", "a\"b\\c/d\n\r\t\b\f"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("x\uDC00y")", "x" + fffd + "y"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {R"("\\ud800")", "\\ud800"},
      {"\"a\xFF" "b\"", "a" + fffd + "b"},
      {"\"\xE2\x82\"", fffd + fffd},
      {"\"\xC0\x80\"", fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    Sample s;
    // Sends the same string as a field and as a list element, since both have to come out
    // unescaped in the same way.
    Status st = decodeJson(R"({"text":)" + c.json + R"(,"tags":[)" + c.json + "]}", s,
                           JsonMode::WholeDocument);
    ASSERT_TRUE(st.ok()) << c.json << ": " << st.error().message;
    EXPECT_EQ(s.Text, c.text) << c.json;
    ASSERT_TRUE(s.Tags.has_value());
    EXPECT_EQ(s.Tags->at(0), c.text) << c.json;
  }
  // Long strings with escapes reach the binder in pieces.
  std::string json, text;
  // Each round adds ten bytes of JSON that decode to five, so 50000 bytes must become exactly
  // 25000. A piece that was lost, doubled or cut inside an escape would change the text.
  for (int i = 0; i < 5000; ++i) {
    json += "ab\\n\\u00e9";
    text += "ab\n\xC3\xA9";
  }
  Sample s;
  ASSERT_TRUE(decodeJson(R"({"text":")" + json + R"(","after":"x"})", s, JsonMode::FirstValue).ok());
  EXPECT_EQ(s.Text, text);
  EXPECT_EQ(s.After, "x");
  // A member name with a lone surrogate matches nothing and is skipped.
  Sample k;
  ASSERT_TRUE(decodeJson(R"({"te\udc00xt":"no","text":"yes"})", k, JsonMode::FirstValue).ok());
  EXPECT_EQ(k.Text, "yes");
}

TEST(JsonReader, DeepNestingIsBounded) {
  // The member "text" stands after the nested lists, so it is filled only if the reader gets past
  // them and back to the outer level.
  auto nested = [](size_t depth) {
    return R"({"zzz":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"text":"x"})";
  };
  Sample ok;
  // The outer object is a level too, so the two bodies nest kJsonMaxDepth and kJsonMaxDepth + 2
  // deep: the first has to pass and the second to fail.
  Status st = decodeJson(nested(kJsonMaxDepth - 1), ok, JsonMode::WholeDocument);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(ok.Text, "x");
  Sample deep;
  st = decodeJson(nested(kJsonMaxDepth + 1), deep, JsonMode::WholeDocument);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "json: exceeded max depth");
  EXPECT_EQ(deep.Text, "");
  // A million open brackets must end in an error and not exhaust the stack.
  EXPECT_FALSE(validateJson(std::string(1000000, '['), JsonMode::FirstValue).ok());
}

// The keys here are data and not field names, so they are matched exactly: "DATA" does not find
// "data". A null list is kept as a key without a list, [] as a key with an empty one, and null
// elements are dropped, which leaves a and b at positions 0 and 1.
TEST(JsonReader, ListMap) {
  Result<ListMap<Inner>> m =
      decodeListMap<Inner>(R"({"data":[{"name":"a"},null,{"name":"b"}],"none":null,"x":[]})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_EQ(m->size(), 3u);
  ASSERT_TRUE(m->at("data").has_value());
  ASSERT_EQ(m->at("data")->size(), 2u);
  EXPECT_EQ(m->at("data")->at(1)->Name, "b");
  EXPECT_FALSE(m->at("none").has_value());
  EXPECT_TRUE(m->at("x").has_value());
  EXPECT_EQ(m->count("DATA"), 0u);

  // A repeated key replaces the earlier list and does not extend it, so the later [] leaves
  // nothing of a.
  Result<ListMap<Inner>> dup = decodeListMap<Inner>(R"({"data":[{"name":"a"}],"data":[]})");
  ASSERT_TRUE(dup.ok());
  EXPECT_TRUE(dup->at("data")->empty());

  Result<ListMap<Inner>> null = decodeListMap<Inner>("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());

  // No partial map is returned: a single value of the wrong kind, even a name deep inside one
  // element, fails the whole call. Text after the object is refused as well, as in WholeDocument
  // mode.
  for (const char* bad : {R"({"data":"x"})", R"({"data":{}})", R"({"data":[],"n":1})", "[]",
                          R"({"data":[]} x)", R"({"data":[{"name":1}]})", "", R"({"data":[)"}) {
    EXPECT_FALSE(decodeListMap<Inner>(bad).ok()) << bad;
  }
}

// Checks syntax alone, so a list or a plain string is fine as the root, whereas decoding into a
// record needs an object or null there.
TEST(JsonReader, ValidateJson) {
  EXPECT_TRUE(validateJson(R"([1,{"a":null}] x)", JsonMode::FirstValue).ok());
  EXPECT_FALSE(validateJson(R"([1,{"a":null}] x)", JsonMode::WholeDocument).ok());
  EXPECT_TRUE(validateJson(R"("text")", JsonMode::WholeDocument).ok());
  EXPECT_FALSE(validateJson(R"([1,])", JsonMode::WholeDocument).ok());
}

TEST(JsonObjectAt, FindsTheObjectAtAPathOnlyInAWellFormedDocument) {
  const std::string doc =
      R"({"metadata":{"event":{"x":1}},"payload":{"list":[{"event":{"no":1}}],)"
      R"("event" : {"a":"<b>","n":[1,{"c":null}],"t":"\ud800"} ,"after":1}})";
  // The path names members from the root downwards. An empty path finds nothing although the root
  // is an object, and a root that is a list is not searched.
  struct Case {
    std::string body;
    std::initializer_list<std::string_view> path;
    // nullopt covers a missing member, a value that is no object and a malformed document alike;
    // the caller cannot tell them apart.
    std::optional<std::string> want;
  } cases[] = {
      // Nested objects and lists with keys of the same name do not confuse the path.
      {doc, {"payload", "event"}, R"({"a":"<b>","n":[1,{"c":null}],"t":"\ufffd"})"},
      {doc, {"metadata", "event"}, R"({"x":1})"},
      {doc, {"event"}, std::nullopt},
      {doc, {"payload", "missing"}, std::nullopt},
      {doc, {"payload", "after"}, std::nullopt},  // not an object
      {doc, {}, std::nullopt},
      // The first member of a name counts, even when it is no object.
      {R"({"p":1,"p":{"a":1}})", {"p"}, std::nullopt},
      {R"({"p":{"a":1},"p":{"b":2}})", {"p"}, R"({"a":1})"},
      {R"([{"p":{}}])", {"p"}, std::nullopt},
      // Malformed documents give nothing, even when the part itself is whole.
      {R"({"p":{"a":1}, )", {"p"}, std::nullopt},
      {R"({"p":{"a":1}} x)", {"p"}, std::nullopt},
      {"", {"p"}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(jsonObjectAt(c.body, c.path), c.want) << c.body;
  // An object that holds further members is handed on whole, as written.
  EXPECT_EQ(jsonObjectAt(R"({"a":{"b":{"c":[1]},"d":2} })", {"a"}), R"({"b":{"c":[1]},"d":2})");
}

}  // namespace
}  // namespace of
