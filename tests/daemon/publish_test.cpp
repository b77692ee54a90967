/*
 * Checks how a publisher puts records into a user's slots, writes them out, tells listeners and
 * feeds events. Most tests swap the file writer for a log in memory and choose the coalescing
 * period to suit: an hour keeps timed writes out of the way, while a few milliseconds let them
 * happen. The usual path is a store or update, then a flush, then a comparison of the log with the
 * slot. The fetch path takes a mark first and hands it to storeFetched with the result, so that
 * changes made in between can be applied again. The last test goes through the process-wide
 * publisher and real files.
 */
#include "daemon/publish.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/polled_events.h"
#include "daemon/stop_signals.h"
#include "support/helix_env.h"
#include "support/temp_dir.h"

namespace of {
namespace {

using namespace std::chrono_literals;

// Records what the publisher writes.
struct WriteLog {
  // Guards writes, because the write callback can run on another thread than the test's while the
  // test reads the log.
  std::mutex m;
  std::condition_variable changed;
  std::vector<AnyRecord> writes;

  PublishOptions options(Duration period, EventFeed* feed = nullptr) {
    PublishOptions o;
    o.coalescePeriod = period;
    o.feed = feed;
    // The callback keeps a pointer to this log, so the log must outlive the publisher. The tests
    // declare the log first, which makes it the last to be destroyed.
    o.write = [this](const AnyRecord& r) {
      std::lock_guard lock(m);
      writes.push_back(r);
      changed.notify_all();
    };
    return o;
  }
  // Picks the writes of one record type out of the mixed log, in the order they were made, and
  // returns a copy that later writes can't change.
  template <class T>
  std::vector<std::shared_ptr<const T>> of() {
    std::lock_guard lock(m);
    std::vector<std::shared_ptr<const T>> out;
    for (const auto& w : writes)
      if (auto p = std::get_if<std::shared_ptr<const T>>(&w)) out.push_back(*p);
    return out;
  }
  // Waits (generously) until the last write is `record`.
  template <class T>
  bool waitForLast(const std::shared_ptr<const T>& record) {
    std::unique_lock lock(m);
    // The condition is tested under the lock before any waiting, so a write that has already
    // happened is not missed. It compares pointers, not contents, and looks at the last write of
    // any type: a later write of another type would keep it waiting until the time runs out.
    return changed.wait_for(lock, 30s, [&] {
      if (writes.empty()) return false;
      auto p = std::get_if<std::shared_ptr<const T>>(&writes.back());
      return p && *p == record;
    });
  }
};

std::shared_ptr<const TwitchFollower> follower(const std::string& id, int64_t at) {
  auto f = std::make_shared<TwitchFollower>();
  f->FromID = id;
  f->FromName = "name" + id;
  f->ToID = "1234";
  f->FollowedAt.seconds = 1'600'000'000 + at;
  return f;
}

// A list newest first.
std::shared_ptr<const TwitchFollowers> followers(
    std::vector<std::shared_ptr<const TwitchFollower>> list, int64_t total = -1) {
  auto f = std::make_shared<TwitchFollowers>();
  // A negative total means the length of the list; a test passes its own total when the server's
  // count should differ from the entries it sent.
  f->Total = total < 0 ? static_cast<int64_t>(list.size()) : total;
  f->Data = std::move(list);
  return f;
}

// The change a follow makes: the follower first, the total one up, unless already listed.
RecordChange<TwitchFollowers> addFollower(std::shared_ptr<const TwitchFollower> f) {
  // Returning null tells the publisher that nothing changes. The function works only from the
  // record it is given, so it can be applied again to a fetched list: a follower already in that
  // list is then not counted twice.
  return [f](const std::shared_ptr<const TwitchFollowers>& cur)
             -> std::shared_ptr<const TwitchFollowers> {
    if (!cur) return nullptr;
    for (const auto& g : cur->Data.value_or(std::vector<std::shared_ptr<const TwitchFollower>>{}))
      if (g->FromID == f->FromID) return nullptr;
    // The current record is shared and const, so the change goes into a copy and holders of the
    // old pointer see no difference.
    auto next = std::make_shared<TwitchFollowers>(*cur);
    next->Data->insert(next->Data->begin(), f);
    next->Total += 1;
    return next;
  };
}

std::vector<std::string> ids(const TwitchFollowers& f) {
  std::vector<std::string> out;
  for (const auto& g : *f.Data) out.push_back(g->FromID);
  return out;
}

std::unique_ptr<User> makeUser(std::string id = "1234") {
  auto u = std::make_unique<User>();
  u->ID = std::move(id);
  u->Name = "streamer";
  u->DisplayName = "Streamer";
  return u;
}

TEST(Publish, BurstOfChangesWritesTheDirectoryOnceThenTheLastState) {
  WriteLog log;
  // A period no test run reaches: only the first write and the flush may write.
  Publisher pub(log.options(1h));
  auto uPtr = makeUser();
  User& u = *uPtr;
  pub.store(u, followers({follower("a", 0)}));
  // The 200 ids are distinct, so each update adds one follower to the first: 1 + 200 gives the
  // total of 201 checked after the flush.
  for (int i = 0; i < 200; ++i) pub.update<TwitchFollowers>(u, addFollower(follower(std::to_string(i), i + 1)));
  // Other directories are written at once.
  pub.store(u, std::make_shared<const TwitchChannel>());
  pub.store(u, std::make_shared<const TwitchChannel>());
  EXPECT_EQ(log.of<TwitchFollowers>().size(), 1u);
  EXPECT_EQ(log.of<TwitchChannel>().size(), 2u);

  pub.flush();
  auto written = log.of<TwitchFollowers>();
  ASSERT_EQ(written.size(), 2u);
  // Pointer equality: the flush must write the very record the slot holds now, not one from the
  // middle of the burst.
  EXPECT_EQ(written.back(), u.TwitchFollowers.load());
  EXPECT_EQ(written.back()->Total, 201);
  pub.flush();  // nothing pending any more
  EXPECT_EQ(log.of<TwitchFollowers>().size(), 2u);
}

TEST(Publish, PendingWriteComesByItselfWithTheLastState) {
  WriteLog log;
  Publisher pub(log.options(20ms));
  auto uPtr = makeUser();
  User& u = *uPtr;
  pub.store(u, followers({follower("a", 0)}));
  for (int i = 0; i < 50; ++i) pub.update<TwitchFollowers>(u, addFollower(follower(std::to_string(i), i + 1)));
  // No flush is called, so only the timed write can bring the last state. The slot no longer
  // changes here, so the pointer read for the comparison is final.
  ASSERT_TRUE(log.waitForLast(u.TwitchFollowers.load()));
}

TEST(Publish, TheCycleWritesAtOnceAndEarlierPendingStateIsNotWrittenAfterIt) {
  WriteLog log;
  Publisher pub(log.options(1h));
  auto uPtr = makeUser();
  User& u = *uPtr;
  pub.store(u, followers({follower("a", 0)}));
  pub.update<TwitchFollowers>(u, addFollower(follower("b", 1)));  // pending
  auto fetched = followers({follower("c", 2), follower("b", 1), follower("a", 0)});
  // The mark is taken after the change that added b, so there is nothing to apply again and the
  // fetched record is stored as it is; the log can be compared with the same pointer. This store
  // also replaces the pending write, which is why the later flush adds no fourth entry.
  pub.storeFetched(u, fetched, pub.fetchMark());
  pub.writeHeld<TwitchFollowers>(u);
  pub.flush();
  auto written = log.of<TwitchFollowers>();
  ASSERT_EQ(written.size(), 3u);  // the first store, the cycle's store, the cycle's rewrite
  EXPECT_EQ(written[1], fetched);
  EXPECT_EQ(written[2], fetched);

  // An empty slot writes nothing.
  auto otherPtr = makeUser();
  User& other = *otherPtr;
  pub.writeHeld<TwitchStream>(other);
  EXPECT_TRUE(log.of<TwitchStream>().empty());
}

TEST(Publish, ChangesSinceTheFetchBeganSurviveTheStoreOfTheFetchedList) {
  WriteLog log;
  Publisher pub(log.options(1h));
  auto uPtr = makeUser();
  User& u = *uPtr;
  pub.store(u, followers({follower("a", 0)}));
  pub.update<TwitchFollowers>(u, addFollower(follower("early", 1)));
  // Splits the changes: "early" lies before the mark and is dropped if the fetched list lacks it,
  // while b and c lie after it and are applied to that list again.
  const uint64_t mark = pub.fetchMark();
  pub.update<TwitchFollowers>(u, addFollower(follower("b", 2)));
  pub.update<TwitchFollowers>(u, addFollower(follower("c", 3)));
  // Another broadcaster's change is never carried over.
  auto someoneElsePtr = makeUser();
  User& someoneElse = *someoneElsePtr;
  someoneElse.ID = "999";
  pub.store(someoneElse, followers({follower("x", 0)}));
  pub.update<TwitchFollowers>(someoneElse, addFollower(follower("y", 4)));

  // The fetch saw "b" already, not "c"; the change before the mark is Helix's to say.
  pub.storeFetched(u, followers({follower("b", 2), follower("a", 0)}, 7), mark);
  auto held = u.TwitchFollowers.load();
  EXPECT_EQ(ids(*held), (std::vector<std::string>{"c", "b", "a"}));
  // The fetched total is 7. Applying b again changes nothing, as it is listed; applying c puts it
  // in front and makes the total 8.
  EXPECT_EQ(held->Total, 8);
}

TEST(Publish, ConcurrentChangesAndFetchedStoresLoseNothing) {
  WriteLog log;
  Publisher pub(log.options(1ms));
  auto uPtr = makeUser();
  User& u = *uPtr;
  pub.store(u, followers({follower("a", 0)}));
  constexpr int kFollows = 300;
  for (int round = 0; round < 5; ++round) {
    // Taken before the thread starts, so each follow of this round counts as later than the fetch
    // and must survive the store.
    const uint64_t mark = pub.fetchMark();
    std::atomic<int> applied{0};
    std::jthread events([&] {
      for (int i = 0; i < kFollows; ++i) {
        pub.update<TwitchFollowers>(u, addFollower(follower(std::to_string(round) + "-" + std::to_string(i), i)));
        applied = i + 1;
      }
    });
    while (applied < kFollows / 2) std::this_thread::yield();
    // By now at least 150 of the 300 follows are in and the rest may still be coming, so the store
    // runs among the updates. The fetched list holds only a, so follows of earlier rounds drop
    // out, and the round number in the ids keeps the rounds apart.
    pub.storeFetched(u, followers({follower("a", 0)}), mark);  // fetched before any of them
    // The checks need the final slot, so the thread must have made its last update first.
    events.join();
    auto held = u.TwitchFollowers.load();
    for (int i = 0; i < kFollows; ++i) {
      const std::string id = std::to_string(round) + "-" + std::to_string(i);
      auto list = ids(*held);
      ASSERT_NE(std::find(list.begin(), list.end(), id), list.end()) << id;
    }
  }
  // The last state reaches the files.
  pub.flush();
  ASSERT_TRUE(log.waitForLast(u.TwitchFollowers.load()));
}

TEST(Publish, ConcurrentUpdatesOfOneSlotAreNeverLost) {
  WriteLog log;
  Publisher pub(log.options(1ms));
  auto uPtr = makeUser();
  User& u = *uPtr;
  // The slot needs a record before the threads start, because bump dereferences the current one.
  pub.store(u, std::make_shared<const TwitchSubscriptions>());
  auto bump = [](const std::shared_ptr<const TwitchSubscriptions>& cur) {
    auto next = std::make_shared<TwitchSubscriptions>(*cur);
    next->Points += 1;
    return std::shared_ptr<const TwitchSubscriptions>(next);
  };
  {
    // Leaving this block destroys the vector and joins the threads, so the sum below is read after
    // the last update: 4 × 500 through the publisher and 500 directly make 2500.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pub.update<TwitchSubscriptions>(u, bump);
      });
    // Plain SharedRef stores from elsewhere (a sign-in) are not lost either: the slot's own
    // update retries over them.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        u.TwitchSubscriptions.update([&](const auto& cur) { return bump(cur); });
    });
  }
  EXPECT_EQ(u.TwitchSubscriptions.load()->Points, 2500);
}

TEST(Publish, ListenersHearStoresChangesAndCycles) {
  WriteLog log;
  Publisher pub(log.options(1h));
  auto uPtr = makeUser();
  User& u = *uPtr;
  std::vector<RecordKind> heard;
  std::vector<bool> live;
  // The returned number is the handle for removing the listener; after removal, the store and
  // report at the end must not be heard.
  const size_t r = pub.addRecordListener([&](const User& who, RecordKind k) {
    EXPECT_EQ(&who, &u);
    heard.push_back(k);
  });
  const size_t c = pub.addCycleListener([&](const CycleReport& rep) { live.push_back(rep.streamLive); });
  pub.store(u, std::make_shared<const TwitchUser>());
  pub.storeFetched(u, followers({follower("a", 0)}), pub.fetchMark());
  pub.update<TwitchFollowers>(u, addFollower(follower("b", 1)));
  pub.update<TwitchFollowers>(u, addFollower(follower("b", 1)));  // no change: not told
  CycleReport report;
  report.streamLive = true;
  pub.reportCycle(report);
  pub.removeRecordListener(r);
  pub.removeCycleListener(c);
  pub.store(u, std::make_shared<const TwitchUser>());
  pub.reportCycle(report);
  EXPECT_EQ(heard, (std::vector<RecordKind>{RecordKind::User, RecordKind::Followers,
                                            RecordKind::Followers}));
  EXPECT_EQ(live, std::vector<bool>{true});
}

TEST(Publish, TheCyclesFindingsGoToTheFeed) {
  WriteLog log;
  EventFeed feed;
  Publisher pub(log.options(1h, &feed));
  auto uPtr = makeUser();
  User& u = *uPtr;
  // The first list since start announces nobody.
  pub.storeFetched(u, followers({follower("b", 1), follower("a", 0)}), pub.fetchMark());
  EXPECT_EQ(feed.newest(), 0u);
  // The list before had b at second 1 as its latest, so c and d are new, and a having left causes
  // no event.
  pub.storeFetched(u, followers({follower("d", 3), follower("c", 2), follower("b", 1)}),
                   pub.fetchMark());
  auto events = feed.since(0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->field("user_id"), "c");
  EXPECT_EQ(events[1]->field("user_id"), "d");
  EXPECT_EQ(events[0]->source, "poll");

  auto stream = [](std::string id) {
    auto s = std::make_shared<TwitchStream>();
    s->ID = std::move(id);
    return std::shared_ptr<const TwitchStream>(s);
  };
  // The first stream seen has nothing to be compared with, and the second has the same id, so the
  // feed stays at 2.
  pub.storeFetched(u, stream("s1"), pub.fetchMark());
  pub.storeFetched(u, stream("s1"), pub.fetchMark());
  EXPECT_EQ(feed.newest(), 2u);
  pub.storeFetched(u, stream("s2"), pub.fetchMark());
  ASSERT_EQ(feed.newest(), 3u);
  EXPECT_EQ(feed.since(2)[0]->type, "stream.online");
  EXPECT_EQ(feed.since(2)[0]->field("id"), "s2");

  // Started while offline: the first stream after a look that found none is news.
  auto laterPtr = makeUser();
  User& later = *laterPtr;
  // Records that a look was made and found no stream. Without it, s3 would be a first sighting and
  // stay silent, as s1 did above.
  pub.fetchedNothing<TwitchStream>(later);
  pub.storeFetched(later, stream("s3"), pub.fetchMark());
  ASSERT_EQ(feed.newest(), 4u);
  EXPECT_EQ(feed.since(3)[0]->field("id"), "s3");
  // Once a stream is held, a look that finds nothing changes nothing.
  pub.fetchedNothing<TwitchStream>(later);
  pub.storeFetched(later, stream("s3"), pub.fetchMark());
  EXPECT_EQ(feed.newest(), 4u);
}

TEST(PublishStop, TheStopWritesWhatIsPending) {
  test::TempDir dir;
  // The files are read by relative paths, so the temporary directory must be current before the
  // first store writes.
  test::WorkingDir cwd{dir.path()};
  auto uPtr = makeUser();
  User& u = *uPtr;
  publisher().store(u, followers({follower("a", 0)}));
  publisher().update<TwitchFollowers>(u, addFollower(follower("b", 1)));  // within the period
  SaveGate gate;
  StopOptions options;
  options.gate = &gate;
  // The first store already wrote a with a total of 1. Finding nameb and 2 afterwards shows that
  // the stop wrote the pending update.
  EXPECT_TRUE(stopDaemon(options, nullptr));
  EXPECT_EQ(test::readFile("followers/last_follower.txt"), "nameb");
  EXPECT_EQ(test::readFile("followers/total.txt"), "2");
}

}  // namespace
}  // namespace of
