/*
 * Checks how a single EventSub event changes the records a user holds, without a full fetch.
 * Helpers build events from JSON and starting lists; applyEvent then puts changed records in place
 * through a Publisher, and its result tells whether a fetch cycle is wanted. The fixture's
 * publisher writes no files, so those tests look at the held records. The last two tests cover
 * events that race with a fetched list, and the way through to the output files.
 */
#include "daemon/apply_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/json_writer.h"
#include "support/helix_env.h"
#include "support/temp_dir.h"

namespace of {
namespace {

using namespace std::chrono_literals;

// An event as the feed would hold it, from the JSON of an EventSub event object.
Event event(std::string type, std::string_view json, std::string source = "eventsub") {
  auto d = eventDraftFromJson(std::move(type), "m", std::move(source), json);
  EXPECT_TRUE(d.ok()) << json;
  Event e;
  e.seq = 1;
  e.type = d->type;
  e.source = d->source;
  e.json = d->json;
  // These are the values parsed from the same JSON. A test may change one of them without touching
  // json.
  e.fields = d->fields;
  e.time = TimePoint::now();
  return e;
}

// The name goes into the JSON as it is, so it must not hold a quote or a backslash. Without one,
// id "a" gives the name "Na".
Event follow(const std::string& id, const std::string& name = "") {
  return event("channel.follow",
               R"({"user_id":")" + id + R"(","user_login":"l","user_name":")" +
                   (name.empty() ? "N" + id : name) +
                   R"(","broadcaster_user_id":"1234","broadcaster_user_login":"streamer",)"
                   R"("broadcaster_user_name":"Streamer","followed_at":"2023-09-01T10:00:00.5Z"})");
}

Event subscribe(const std::string& id, const std::string& tier) {
  return event("channel.subscribe",
               R"({"user_id":")" + id + R"(","user_login":"l)" + id + R"(","user_name":"N)" + id +
                   R"(","broadcaster_user_id":"1234","broadcaster_user_login":"streamer",)"
                   R"("broadcaster_user_name":"Streamer","tier":")" + tier + R"(","is_gift":false})");
}

// total is given apart from the ids because a list may hold only part of the followers, such as
// two names out of 10.
std::shared_ptr<const TwitchFollowers> followersOf(std::vector<std::string> ids, int64_t total) {
  auto f = std::make_shared<TwitchFollowers>();
  // Data is an optional list. It is set even when there are no ids, since ids() reads it without a
  // check.
  f->Data.emplace();
  for (const auto& id : ids) {
    auto g = std::make_shared<TwitchFollower>();
    g->FromID = id;
    g->FromName = "N" + id;
    f->Data->push_back(g);
  }
  f->Total = total;
  return f;
}

std::vector<std::string> ids(const TwitchFollowers& f) {
  std::vector<std::string> out;
  for (const auto& g : *f.Data) out.push_back(g->FromID);
  return out;
}

class ApplyEvent : public ::testing::Test {
 protected:
  ApplyEvent() : pub(options()) {}
  // Static because it runs in the constructor's initializer list, before pub exists.
  static PublishOptions options() {
    PublishOptions o;
    o.feed = nullptr;
    o.coalescePeriod = 1h;
    // Does nothing, so a record handed over for writing reaches no file.
    o.write = [](const AnyRecord&) {};
    return o;
  }
  std::shared_ptr<User> u = test::makeUser();
  Publisher pub;
};

TEST_F(ApplyEvent, FollowPutsTheFollowerFirst) {
  EXPECT_TRUE(applyEvent(*u, follow("a"), pub));  // no list yet: a cycle is wanted
  // An event does not start a list by itself: with one follower it would pass for the complete
  // list.
  EXPECT_FALSE(u->TwitchFollowers.load());

  pub.store(*u, followersOf({"b", "c"}, 10));
  // The new follower is put in front and counted: "b", "c" with a total of 10 become "a", "b", "c"
  // with 11. The brackets in the name stay plain in the record and are escaped only in its JSON.
  EXPECT_FALSE(applyEvent(*u, follow("a", "<Ada>"), pub));
  auto held = u->TwitchFollowers.load();
  EXPECT_EQ(ids(*held), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(held->Total, 11);
  EXPECT_EQ(encodeJson(*held->Data->front()).value(),
            R"({"from_id":"a","from_name":"\u003cAda\u003e","to_id":"1234","to_name":"Streamer",)"
            R"("followed_at":"2023-09-01T10:00:00.5Z"})");

  // Already first: nothing changes, not even the record.
  EXPECT_FALSE(applyEvent(*u, follow("a"), pub));
  // Compares the pointers, not the contents: the record held before is still in place and was not
  // replaced by an equal copy.
  EXPECT_EQ(u->TwitchFollowers.load(), held);
  // Further down: moved to the front, counted once.
  EXPECT_FALSE(applyEvent(*u, follow("c"), pub));
  EXPECT_EQ(ids(*u->TwitchFollowers.load()), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(u->TwitchFollowers.load()->Total, 11);
}

TEST_F(ApplyEvent, SubscriptionCountsItsTierOnce) {
  EXPECT_TRUE(applyEvent(*u, subscribe("a", "1000"), pub));
  auto start = std::make_shared<TwitchSubscriptions>();
  start->Data.emplace();
  // The totals start at 3 and 4 although the list is empty, which shows that events add to the
  // held numbers and do not recount the list.
  start->Total = 3;
  start->Points = 4;
  pub.store(*u, std::shared_ptr<const TwitchSubscriptions>(start));
  // Tiers 1000, 2000 and 3000 add 1, 2 and 6 points, so 4 goes to 5, 7 and 13. A user already in
  // the list changes neither number, even with a higher tier.
  struct Case {
    const char* user;
    const char* tier;
    int64_t total, points;
  } cases[] = {
      {"a", "1000", 4, 5},  {"b", "2000", 5, 7}, {"c", "3000", 6, 13},
      {"a", "3000", 6, 13},  // already subscribed: unchanged
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(applyEvent(*u, subscribe(c.user, c.tier), pub));
    auto held = u->TwitchSubscriptions.load();
    EXPECT_EQ(held->Total, c.total) << c.user << c.tier;
    EXPECT_EQ(held->Points, c.points) << c.user << c.tier;
  }
  auto first = u->TwitchSubscriptions.load()->Data->front();
  // The names differ between event and record: broadcaster_user_id becomes broadcaster_id, and the
  // tier ends up under "gift". What the event does not carry is written as empty text.
  EXPECT_EQ(encodeJson(*first).value(),
            R"({"broadcaster_id":"1234","broadcaster_login":"streamer","broadcaster_name":"Streamer",)"
            R"("gifter_id":"","gifter_login":"","gifter_name":"","is_gift":false,"gift":"3000",)"
            R"("plan_name":"","user_id":"c","user_login":"lc","user_name":"Nc"})");
}

// The event's language and category go to BroadcasterLanguage, GameID and GameName. Delay and
// BroadcasterName are not in the event and must be carried over from the held record.
TEST_F(ApplyEvent, ChannelUpdateKeepsTheOtherFields) {
  auto ch = std::make_shared<TwitchChannel>();
  ch->BroadcasterID = "1234";
  ch->BroadcasterName = "Streamer";
  ch->Title = "old";
  ch->Delay = 3;
  pub.store(*u, std::shared_ptr<const TwitchChannel>(ch));
  EXPECT_FALSE(applyEvent(*u, event("channel.update",
                                    R"({"broadcaster_user_id":"1234","title":"New & <fun>",)"
                                    R"("language":"de","category_id":"509658","category_name":"Just Chatting",)"
                                    R"("content_classification_labels":[]})"),
                          pub));
  auto held = u->TwitchChannel.load();
  EXPECT_EQ(held->Title, "New & <fun>");
  EXPECT_EQ(held->BroadcasterLanguage, "de");
  EXPECT_EQ(held->GameID, "509658");
  EXPECT_EQ(held->GameName, "Just Chatting");
  EXPECT_EQ(held->Delay, 3);
  EXPECT_EQ(held->BroadcasterName, "Streamer");
}

TEST_F(ApplyEvent, OtherEventsChangeNoRecord) {
  pub.store(*u, followersOf({"b"}, 1));
  auto held = u->TwitchFollowers.load();
  // Going online asks for a cycle but touches no record itself. The same event for broadcaster 77
  // asks for nothing.
  EXPECT_TRUE(applyEvent(*u, event("stream.online", R"({"id":"9","broadcaster_user_id":"1234","type":"live"})"), pub));
  EXPECT_FALSE(applyEvent(*u, event("stream.online", R"({"id":"9","broadcaster_user_id":"77"})"), pub));
  for (const char* type : {"channel.cheer", "channel.raid", "channel.subscription.gift",
                           "channel.subscription.message", "stream.offline"})
    EXPECT_FALSE(applyEvent(*u, event(type, R"({"user_id":"x","bits":100})"), pub)) << type;
  // Another broadcaster's follow, a test alert and a follow without a user.
  Event other = follow("x");
  // Only the parsed field changes while json still names 1234, so this also shows that the
  // broadcaster is checked through fields.
  other.fields["broadcaster_user_id"] = "77";
  EXPECT_FALSE(applyEvent(*u, other, pub));
  EXPECT_FALSE(applyEvent(*u, event("channel.follow", R"({"user_id":"y"})", "test"), pub));
  EXPECT_FALSE(applyEvent(*u, event("channel.follow", R"({"user_name":"nobody"})"), pub));
  // The same pointer as before all these events, so none of them stored a new list.
  EXPECT_EQ(u->TwitchFollowers.load(), held);
}

// A fetched list can be older than events applied while it was on its way. storeFetched must keep
// the follows made since the mark, and must not count again those the list already has.
TEST_F(ApplyEvent, ConcurrentFollowsSurviveTheStoreOfAnOlderList) {
  pub.store(*u, followersOf({"old"}, 100));
  // Has to be taken before the first follow is applied: the mark separates what the fetched list
  // can be expected to know from what must be kept.
  const uint64_t mark = pub.fetchMark();  // the cycle's fetch begins
  constexpr int kFollows = 200;
  std::atomic<int> applied{0};
  std::jthread eventsub([&] {
    for (int i = 0; i < kFollows; ++i) {
      EXPECT_FALSE(applyEvent(*u, follow("f" + std::to_string(i)), pub));
      // Set after the follow is applied, so the main thread, which waits for 66 of the 200, knows
      // that many are in the list before it stores the fetched one. The rest may come before or
      // after that store.
      applied = i + 1;
    }
  });
  while (applied < kFollows / 3) std::this_thread::yield();
  // The list the cycle fetched knew only the first follow and one who came after the others.
  pub.storeFetched(*u, followersOf({"late", "f0", "old"}, 102), mark);
  // Every follow must be applied before the list is read.
  eventsub.join();
  auto held = u->TwitchFollowers.load();
  auto list = ids(*held);
  for (int i = 0; i < kFollows; ++i)
    EXPECT_EQ(std::count(list.begin(), list.end(), "f" + std::to_string(i)), 1) << i;
  // The 200 follows, plus "late" and "old".
  EXPECT_EQ(list.size(), kFollows + 2u) << ::testing::PrintToString(list);
  // "f0" is already part of the fetched 102, so only the other 199 are added, which gives 301.
  EXPECT_EQ(held->Total, 102 + kFollows - 1);
}

// Through the process-wide publisher and the output writers.
TEST(ApplyEventFiles, FollowReachesTheFollowerFiles) {
  test::TempDir dir;
  // Declared after dir and so destroyed before it. The files below are read by relative paths.
  test::WorkingDir cwd{dir.path()};
  auto u = test::makeUser();
  publisher().store(*u, followersOf({"b"}, 1));
  EXPECT_FALSE(applyEvent(*u, follow("a", "Ada")));
  // Records may still be waiting to be written, so this must come before the files are read.
  publisher().flush();
  EXPECT_EQ(test::readFile("followers/last_follower.txt"), "Ada");
  EXPECT_EQ(test::readFile("followers/total.txt"), "2");
  // The first 40 characters are enough to show the new total and that "a" leads the list.
  EXPECT_EQ(test::readFile("followers/complete_list.json").substr(0, 40),
            R"({"total":2,"data":[{"from_id":"a","from_)");
}

}  // namespace
}  // namespace of
