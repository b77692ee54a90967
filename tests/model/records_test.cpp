/*
 * Checks the Twitch API records in both directions: JSON text decoded into them, and the records
 * written back as JSON, flattened to a map of texts, or printed. The decoding tests look closely
 * at what a record holds after a failed decode, because some errors stop the reader and others
 * only skip one field. The writing tests compare exact text, so key order, escapes and the form of
 * times are all fixed by them. Flattened times depend on the process time zone, which the tests
 * concerned set themselves.
 */
#include "model/records.h"

#include <gtest/gtest.h>

#include <set>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/flatten.h"

namespace of {
namespace {

// tzset() makes the C library read TZ again after the change. The setting belongs to the whole
// process and outlives the test that calls this.
void utcZone() {
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(TwitchRecords, FollowersPage) {
  // A missing pagination and a null one both leave the pointer null, while an empty object creates
  // a record with an empty cursor. Callers therefore have to check the pointer and the cursor
  // separately.
  struct Case {
    std::string body;
    bool pagination;
    std::string cursor;
  } cases[] = {
      {R"({"total":2,"data":[]})", false, ""},
      {R"({"total":2,"data":[],"pagination":{}})", true, ""},
      {R"({"total":2,"data":[],"pagination":{"cursor":"eyJi"}})", true, "eyJi"},
      {R"({"total":2,"data":[],"pagination":null})", false, ""},
  };
  for (const Case& c : cases) {
    TwitchFollowers page;
    ASSERT_TRUE(decodeJson(c.body, page, JsonMode::FirstValue).ok()) << c.body;
    EXPECT_EQ(page.Pagination != nullptr, c.pagination) << c.body;
    if (page.Pagination) {
      EXPECT_EQ(page.Pagination->Cursor, c.cursor);
    }
  }

  TwitchFollowers page;
  // "Total" with a capital still fills the total, so key matching does not depend on case here.
  ASSERT_TRUE(decodeJson(R"({"Total":42,"data":[{"from_id":"1","from_name":"Ann",)"
                         R"("to_id":"9","to_name":"Me","followed_at":"2021-03-10T18:30:07Z"}]})",
                         page, JsonMode::FirstValue).ok());
  EXPECT_EQ(page.Total, 42);
  // Data is an optional list, which keeps "no list" apart from "empty list"; it has to be checked
  // before it is dereferenced.
  ASSERT_TRUE(page.Data.has_value());
  ASSERT_EQ(page.Data->size(), 1u);
  EXPECT_EQ(page.Data->front()->FromName, "Ann");
}

TEST(TwitchRecords, BadFollowedAtStopsThereKeepingEarlierRecords) {
  TwitchFollowers page;
  Status st = decodeJson(
      R"({"data":[{"from_name":"a","followed_at":"2021-03-10T18:30:07Z"},)"
      R"({"from_name":"b","followed_at":"10.03.2021","to_name":"late"},{"from_name":"c"}],)"
      R"("total":5,"pagination":{"cursor":"x"}})",
      page, JsonMode::FirstValue);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 is a test for the start of the text, leaving the rest of the message
  // open.
  EXPECT_EQ(st.error().message.rfind("parsing time \"10.03.2021\"", 0), 0u) << st.error().message;
  // The bad time ends the decode on the spot. The second record exists with the name read before
  // the time, but its to_name, the third record, the total and the pagination come later in the
  // text and keep their zero values.
  ASSERT_EQ(page.Data->size(), 2u);
  EXPECT_EQ((*page.Data)[1]->FromName, "b");
  EXPECT_EQ((*page.Data)[1]->ToName, "");
  EXPECT_EQ(page.Total, 0);
  EXPECT_EQ(page.Pagination, nullptr);
}

TEST(TwitchRecords, StreamWithTextViewerCountDecodesTheRest) {
  TwitchStreams page;
  Status st = decodeJson(
      R"({"data":[{"id":"s1","viewer_count":"12","title":"Hi","tag_ids":null,)"
      R"("started_at":"2021-03-10T18:30:07Z"}]})",
      page, JsonMode::FirstValue);
  ASSERT_FALSE(st.ok());
  // A value of the wrong type, unlike a bad time, does not stop the reader: the status carries the
  // error, viewer_count stays 0, and the title and start time after it are still read.
  EXPECT_EQ(st.error().message,
            "json: cannot unmarshal string into Go struct field TwitchStream.viewer_count of type int");
  const TwitchStream& s = *page.Data->front();
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.Title, "Hi");
  EXPECT_EQ(s.ViewerCount, 0);
  EXPECT_EQ(formatRfc3339(s.StartedAt).value(), "2021-03-10T18:30:07Z");

  TwitchChannel c;
  // A fraction is refused for an integer field, not cut down to 2.
  st = decodeJson(R"({"delay":2.5,"title":"t"})", c, JsonMode::FirstValue);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "json: cannot unmarshal number 2.5 into Go struct field TwitchChannel.delay of type int");
  EXPECT_EQ(c.Title, "t");
  TwitchUser u;
  // The number is above the int64 maximum of 9223372036854775807, so view_count stays 0 while the
  // login after it is read.
  st = decodeJson(R"({"view_count":99999999999999999999,"login":"l"})", u, JsonMode::FirstValue);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(u.Login, "l");
  EXPECT_EQ(u.ViewCount, 0);
}

TEST(TwitchRecords, TierIsReadFromTierOrGiftAndWrittenAsGift) {
  TwitchSubscriptions page;
  ASSERT_TRUE(decodeJson(R"({"data":[{"user_name":"u","tier":"1000","is_gift":true}],"total":1})",
                         page, JsonMode::FirstValue).ok());
  const TwitchSubscription& s = *page.Data->front();
  EXPECT_EQ(s.Tier, "1000");
  EXPECT_TRUE(s.IsGift);
  std::string out = encodeJson(s).value();
  // The tier is read from "tier" but written under "gift", right after is_gift. The search below
  // can look for "tier" in the whole text since none of the values contains it.
  EXPECT_NE(out.find(R"("is_gift":true,"gift":"1000","plan_name":"")"), std::string::npos) << out;
  EXPECT_EQ(out.find("tier"), std::string::npos);
  // The flattened form keeps the file name "gift".
  Result<FieldMap> flat = fieldsToMap(&s);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(flat->count("tier"), 0u);
  EXPECT_EQ(flat->at("gift"), "1000");

  TwitchSubscriptions g;
  // The written name is accepted on reading as well, so a record survives being stored and loaded
  // again.
  ASSERT_TRUE(decodeJson(R"({"data":[{"gift":"2000"}]})", g, JsonMode::FirstValue).ok());
  EXPECT_EQ(g.Data->front()->Tier, "2000");
}

TEST(TwitchRecords, TagIdsNullAndEmptyWriteBackAsRead) {
  for (const char* tags : {"null", "[]", R"(["a","b"])"}) {
    TwitchStream s;
    ASSERT_TRUE(decodeJson(std::string(R"({"tag_ids":)") + tags + "}", s, JsonMode::FirstValue).ok());
    std::string out = encodeJson(s).value();
    // The comma after the value pins its end, so the match covers the complete list and not just a
    // beginning of it. Null and the empty list have to stay distinct.
    EXPECT_NE(out.find(std::string(R"("tag_ids":)") + tags + ","), std::string::npos) << out;
  }
}

TEST(TwitchRecords, FollowersAggregateDocument) {
  TwitchFollowers f;
  f.Total = 3;
  // Makes the list present but empty; pushing into the unset optional would be undefined
  // behaviour.
  f.Data.emplace();
  auto a = std::make_shared<TwitchFollower>();
  a->FromID = "1";
  a->FromName = "<b>&";
  a->ToID = "9";
  a->ToName = "me";
  a->FollowedAt = parseRfc3339("2021-03-10T18:30:07.120Z").value();
  f.Data->push_back(a);
  // A record left at its defaults shows how unset fields are written: empty texts and a time in
  // year 1, with no key left out.
  f.Data->push_back(std::make_shared<TwitchFollower>());
  // The document form ends with a newline, which the plain encodeJson output below lacks. Trailing
  // zeros of the fraction go, so .120 is written as .12.
  EXPECT_EQ(encodeJsonDocument(f).value(),
            R"({"total":3,"data":[{"from_id":"1","from_name":"\u003cb\u003e\u0026","to_id":"9",)"
            R"("to_name":"me","followed_at":"2021-03-10T18:30:07.12Z"},{"from_id":"","from_name":"",)"
            R"("to_id":"","to_name":"","followed_at":"0001-01-01T00:00:00Z"}],"pagination":null})"
            "\n");
  EXPECT_EQ(encodeJson(TwitchFollowers{}).value(), R"({"total":0,"data":null,"pagination":null})");
}

TEST(TwitchRecords, SubscriptionsAggregateDocument) {
  TwitchSubscriptions s;
  s.Total = 7;
  s.Points = 9;
  s.Data.emplace();
  auto sub = std::make_shared<TwitchSubscription>();
  sub->BroadcasterID = "b";
  sub->BroadcasterLogin = "bl";
  sub->BroadcasterName = "Bn";
  sub->GifterID = "g";
  sub->GifterLogin = "gl";
  sub->GifterName = "Gn";
  sub->IsGift = true;
  sub->Tier = "1000";
  sub->PlanName = "Plan \"A\"";
  sub->UserID = "u";
  sub->UserLogin = "ul";
  sub->UserName = "Un";
  s.Data->push_back(sub);
  // Here the list comes first and the totals last, the reverse of the followers document; the
  // exact comparison fixes that order.
  EXPECT_EQ(encodeJsonDocument(s).value(),
            R"({"data":[{"broadcaster_id":"b","broadcaster_login":"bl","broadcaster_name":"Bn",)"
            R"("gifter_id":"g","gifter_login":"gl","gifter_name":"Gn","is_gift":true,"gift":"1000",)"
            R"("plan_name":"Plan \"A\"","user_id":"u","user_login":"ul","user_name":"Un"}],)"
            R"("pagination":null,"total":7,"points":9})"
            "\n");
}

TEST(TwitchRecords, StreamDocumentWithEscapes) {
  TwitchStream s;
  s.GameID = "g";
  s.ID = "1";
  s.Language = "de";
  // The offset has to survive: the time is written back with +02:00 and not converted to UTC, and
  // .500 shrinks to .5.
  s.StartedAt = parseRfc3339("2021-03-10T20:30:07.500+02:00").value();
  s.TagIDs = std::vector<std::string>{"t\"1"};
  s.ThumbnailURL = "https://x/{width}x{height}.jpg?a=1&b=2";
  // E2 80 A8 is the line separator U+2028, written as an escape like the control byte 01. Newline
  // and tab get their short forms, while the "Ü" below passes through unescaped.
  s.Title = "Line\nTab\t<3 \xE2\x80\xA8 \x01";
  s.Type = "live";
  s.UserID = "u";
  s.UserName = "Ü";
  s.ViewerCount = -1;
  EXPECT_EQ(encodeJson(s).value(),
            R"({"game_id":"g","id":"1","language":"de","started_at":"2021-03-10T20:30:07.5+02:00",)"
            R"("tag_ids":["t\"1"],"thumbnail_url":"https://x/{width}x{height}.jpg?a=1\u0026b=2",)"
            R"("title":"Line\nTab\t\u003c3 \u2028 \u0001","type":"live","user_id":"u",)"
            R"("user_name":"Ü","viewer_count":-1})");
  TwitchStreams page;
  EXPECT_EQ(encodeJson(page).value(), R"({"data":null,"pagination":null})");
  TwitchChannels channels;
  channels.Pagination = std::make_shared<TwitchPagination>(TwitchPagination{"c"});
  EXPECT_EQ(encodeJson(channels).value(), R"({"data":null,"pagination":{"cursor":"c"}})");
}

// Callers must have checked that the result is ok, since value() is taken without a test.
// Comparing sets ignores the order but catches missing and extra keys alike.
std::set<std::string> keysOf(const Result<FieldMap>& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m.value()) keys.insert(k);
  return keys;
}

TEST(TwitchRecords, FlattenedKeys) {
  utcZone();
  TwitchUser u;
  u.ViewCount = -5;
  Result<FieldMap> mu = fieldsToMap(&u);
  ASSERT_TRUE(mu.ok());
  // The records are left at their defaults, so this also shows that empty fields still get a key.
  // For the stream, the unset tag_ids counts as one key of its own.
  EXPECT_EQ(keysOf(mu), (std::set<std::string>{"id", "login", "display_name", "type",
                                               "broadcaster_type", "description",
                                               "profile_image_url", "offline_image_url",
                                               "view_count"}));
  EXPECT_EQ(mu->at("view_count"), "-5");
  TwitchChannel c;
  Result<FieldMap> mc = fieldsToMap(&c);
  ASSERT_TRUE(mc.ok());
  EXPECT_EQ(keysOf(mc), (std::set<std::string>{"broadcaster_id", "broadcaster_login",
                                               "broadcaster_name", "broadcaster_language",
                                               "game_id", "game_name", "title", "delay"}));
  EXPECT_EQ(mc->at("delay"), "0");
  TwitchStream s;
  Result<FieldMap> ms = fieldsToMap(&s);
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(keysOf(ms), (std::set<std::string>{"game_id", "id", "language", "started_at",
                                               "tag_ids", "thumbnail_url", "title", "type",
                                               "user_id", "user_name", "viewer_count"}));
  EXPECT_EQ(ms->at("started_at"), "0001-01-01 00:00:00 +0000 UTC");
  // The cast gives the null pointer its record type; flattening it reports an error instead of
  // dereferencing it.
  EXPECT_EQ(fieldsToMap(static_cast<const TwitchStream*>(nullptr)).error().message,
            "Non-struct given: invalid");
}

TEST(TwitchRecords, StreamStartTexts) {
  struct Case {
    const char* tz;
    const char* started;
    const char* text;
  } cases[] = {
      {"UTC", "2021-03-10T18:30:07Z", "2021-03-10 18:30:07 +0000 UTC"},
      {"UTC", "2021-03-10T18:30:07.5Z", "2021-03-10 18:30:07.5 +0000 UTC"},
      {"UTC", "2021-03-10T20:30:07+02:00", "2021-03-10 20:30:07 +0200 +0200"},
      {"Europe/Berlin", "2021-07-10T20:30:07+02:00", "2021-07-10 20:30:07 +0200 CEST"},
  };
  for (const Case& c : cases) {
    // The zone is set before decoding and flattening. The last row leaves the process at
    // Europe/Berlin, so a later test that prints times has to set its own.
    setenv("TZ", c.tz, 1);
    tzset();
    TwitchStream s;
    ASSERT_TRUE(decodeJson(std::string(R"({"started_at":")") + c.started + "\"}", s,
                           JsonMode::FirstValue).ok());
    EXPECT_EQ(fieldsToMap(&s)->at("started_at"), c.text);
  }
}

TEST(TwitchRecords, UsersMapAndUserPrint) {
  Result<UsersMap> m = decodeUsersMap(
      R"({"data":[{"id":"1","login":"abc","display_name":"Abc","view_count":3}]})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  const TwitchUser& u = *m->at("data")->front();
  // The printed names are those of the struct members, not the JSON keys, and empty texts leave
  // nothing after the colon.
  EXPECT_EQ(formatPlusV(&u),
            "&{ID:1 Login:abc DisplayName:Abc Type: BroadcasterType: Description: ProfileImage: "
            "OfflineImageURL: ViewCount:3}");
  // A number for a text field fails the call, and so does a second value after the first object.
  EXPECT_FALSE(decodeUsersMap(R"({"data":[{"id":1}]})").ok());
  EXPECT_FALSE(decodeUsersMap(R"({"data":[]}{})").ok());
}

}  // namespace
}  // namespace of
