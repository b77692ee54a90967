/*
 * Checks the label state as plain data: events, polled cycles and a follower list go into a
 * LabelState, and the texts of the built-in files come out, with no clock, thread or disk
 * involved. The session tests apply one long sequence to a single state and look at it between
 * steps, so the order of their lines matters. The table test instead starts each row from the same
 * live session and compares the complete set of files. The last test takes the state through its
 * JSON form and back.
 */
#include "daemon/label_state.h"

#include <gtest/gtest.h>

#include <map>

#include "daemon/label_events.h"

namespace of {
namespace {

using test::cheer;
using test::follow;
using test::labelEvent;
using test::liveStream;
using test::offline;
using test::online;

// Takes the state by value, so the events change a copy and the caller's state can start another
// run. The uptime is a fixed text because builtinLabelTexts is handed it rather than reading a
// clock.
std::map<std::string, std::string> textsAfter(const std::vector<std::shared_ptr<const Event>>& events,
                                              LabelState state = {}) {
  for (const auto& e : events) applyLabelEvent(state, *e);
  return builtinLabelTexts(state, "1:02:03");
}

TEST(LabelState, BuiltinFilesFromEvents) {
  // For an anonymous gift the user argument is ignored and user_name is null.
  auto gift = [](const std::string& user, int total, bool anonymous = false) {
    return labelEvent("channel.subscription.gift",
                      anonymous ? R"({"user_name":null,"is_anonymous":true,"total":)" +
                                      std::to_string(total) + "}"
                                : R"({"user_name":")" + user + R"(","is_anonymous":false,"total":)" +
                                      std::to_string(total) + "}");
  };
  auto sub = [](const std::string& user, bool isGift) {
    return labelEvent("channel.subscribe", R"({"user_name":")" + user + R"(","tier":"1000","is_gift":)" +
                                               (isGift ? "true" : "false") + "}");
  };
  // Lets a row report one subscriber through both EventSub and polling: the name is derived from
  // the id, so both reports agree on the person and differ only in source.
  auto subFrom = [](const std::string& source, const std::string& id, bool isGift) {
    return labelEvent("channel.subscribe", R"({"user_id":")" + id + R"(","user_name":"U)" + id +
                                               R"(","is_gift":)" + (isGift ? "true" : "false") + "}",
                      source);
  };
  auto resub = labelEvent("channel.subscription.message",
                          R"({"user_name":"Bea","message":{"text":"hi"},"cumulative_months":3})");
  auto raid = labelEvent("channel.raid",
                         R"({"from_broadcaster_user_name":"Ada","from_broadcaster_user_login":"ada","viewers":42})");
  auto redeem = labelEvent("channel.channel_points_custom_reward_redemption.add",
                           R"({"user_name":"Ada","reward":{"id":"r","title":"Hydrate","cost":100}})");

  struct Case {
    std::string what;
    std::vector<std::shared_ptr<const Event>> events;
    std::map<std::string, std::string> want;  // the files that differ from a fresh session
  };
  // In the mixed subscription row, Ada and Bea's resubscription give 2 and Cy's gift 5, so 7; Dee,
  // whom EventSub marks as gifted, adds nothing because the gift event already counted her. In the
  // polled row, Cy's gift gives 1, both reports of id 7 add nothing, and id 8, known from polling
  // alone, adds 1 to both counters. Cheers sum to 100 + 1000 + 1100 + 50 = 2250, and Ada's 1200
  // beats Bo's 1000. A fractional 2.9 bits is cut to 2.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"follows, newest first, five shown",
       {follow("A1"), follow("A2"), follow("A3"), follow("A4"), follow("A5"), follow("A6")},
       {{"session_followers.txt", "6"},
        {"latest_follower.txt", "A6"},
        {"recent_followers.txt", "A6\nA5\nA4\nA3\nA2"}}},
      {"a follower seen again moves to the front",
       {follow("A"), follow("B"), follow("A")},
       {{"session_followers.txt", "3"}, {"latest_follower.txt", "A"}, {"recent_followers.txt", "A\nB"}}},
      {"new and resubscribed subs count, a gifted one through its gift",
       {sub("Ada", false), resub, gift("Cy", 5), sub("Dee", true)},
       {{"session_subs.txt", "7"},
        {"session_gifted.txt", "5"},
        {"latest_subscriber.txt", "Dee"},
        {"latest_gifter.txt", "Cy (5)"}}},
      {"a subscriber that EventSub and polling both report counts once",
       {subFrom("eventsub", "1", false), subFrom("poll", "1", false), subFrom("poll", "2", false),
        subFrom("eventsub", "2", false)},
       {{"session_subs.txt", "2"}, {"latest_subscriber.txt", "U2"}}},
      {"polling sees a gifted subscription only as such: it counts as gifted",
       {gift("Cy", 1), subFrom("eventsub", "7", true), subFrom("poll", "7", true),
        subFrom("poll", "8", true)},
       {{"session_subs.txt", "2"}, {"session_gifted.txt", "2"}, {"latest_subscriber.txt", "U8"},
        {"latest_gifter.txt", "Cy (1)"}}},
      {"anonymous gift", {gift("", 3, true)},
       {{"session_subs.txt", "3"}, {"session_gifted.txt", "3"}, {"latest_gifter.txt", "Anonymous (3)"}}},
      {"cheers add up per cheerer; the top one is the session's largest total",
       {cheer("Ada", 100), cheer("Bo", 1000), cheer("Ada", 1100), cheer("", 50)},
       {{"session_bits.txt", "2250"},
        {"latest_cheer.txt", "Anonymous (50)"},
        {"top_cheerer_session.txt", "Ada (1200)"}}},
      {"raid", {raid, raid},
       {{"session_raids.txt", "2"}, {"latest_raid.txt", "Ada (42)"}}},
      {"redemption", {redeem}, {{"latest_redemption.txt", "Ada: Hydrate"}}},
      {"unknown types and test alerts change nothing",
       {labelEvent("channel.update", R"({"title":"x"})"),
        labelEvent("channel.cheer", R"({"user_name":"T","bits":5})", "test"),
        labelEvent("channel.follow", R"({"user_name":"T"})", "test")},
       {}},
      {"bad numbers count as nothing",
       {labelEvent("channel.cheer", R"({"user_name":"Ada","bits":-5})"),
        labelEvent("channel.cheer", R"({"user_name":"Ada","bits":"lots"})"),
        labelEvent("channel.cheer", R"({"user_name":"Ada","bits":2.9})")},
       {{"session_bits.txt", "2"}, {"latest_cheer.txt", "Ada (2)"}, {"top_cheerer_session.txt", "Ada (2)"}}},
  };
  // The rows need a live session, because the session counters stand still while the stream is
  // offline.
  LabelState live;
  applyLabelEvent(live, *online("s1"));
  const std::map<std::string, std::string> fresh = textsAfter({}, live);
  EXPECT_EQ(fresh.size(), 15u);
  EXPECT_EQ(fresh.at("live.txt"), "true");
  EXPECT_EQ(fresh.at("uptime.txt"), "1:02:03");
  EXPECT_EQ(fresh.at("session_bits.txt"), "0");
  EXPECT_EQ(fresh.at("latest_cheer.txt"), "");
  for (const Case& c : cases) {
    // Starting from the full fresh set makes a row fail as well when it changes a file it does not
    // name.
    std::map<std::string, std::string> want = fresh;
    for (const auto& [file, text] : c.want) want[file] = text;
    EXPECT_EQ(textsAfter(c.events, live), want) << c.what;
  }
}

TEST(LabelState, SessionStartsAndEndsByEvents) {
  LabelState s;
  // Offline: latest values move, counters do not.
  applyLabelEvent(s, *follow("Early"));
  applyLabelEvent(s, *cheer("Early", 10));
  EXPECT_EQ(s.SessionFollowers, 0);
  EXPECT_EQ(s.SessionBits, 0);
  // The uptime text passed in is shown only while live; offline the file is empty.
  EXPECT_EQ(builtinLabelTexts(s, "0:00:01").at("uptime.txt"), "");
  EXPECT_EQ(builtinLabelTexts(s, "").at("live.txt"), "false");

  EXPECT_TRUE(applyLabelEvent(s, *online("s1", "2026-01-01T19:00:00Z")));
  EXPECT_TRUE(s.Live);
  // The start comes from the payload's started_at. The event itself is stamped 20:00, so using its
  // time would be off by an hour.
  EXPECT_EQ(s.SessionStart.seconds, parseRfc3339("2026-01-01T19:00:00Z")->seconds);
  applyLabelEvent(s, *follow("Ada"));
  applyLabelEvent(s, *cheer("Ada", 100));
  EXPECT_FALSE(applyLabelEvent(s, *online("s1")));  // the same stream again: no change
  EXPECT_EQ(s.SessionFollowers, 1);

  // The end keeps the counters until the next session.
  EXPECT_TRUE(applyLabelEvent(s, *offline()));
  EXPECT_FALSE(s.Live);
  auto texts = builtinLabelTexts(s, "1:00:00");
  EXPECT_EQ(texts.at("session_followers.txt"), "1");
  // Early's 10 bits came before the session began and are not part of its totals.
  EXPECT_EQ(texts.at("top_cheerer_session.txt"), "Ada (100)");
  EXPECT_EQ(texts.at("uptime.txt"), "");
  // The return value tells whether the state changed, and a second offline finds the session
  // already ended.
  EXPECT_FALSE(applyLabelEvent(s, *offline()));

  // A new stream resets the counters and keeps the latest values.
  applyLabelEvent(s, *online("s2"));
  texts = builtinLabelTexts(s, "");
  EXPECT_EQ(texts.at("session_followers.txt"), "0");
  EXPECT_EQ(texts.at("session_bits.txt"), "0");
  EXPECT_EQ(texts.at("top_cheerer_session.txt"), "");
  EXPECT_EQ(texts.at("latest_follower.txt"), "Ada");
  EXPECT_EQ(texts.at("latest_cheer.txt"), "Ada (100)");
  // The list spans sessions: Early followed before the first one and is still there in the second.
  EXPECT_EQ(texts.at("recent_followers.txt"), "Ada\nEarly");
}

TEST(LabelState, SessionStartsAndEndsByPolling) {
  LabelState s;
  // A null stream means the cycle found none, which is no change while nothing is live.
  EXPECT_FALSE(applyLabelCycle(s, nullptr));
  // The stream is a temporary that dies with this statement, so the state has to copy what it
  // needs, as the StreamID check below shows.
  EXPECT_TRUE(applyLabelCycle(s, liveStream("s1", "2026-01-01T18:30:00Z").get()));
  EXPECT_TRUE(s.Live);
  EXPECT_EQ(s.StreamID, "s1");
  EXPECT_EQ(s.SessionStart.seconds, parseRfc3339("2026-01-01T18:30:00Z")->seconds);
  applyLabelEvent(s, *follow("Ada"));
  // The id alone decides whether it is the same stream: this one carries a later start time and
  // still changes nothing.
  EXPECT_FALSE(applyLabelCycle(s, liveStream("s1").get()));

  // One cycle without the stream is not the end; two in a row are.
  applyLabelCycle(s, nullptr);
  EXPECT_TRUE(s.Live);
  applyLabelCycle(s, liveStream("s1").get());
  // The sighting just before set the count of empty cycles back to zero, so this is the first in a
  // row again. Without that reset it would be the second and end the session.
  applyLabelCycle(s, nullptr);
  EXPECT_TRUE(s.Live);
  applyLabelCycle(s, nullptr);
  EXPECT_FALSE(s.Live);
  EXPECT_EQ(s.SessionFollowers, 1);

  // The same stream seen again resumes the session the cycles ended, counters and all.
  applyLabelCycle(s, liveStream("s1").get());
  EXPECT_TRUE(s.Live);
  EXPECT_EQ(s.SessionFollowers, 1);

  // After stream.offline, a lagging stream list that still shows the stream changes nothing.
  applyLabelEvent(s, *offline());
  // Here the end was stated by an event, not inferred from empty cycles, so a sighting of the same
  // id does not resume the session as it did above.
  EXPECT_FALSE(applyLabelCycle(s, liveStream("s1").get()));
  EXPECT_FALSE(s.Live);

  // A different stream id starts a new session, also while one is live.
  applyLabelCycle(s, liveStream("s2").get());
  EXPECT_TRUE(s.Live);
  EXPECT_EQ(s.SessionFollowers, 0);
  applyLabelEvent(s, *follow("Bo"));
  // No offline comes between s2 and s3; the new id is enough to drop Bo from the count.
  applyLabelEvent(s, *online("s3"));
  EXPECT_EQ(s.StreamID, "s3");
  EXPECT_EQ(s.SessionFollowers, 0);
  applyLabelEvent(s, *follow("Cy"));
  EXPECT_FALSE(applyLabelCycle(s, liveStream("s3").get()));  // the event's stream, polled
  // Still 1 and not 0: polling the id that the event announced did not start the session over.
  EXPECT_EQ(s.SessionFollowers, 1);
}

TEST(LabelState, KeepsBoundedLists) {
  LabelState s;
  applyLabelEvent(s, *online("s1"));
  // F0 to F29 arrive, and the newest 20 remain, F29 down to F10. This is the stored list; the
  // label shows only its first five names.
  for (int i = 0; i < 30; ++i) applyLabelEvent(s, *follow("F" + std::to_string(i)));
  ASSERT_EQ(s.RecentFollowers->size(), kKeptFollowers);
  EXPECT_EQ(s.RecentFollowers->front(), "F29");
  EXPECT_EQ(s.RecentFollowers->back(), "F10");

  // Past kMaxCheerers names, the smallest total gives way to a larger newcomer.
  for (size_t i = 0; i < kMaxCheerers; ++i) applyLabelEvent(s, *cheer("C" + std::to_string(i), 10 + i));
  applyLabelEvent(s, *cheer("Small", 1));
  // C0 has the smallest total of the full list, 10. Small's 1 lies below it and Big's 5000 above
  // it, so at the end C0 has made room for Big and Small is not in the list either.
  applyLabelEvent(s, *cheer("Big", 5000));
  ASSERT_EQ(s.Cheerers->size(), kMaxCheerers);
  bool hasSmallest = false, hasSmall = false;
  for (const auto& c : *s.Cheerers) {
    hasSmallest |= c->Name == "C0";
    hasSmall |= c->Name == "Small";
  }
  EXPECT_FALSE(hasSmallest);
  EXPECT_FALSE(hasSmall);
  EXPECT_EQ(builtinLabelTexts(s, "").at("top_cheerer_session.txt"), "Big (5000)");
}

TEST(LabelState, SeedsFollowersFromTheList) {
  TwitchFollowers f;
  // Data needs a list before followers can be pushed into it.
  f.Data.emplace();
  for (const char* name : {"New", "Older", "Oldest"}) {
    auto follower = std::make_shared<TwitchFollower>();
    follower->FromName = name;
    f.Data->push_back(follower);
  }
  LabelState s;
  EXPECT_TRUE(seedLabelFollowers(s, f));
  auto texts = builtinLabelTexts(s, "");
  EXPECT_EQ(texts.at("latest_follower.txt"), "New");
  EXPECT_EQ(texts.at("recent_followers.txt"), "New\nOlder\nOldest");
  // Seeding supplies names only. These people followed earlier, so they do not count for the
  // session.
  EXPECT_EQ(texts.at("session_followers.txt"), "0");
  // Only while no follower is known: the events' own order wins after that.
  applyLabelEvent(s, *follow("Ada"));
  EXPECT_FALSE(seedLabelFollowers(s, f));
  EXPECT_EQ(s.LatestFollower, "Ada");
}

TEST(LabelState, FormatsUptime) {
  // Negative seconds are held at zero. Minutes and seconds have two digits, while hours are
  // unpadded and do not roll over into days: 3723 is 3600 + 2 * 60 + 3, giving 1:02:03, and 360059
  // gives 100 hours and 59 seconds.
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0:00:00"}, {0, "0:00:00"}, {59, "0:00:59"}, {61, "0:01:01"},
      {3723, "1:02:03"}, {36000, "10:00:00"}, {360000 + 59, "100:00:59"}};
  for (auto [secs, want] : cases) EXPECT_EQ(formatUptime(secs), want) << secs;
}

TEST(LabelState, FileRoundTripsAndHostileFilesAreRefusedOrTamed) {
  LabelState s;
  applyLabelEvent(s, *online("s1"));
  // Some JSON encoders write these three characters as escapes, so the name shows whether it comes
  // back unchanged.
  applyLabelEvent(s, *follow("Ada <&>"));
  applyLabelEvent(s, *cheer("Bo", 70));
  Result<std::string> text = encodeLabelState(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->back(), '\n');
  Result<LabelState> back = decodeLabelState(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // The session is live, so the x must appear in uptime.txt on both sides; a lost live flag would
  // empty it in the decoded state.
  EXPECT_EQ(builtinLabelTexts(*back, "x"), builtinLabelTexts(s, "x"));
  EXPECT_EQ(back->StreamID, "s1");
  EXPECT_EQ(back->SessionStart, s.SessionStart);

  // Covers empty text, wrong top-level types, cut-off JSON, data after a complete value and fields
  // of the wrong type. The explicit length stops the string from being cut at its embedded NUL.
  // The last entry would be a valid empty object, but its two braces take it past the size limit.
  const std::vector<std::string> bads = {"", "   ", "not json", "[]", "42", "null", "{\"live\":", "{} {}",
                          "{\"session_bits\":\"many\"}", "{\"session_start\":\"yesterday\"}",
                          "{\"recent_followers\":{}}", std::string("{\"a\":\"\0\"}x", 11),
                          "{" + std::string(kMaxLabelStateSize, ' ') + "}"};
  for (const std::string& bad : bads) {
    EXPECT_FALSE(decodeLabelState(bad).ok()) << bad.substr(0, 40);
  }

  // Out-of-range values are brought back into range.
  std::string many = "[";
  // Builds a JSON array of 50 names, "0" to "49", which is more than the state keeps.
  for (int i = 0; i < 50; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]";
  // A value of the wrong type makes decoding fail, as above, but one of the right type and out of
  // range is corrected: the negative counters become 0.
  Result<LabelState> tamed = decodeLabelState(
      R"({"live":false,"empty_cycles":7,"session_bits":-100,"session_followers":-1,)"
      R"("cheerers":[null,{"name":"Neg","bits":-3},{"name":"Ok","bits":3}],"recent_followers":)" +
      many + "}");
  ASSERT_TRUE(tamed.ok()) << tamed.error().message;
  EXPECT_EQ(tamed->SessionBits, 0);
  EXPECT_EQ(tamed->SessionFollowers, 0);
  EXPECT_EQ(tamed->EmptyCycles, 0);
  EXPECT_EQ(tamed->RecentFollowers->size(), kKeptFollowers);
  // The null entry and the negative total do not get in the way of the one usable cheerer.
  EXPECT_EQ(builtinLabelTexts(*tamed, "").at("top_cheerer_session.txt"), "Ok (3)");
}

}  // namespace
}  // namespace of
