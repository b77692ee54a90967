/*
 * Tests how raw JSON becomes an event draft and how the feed numbers, keeps, deduplicates and
 * delivers such drafts. The single-threaded cases push drafts through publish() and read them back
 * through since(), so the sequence number is what ties a publish to a replay. The threaded cases
 * add listeners and check that the numbers heard form one unbroken run. A null result from
 * publish() stands for a dropped draft, which is why the results are asserted before they are
 * used.
 */
#include "model/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace of {
namespace {

// Goes through eventDraftFromJson rather than filling a draft by hand, so that user_id lands in
// the fields where the feed can match it. The id stays empty, so two follows of one user have
// nothing but the user in common.
EventDraft follow(std::string source, std::string userId) {
  auto d = eventDraftFromJson("channel.follow", "", std::move(source),
                              R"({"user_id":")" + userId + R"(","user_name":"U)" + userId + "\"}");
  EXPECT_TRUE(d.ok());
  return std::move(d).value();
}

// The default type is not a follow, so any number of these can be published without one being
// dropped as a duplicate.
EventDraft plain(std::string type = "channel.cheer") {
  return EventDraft{std::move(type), "", "eventsub", "{}", {}};
}

std::vector<uint64_t> seqs(const std::vector<EventFeed::EventPtr>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e->seq);
  return out;
}

// Both ends are included: range(249, 250) gives two numbers, and a start above the end gives an
// empty list.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

TEST(EventDraft, ReencodesAndFlattensTheObject) {
  auto d = eventDraftFromJson(
      "channel.channel_points_custom_reward_redemption.add", "m1", "eventsub",
      R"( {"user_name":"<Ada>","bits":100,"ratio":1.50,"big":18446744073709551615,)"
      R"("is_gift":false,"gifter":null,"reward":{"title":"Hydrate","cost":5},)"
      R"("message":{"emotes":[{"id":"e1"},{"id":"e2"}],"text":"hi"}} )");
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->type, "channel.channel_points_custom_reward_redemption.add");
  EXPECT_EQ(d->id, "m1");
  EXPECT_EQ(d->source, "eventsub");
  // Numbers keep their spelling: 1.50 does not become 1.5, and 18446744073709551615 (the largest
  // uint64) would lose digits if it went through a double. The blanks around the object are gone,
  // and the angle brackets are escaped here but plain in the fields.
  EXPECT_EQ(d->json,
            R"({"user_name":"\u003cAda\u003e","bits":100,"ratio":1.50,"big":18446744073709551615,)"
            R"("is_gift":false,"gifter":null,"reward":{"title":"Hydrate","cost":5},)"
            R"("message":{"emotes":[{"id":"e1"},{"id":"e2"}],"text":"hi"}})");
  // Nested names are joined with dots and list items by their index from 0. The null "gifter" has
  // no entry, and comparing the whole map makes an extra key fail the test as well.
  FieldMap want{{"user_name", "<Ada>"},      {"bits", "100"},
                {"ratio", "1.50"},           {"big", "18446744073709551615"},
                {"is_gift", "false"},        {"reward.title", "Hydrate"},
                {"reward.cost", "5"},        {"message.emotes.0.id", "e1"},
                {"message.emotes.1.id", "e2"}, {"message.text", "hi"}};
  EXPECT_EQ(d->fields, want);
}

TEST(EventDraft, InvalidUtf8BecomesReplacementCharacter) {
  auto d = eventDraftFromJson("t", "", "eventsub", "{\"user_name\":\"A\xff\"}");
  ASSERT_TRUE(d.ok());
  // EF BF BD is U+FFFD in UTF-8; the single bad byte FF turns into these three, in the JSON and in
  // the field alike.
  EXPECT_EQ(d->json, "{\"user_name\":\"A\xEF\xBF\xBD\"}");
  EXPECT_EQ(d->fields.at("user_name"), "A\xEF\xBF\xBD");
}

TEST(EventDraft, RefusesAnythingButOneObject) {
  // The last inputs start with a complete object and fail only for what follows it, whereas
  // trailing blanks are accepted, as the first test shows.
  for (std::string_view text : {"", "  ", "[1,2]", "\"x\"", "12", "null", "{\"a\":1", "{} {}",
                                "{\"a\":1} x", "{'a':1}"}) {
    EXPECT_FALSE(eventDraftFromJson("t", "", "eventsub", text).ok()) << text;
  }
}

TEST(EventFeed, NumbersEventsAndMakesIdsWhereNoneIsGiven) {
  EventFeed feed;
  EXPECT_EQ(feed.newest(), 0u);
  auto a = feed.publish(EventDraft{"test", "", "test", "{}", {{"user_name", "Ada"}}});
  auto b = feed.publish(EventDraft{"channel.cheer", "msg-7", "eventsub", "{}", {}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seq, 1u);
  EXPECT_EQ(b->seq, 2u);
  // A made id is the type, a dash and the sequence number. An event that brings its own id still
  // takes the next number.
  EXPECT_EQ(a->id, "test-1");
  EXPECT_EQ(b->id, "msg-7");
  EXPECT_EQ(a->field("user_name"), "Ada");
  EXPECT_EQ(a->field("missing"), "");
  EXPECT_FALSE(a->time.isZero());
  EXPECT_EQ(feed.newest(), 2u);
}

TEST(EventFeed, KeepsTheLastEventsForReplay) {
  EventFeed feed;
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(feed.publish(plain()));
  // 250 events with 200 kept leaves 51 to 250.
  const auto kept = range(51, 250);
  struct Case {
    uint64_t after;
    std::vector<uint64_t> want;
  };
  for (const Case& c : {
           // since(n) gives the kept events numbered above n. After 50 nothing is lost, as 51 is
           // the oldest kept; after 250 nothing is new. A number above the newest cannot come from
           // this feed's run, so it is treated like a fresh start instead of giving an empty list.
           Case{0, kept},
           Case{10, kept},               // older than the window: everything kept
           Case{50, kept},
           Case{100, range(101, 250)},
           Case{249, {250}},
           Case{250, {}},
           Case{251, kept},              // above the newest (an earlier process): everything
           Case{100000, kept},
       }) {
    EXPECT_EQ(seqs(feed.since(c.after)), c.want) << "after " << c.after;
  }
}

TEST(EventFeed, DropsAFollowAlreadyAnnouncedByEitherSource) {
  EventFeed feed;
  ASSERT_TRUE(feed.publish(follow("eventsub", "1")));
  EXPECT_FALSE(feed.publish(follow("poll", "1")));      // polling finds it later
  ASSERT_TRUE(feed.publish(follow("poll", "2")));
  EXPECT_FALSE(feed.publish(follow("eventsub", "2")));  // EventSub after the cycle
  EXPECT_FALSE(feed.publish(follow("eventsub", "2")));
  // Test alerts are neither deduplicated nor cause a drop.
  ASSERT_TRUE(feed.publish(follow("test", "3")));
  ASSERT_TRUE(feed.publish(follow("test", "3")));
  ASSERT_TRUE(feed.publish(follow("poll", "3")));
  // Other types with the same user are not follows.
  auto sub = eventDraftFromJson("channel.subscribe", "", "eventsub", R"({"user_id":"1"})");
  ASSERT_TRUE(feed.publish(std::move(sub).value()));
  // A follow without a user id cannot be matched.
  ASSERT_TRUE(feed.publish(EventDraft{"channel.follow", "", "poll", "{}", {}}));
  ASSERT_TRUE(feed.publish(EventDraft{"channel.follow", "", "poll", "{}", {}}));
  // The eight are the follows of 1 and 2, two test alerts and one polled follow for 3, the
  // subscription, and two follows without a user.
  EXPECT_EQ(feed.newest(), 8u);  // dropped events take no number

  // Once the first follow (seq 1) has left the window, its user is announced again; the
  // second (seq 2) is still kept.
  while (feed.newest() < EventFeed::kKeep + 1) ASSERT_TRUE(feed.publish(plain()));
  // The newest number is now kKeep + 1, so the window starts at 2. This drop has to be checked
  // first: it takes no number, while the accepted publish after it pushes number 2 out.
  EXPECT_FALSE(feed.publish(follow("poll", "2")));
  ASSERT_TRUE(feed.publish(follow("poll", "1")));
}

TEST(EventFeed, ConcurrentPublishersSeeOneOrder) {
  EventFeed feed;
  std::vector<uint64_t> heard;
  std::mutex heardMutex;
  auto sub = feed.subscribe(
      0,
      [&](const EventFeed::EventPtr& e) {
        std::lock_guard lock(heardMutex);
        heard.push_back(e->seq);
      },
      nullptr);
  constexpr int kThreads = 8, kEach = 300;
  // Sized before the threads start, so each thread appends to its own element and needs no lock.
  std::vector<std::vector<uint64_t>> own(kThreads);
  {
    // The jthreads join at the end of this block, so every publish has returned before the results
    // are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) own[t].push_back(feed.publish(plain())->seq);
      });
  }
  // The listener must be called in number order, 1 to 2400, whichever thread published; sorting is
  // not done here on purpose, since the order is what is tested.
  EXPECT_EQ(heard, range(1, kThreads * kEach));
  for (const auto& mine : own) EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
  EXPECT_EQ(seqs(feed.since(0)), range(kThreads * kEach - EventFeed::kKeep + 1, kThreads * kEach));
}

TEST(EventFeed, ConcurrentSubscribeMissesAndRepeatsNothing) {
  EventFeed feed;
  std::atomic<bool> done{false};
  std::jthread publisher([&] {
    while (!done.load()) (void)feed.publish(plain());
  });
  while (feed.newest() < 50) std::this_thread::yield();

  for (int round = 0; round < 20; ++round) {
    std::vector<uint64_t> got;
    std::mutex gotMutex;
    std::vector<EventFeed::EventPtr> replay;
    // Read before subscribing, so events published in between have to turn up in the replay.
    const uint64_t after = feed.newest();
    auto sub = feed.subscribe(
        after,
        [&](const EventFeed::EventPtr& e) {
          std::lock_guard lock(gotMutex);
          got.push_back(e->seq);
        },
        &replay);
    // Waiting for 20 more events gives the live listener something to hear after the replay.
    const uint64_t target = feed.newest() + 20;
    while (feed.newest() < target) std::this_thread::yield();
    // Ends the live calls before the two lists are joined, replay first.
    sub.reset();
    std::vector<uint64_t> all = seqs(replay);
    {
      std::lock_guard lock(gotMutex);
      all.insert(all.end(), got.begin(), got.end());
    }
    ASSERT_FALSE(all.empty());
    // No gap and no repeat from the replay into the live calls.
    EXPECT_EQ(all, range(all.front(), all.back())) << "round " << round;
  }
  // The publisher loop watches this flag and not the jthread's stop token, so the join at the end
  // of the test would wait forever without it.
  done = true;
}

TEST(EventFeed, AListenerStopsWithItsSubscription) {
  EventFeed feed;
  int calls = 0;
  auto sub = feed.subscribe(0, [&](const EventFeed::EventPtr&) { ++calls; }, nullptr);
  (void)feed.publish(plain());
  sub.reset();
  (void)feed.publish(plain());
  EXPECT_EQ(calls, 1);

  // A listener may end its own subscription while it is being called.
  std::unique_ptr<EventFeed::Subscription> self;
  int selfCalls = 0, otherCalls = 0;
  // The listener captures self by reference because the pointer is assigned only after subscribe()
  // returns; the reset then happens in the middle of a delivery.
  self = feed.subscribe(0, [&](const EventFeed::EventPtr&) {
    ++selfCalls;
    self.reset();
  }, nullptr);
  // Subscribed second, to show that the first listener's leaving does not make the feed skip the
  // next one: it hears both events, the first listener just one.
  auto other = feed.subscribe(0, [&](const EventFeed::EventPtr&) { ++otherCalls; }, nullptr);
  (void)feed.publish(plain());
  (void)feed.publish(plain());
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(otherCalls, 2);
}

}  // namespace
}  // namespace of
