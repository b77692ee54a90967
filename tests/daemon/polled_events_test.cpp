/*
 * Compares two successive snapshots of a Twitch record and checks which event drafts come out of
 * the difference. Small builders make the lists and one fixed broadcaster; each test passes a
 * before, an after and, for lists, a cap, then inspects the returned drafts. A null before means
 * that nothing has been seen yet and gives no event for followers, subscriptions and streams
 * alike. Nothing here needs a clock, a network or a publisher.
 */
#include "daemon/polled_events.h"

#include <gtest/gtest.h>

namespace of {
namespace {

std::shared_ptr<const TwitchFollower> follower(const std::string& id, int64_t at) {
  auto f = std::make_shared<TwitchFollower>();
  f->FromID = id;
  f->FromName = "N" + id;
  f->FollowedAt.seconds = 1'615'401'000 + at;  // 2021-03-10T18:30:00Z + at
  return f;
}

// "c3" is follower c at second 3; lists are written newest first, as Helix answers.
TwitchFollowers list(std::initializer_list<std::pair<const char*, int64_t>> entries) {
  TwitchFollowers f;
  // Data is optional, so it is filled even for an empty list; the push_back loop and size() below
  // dereference it.
  f.Data.emplace();
  for (const auto& [id, at] : entries) f.Data->push_back(follower(id, at));
  f.Total = static_cast<int64_t>(f.Data->size());
  return f;
}

const User& broadcaster() {
  // Built on first use and never deleted, so the reference stays valid until the process ends.
  static const User* u = [] {
    auto* b = new User;
    b->ID = "1234";
    b->Name = "streamer";
    b->DisplayName = "Streamer";
    return b;
  }();
  return *u;
}

// Keeps the order of the drafts, so comparing with a wanted list checks the order as well as the
// members.
std::vector<std::string> userIds(const std::vector<EventDraft>& drafts) {
  std::vector<std::string> out;
  for (const auto& d : drafts) out.push_back(d.fields.at("user_id"));
  return out;
}

TEST(PolledEvents, NewFollowersFromAPairOfLists) {
  const TwitchFollowers empty = list({});
  // A follower counts as new when the before list lacks the id and the follow is no older than the
  // latest time in that list. The latest time is not always the front one: with e at 1 before c at
  // 3, d at 2 is newer than the front but older than c, so it is not announced.
  struct Case {
    const char* name;
    std::optional<TwitchFollowers> before;
    TwitchFollowers after;
    std::vector<std::string> want;
  } cases[] = {
      {"first list since start", std::nullopt, list({{"b", 2}, {"a", 1}}), {}},
      {"no follower before", empty, list({{"a", 1}}), {}},
      {"nothing new", list({{"b", 2}, {"a", 1}}), list({{"b", 2}, {"a", 1}}), {}},
      {"two new, oldest first", list({{"b", 2}, {"a", 1}}), list({{"d", 4}, {"c", 3}, {"b", 2}, {"a", 1}}), {"c", "d"}},
      // Both lists cut by max_followers: older followers beyond the old cut are not new.
      {"cut lists", list({{"c", 3}, {"b", 2}}), list({{"e", 5}, {"d", 4}, {"c", 3}}), {"d", "e"}},
      {"newest of before unfollowed", list({{"c", 3}, {"b", 2}}), list({{"d", 4}, {"b", 2}}), {"d"}},
      {"older one missing from the old cut", list({{"c", 3}}), list({{"c", 3}, {"b", 2}}), {}},
      {"same second, not listed before", list({{"c", 3}}), list({{"x", 3}, {"c", 3}}), {"x"}},
      // A list changed by an event is not strictly newest first.
      {"event-made front", list({{"e", 1}, {"c", 3}}), list({{"d", 2}, {"c", 3}}), {}},
  };
  for (const Case& c : cases) {
    auto drafts = polledFollowEvents(broadcaster(), c.before ? &*c.before : nullptr, c.after, 50);
    EXPECT_EQ(userIds(drafts), c.want) << c.name;
  }
}

TEST(PolledEvents, AtMostTheNewestFiftyFollowers) {
  // One known follower is needed, because an empty before list gives no drafts at all.
  TwitchFollowers before = list({{"old", 0}});
  TwitchFollowers after = list({});
  // Ids equal seconds, 60 down to 1. A cap of 50 keeps 11 to 60, and the drafts run oldest first,
  // so "11" is in front.
  for (int i = 60; i >= 1; --i) after.Data->push_back(follower(std::to_string(i), i));
  auto drafts = polledFollowEvents(broadcaster(), &before, after, 50);
  ASSERT_EQ(drafts.size(), 50u);
  EXPECT_EQ(drafts.front().fields.at("user_id"), "11");
  EXPECT_EQ(drafts.back().fields.at("user_id"), "60");
}

TEST(PolledEvents, FollowEventHasTheFieldsOfEventSub) {
  TwitchFollowers before = list({{"a", 0}});
  TwitchFollowers after = list({{"b", 7}, {"a", 0}});
  // The list holds pointers to const records, so the entry is copied, changed and put back.
  auto mutableName = std::make_shared<TwitchFollower>(*after.Data->front());
  mutableName->FromName = "<Ada>";
  after.Data->front() = mutableName;
  auto drafts = polledFollowEvents(broadcaster(), &before, after, 50);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].type, "channel.follow");
  EXPECT_EQ(drafts[0].source, "poll");
  EXPECT_EQ(drafts[0].json,
            R"({"user_id":"b","user_login":"","user_name":"\u003cAda\u003e",)"
            R"("broadcaster_user_id":"1234","broadcaster_user_login":"streamer",)"
            R"("broadcaster_user_name":"Streamer","followed_at":"2021-03-10T18:30:07Z"})");
  // The JSON text escapes the angle brackets, while the field map keeps the name as it was.
  EXPECT_EQ(drafts[0].fields.at("user_name"), "<Ada>");
  EXPECT_EQ(drafts[0].fields.at("followed_at"), "2021-03-10T18:30:07Z");
  EXPECT_EQ(drafts[0].fields.size(), 7u);
}

TEST(PolledEvents, NewSubscriptions) {
  auto sub = [](std::string id, std::string tier, bool gift) {
    auto s = std::make_shared<TwitchSubscription>();
    s->UserID = id;
    s->UserLogin = "l" + id;
    s->UserName = "N" + id;
    s->Tier = std::move(tier);
    s->IsGift = gift;
    return std::shared_ptr<const TwitchSubscription>(s);
  };
  TwitchSubscriptions before, after;
  before.Data.emplace({sub("a", "1000", false)});
  // The new ones stand on both sides of the known a, so they must be found by id and not by
  // position; the drafts keep the list order, b then c.
  after.Data.emplace({sub("b", "2000", true), sub("a", "1000", false), sub("c", "1000", false)});
  EXPECT_TRUE(polledSubscriptionEvents(broadcaster(), nullptr, after, 50).empty());
  auto drafts = polledSubscriptionEvents(broadcaster(), &before, after, 50);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].type, "channel.subscribe");
  EXPECT_EQ(drafts[0].json,
            R"({"user_id":"b","user_login":"lb","user_name":"Nb","broadcaster_user_id":"1234",)"
            R"("broadcaster_user_login":"streamer","broadcaster_user_name":"Streamer",)"
            R"("tier":"2000","is_gift":true})");
  EXPECT_EQ(drafts[1].fields.at("user_id"), "c");
  EXPECT_EQ(polledSubscriptionEvents(broadcaster(), &before, after, 1).size(), 1u);
}

TEST(PolledEvents, StreamWithANewId) {
  TwitchStream a, b;
  a.ID = "s1";
  b.ID = "s2";
  b.StartedAt.seconds = 1'615'401'007;
  EXPECT_FALSE(polledStreamEvent(broadcaster(), nullptr, b));
  // The same id on both sides is the same broadcast, so only the pair s1 and s2 below gives an
  // event.
  EXPECT_FALSE(polledStreamEvent(broadcaster(), &b, b));
  auto d = polledStreamEvent(broadcaster(), &a, b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "stream.online");
  EXPECT_EQ(d->json,
            R"({"id":"s2","broadcaster_user_id":"1234","broadcaster_user_login":"streamer",)"
            R"("broadcaster_user_name":"Streamer","type":"live","started_at":"2021-03-10T18:30:07Z"})");
}

}  // namespace
}  // namespace of
