/*
 * Runs the EventSub task on a thread of its own against a mock of Twitch and checks what it leaves
 * behind: log records, subscription requests, feed entries, written files and requested cycles. A
 * test prepares the mock, the settings or the user, calls start(), waits for a log record, then
 * acts on the mock and waits again. Because the task runs beside the test, results are polled with
 * eventually(), and a later message or record serves as the sign that earlier ones were handled.
 * The signed-in user is a global reference shared with the task, so the fixture sets it before the
 * thread starts and clears it after the join.
 */
#include "daemon/eventsub_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/json_writer.h"
#include "daemon/apply_events.h"
#include "daemon/publish.h"
#include "model/records.h"
#include "support/eventually.h"
#include "support/helix_env.h"
#include "support/log_capture.h"
#include "support/mock_eventsub.h"
#include "support/temp_dir.h"
#include "web/data_endpoint.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::MockEventSub;

using test::eventually;

// A file that does not exist yet reads as empty, so a test can poll for a text before the first
// write has happened.
std::string fileText(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  return test::readFile(path);
}

// Builds a list whose Total matches its length and whose names derive from the ids: {"1", "2"}
// gives Name1, Name2 and a Total of 2.
std::shared_ptr<const TwitchFollowers> followersOf(std::vector<std::string> ids) {
  auto f = std::make_shared<TwitchFollowers>();
  f->Data.emplace();
  for (const auto& id : ids) {
    auto g = std::make_shared<TwitchFollower>();
    g->FromID = id;
    g->FromName = "Name" + id;
    f->Data->push_back(g);
  }
  f->Total = static_cast<int64_t>(ids.size());
  return f;
}

// The daemon's EventSub task against the mock, in a directory of its own, with its own feed
// and publisher (writing the real files), a counted apply and counted cycle requests. Periods
// are short so that every wait is brief.
class EventSubTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.TwitchEventSubURL = es.url();
    env.publish(s);
    u = test::makeUser("1234", test::lastingToken("tok"));
    user.store(u);
  }
  // The thread is joined before the user is cleared, so the task never sees the user vanish. The
  // join must also come before the members are destroyed: the task refers to them, and a
  // std::thread destroyed while joinable ends the program.
  void TearDown() override {
    stopTask();
    user.store(nullptr);
  }

  // The tweak runs after the short default periods are set and before the task gets its options,
  // so it can override each of them.
  void start(const std::function<void(EventSubTaskOptions&)>& tweak = {}) {
    EventSubTaskOptions o;
    o.poll = 10ms;
    o.keepaliveGrace = 150ms;
    o.backoffBase = 20ms;
    o.backoffCap = 200ms;
    o.welcomeTimeout = 5s;
    o.helix = [this] { return env.ctx(); };
    o.feed = &feed;
    // Counts first, then applies for real through the fixture's publisher, so `applied` shows how
    // many events got past the check for repeats.
    o.apply = [this](User& target, const Event& e) {
      ++applied;
      return applyEvent(target, e, pub);
    };
    o.requestCycle = [this] { ++cycles; };
    o.stop = stop.get_token();
    if (tweak) tweak(o);
    task = std::make_unique<EventSubTask>(o);
    thread = std::thread([this] { task->run(); });
  }
  // May be called twice: a test that stops the task itself leaves the thread unjoinable, and the
  // call from TearDown then does nothing.
  void stopTask() {
    if (!thread.joinable()) return;
    stop.request_stop();
    thread.join();
  }

  size_t connectedRecords() const { return logs.withMessage("EventSub: connected").size(); }
  // The count runs over the whole test, so connected(2) waits for the second connection since the
  // start, not for two more.
  bool connected(size_t times = 1) {
    return eventually([&] { return connectedRecords() >= times; });
  }
  size_t posts() const { return env.mock.requestsTo("/helix/eventsub/subscriptions").size(); }
  // Events of `type` the feed holds.
  size_t inFeed(const std::string& type) const {
    size_t n = 0;
    for (const auto& e : feed.since(0)) n += e->type == type;
    return n;
  }

  test::LogCapture logs;
  test::TempDir dir;
  // Makes the temporary directory the current one, which is why the tests name files like
  // followers/total.txt without a path. It is declared after `dir` and before `pub`, so the
  // directory is in place before the publisher exists.
  test::WorkingDir here{dir.path()};
  Publisher pub{[] {
    // The publisher gets no feed, so what a test finds in `feed` was put there by the task.
    PublishOptions o;
    o.feed = nullptr;
    o.write = writeRecordFiles;
    return o;
  }()};
  test::HelixEnv env;
  MockEventSub es{env.mock};
  std::shared_ptr<User> u;
  EventFeed feed;
  std::atomic<int> applied{0};
  std::atomic<int> cycles{0};
  std::stop_source stop;
  std::unique_ptr<EventSubTask> task;
  std::thread thread;
};

TEST_F(EventSubTaskTest, SubscribesEveryTypeAfterTheWelcome) {
  start();
  ASSERT_TRUE(connected());
  auto record = logs.withMessage("EventSub: connected").at(0);
  EXPECT_EQ(test::fieldOf(record, "session"), "mock-session-1");
  EXPECT_EQ(test::fieldOf(record, "subscriptions"), "9");

  auto log = env.mock.requestsTo("/helix/eventsub/subscriptions");
  ASSERT_EQ(log.size(), eventSubTypes().size());
  // The requests must come in the order of eventSubTypes(), each naming the session id from the
  // welcome.
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, "POST");
    EXPECT_EQ(log[i].header("Client-Id"), "client-id");
    EXPECT_EQ(log[i].header("Authorization"), "Bearer tok");
    EXPECT_EQ(log[i].header("Content-Type"), "application/json");
    EXPECT_EQ(log[i].body, subscriptionBody(eventSubTypes()[i], "1234", "mock-session-1"));
  }
  EXPECT_EQ(es.subscriptions().size(), 9u);
  EventSubStatus st = task->status();
  EXPECT_TRUE(st.connected);
  EXPECT_FALSE(st.connectedSince.isZero());
  EXPECT_EQ(st.subscriptions.size(), 9u);
  EXPECT_EQ(st.reconnects, 0u);
  // The client has sent no frame over the socket; the subscriptions went by HTTP.
  EXPECT_EQ(es.connections().at(0).clientFrames, 0u);
  EXPECT_EQ(cycles, 0);
}

TEST_F(EventSubTaskTest, AFollowReachesTheFilesAndDataWithoutACycleAndARepeatIsAppliedOnce) {
  // Stored before the start so that the follow has a list to join: two followers become three.
  pub.store(*u, followersOf({"1", "2"}));
  ASSERT_TRUE(eventually([] { return fileText("followers/total.txt") == "2"; }));
  start();
  ASSERT_TRUE(connected());
  ASSERT_EQ(es.notify("channel.follow", test::followEventJson("77"), "follow-1"), "follow-1");
  ASSERT_TRUE(eventually([] { return fileText("followers/last_follower.txt") == "Name77"; }));
  EXPECT_TRUE(eventually([] { return fileText("followers/total.txt") == "3"; }));
  EXPECT_TRUE(eventually([] {
    return fileText("followers/complete_list.json").find("\"from_id\":\"77\"") != std::string::npos;
  }));
  auto data = encodeJson(getWebUser(*u));
  ASSERT_TRUE(data.ok());
  EXPECT_NE(data->find("\"from_id\":\"77\""), std::string::npos);

  // Twitch delivers at least once: the same message again is dropped before the feed.
  ASSERT_FALSE(es.notify("channel.cheer", R"({"bits":100,"user_name":"Ada"})", "cheer-1").empty());
  ASSERT_FALSE(es.notify("channel.cheer", R"({"bits":100,"user_name":"Ada"})", "cheer-1").empty());
  ASSERT_FALSE(es.notify("channel.cheer", R"({"bits":5,"user_name":"Bo"})", "cheer-2").empty());
  // cheer-2 was sent after the repeat, so once both cheers are in the feed the repeat has been
  // handled too. Three events were applied: the follow, cheer-1 and cheer-2.
  ASSERT_TRUE(eventually([&] { return inFeed("channel.cheer") == 2; }));
  EXPECT_EQ(applied, 3);
  EXPECT_EQ(u->TwitchFollowers.load()->Total, 3);
  EXPECT_EQ(cycles, 0);
}

TEST_F(EventSubTaskTest, OnlyTheLatestMessageIdsAreRemembered) {
  start([](EventSubTaskOptions& o) { o.rememberedIds = 2; });
  ASSERT_TRUE(connected());
  // With room for two ids, "c1" is forgotten once "c2" and "c3" came; "c3" is still known.
  for (std::string id : {"c1", "c2", "c3", "c1", "c3"}) {
    ASSERT_EQ(es.notify("channel.cheer", R"({"bits":1})", id), id);
  }
  // A last message marks the end: everything before it has been handled once it is in.
  ASSERT_EQ(es.notify("channel.cheer", R"({"bits":1})", "last"), "last");
  ASSERT_TRUE(eventually([&] {
    auto kept = feed.since(0);
    return !kept.empty() && kept.back()->id == "last";
  }));
  // c1, c2, c3, the second c1 and "last" make five. The second c1 pushes out c2, not c3, so the
  // second c3 is still recognised and dropped.
  EXPECT_EQ(inFeed("channel.cheer"), 5u);
  EXPECT_EQ(applied, 5);
}

TEST_F(EventSubTaskTest, MissingKeepalivesMeanADeadConnection) {
  es.setKeepaliveSeconds(1);
  start();
  ASSERT_TRUE(connected());
  // Switched off only after the first connection stands, so the silence begins on a session that
  // was fully subscribed.
  es.setKeepalives(false);
  ASSERT_TRUE(connected(2));
  EXPECT_TRUE(logs.has("EventSub: no message within the keepalive time"));
  // Nine types on each of two sessions.
  EXPECT_EQ(posts(), 18u);  // subscribed again on the new session
  EXPECT_TRUE(eventually([&] { return !es.connections().at(0).open; }));
  EXPECT_EQ(cycles, 1);  // the catch-up
  EXPECT_EQ(task->status().reconnects, 1u);
}

TEST_F(EventSubTaskTest, ReconnectHandOverLosesAndRepeatsNothing) {
  pub.store(*u, followersOf({"1"}));
  start();
  ASSERT_TRUE(connected());
  // Holding back the welcome keeps the handover half done, with both connections open, so that
  // delivery on the old one can be tested.
  es.holdWelcomes(true);
  std::string url = es.reconnect();
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(eventually([&] { return es.connections().size() == 2; }));
  EXPECT_EQ(es.connections()[1].target, url.substr(url.find("/ws")));
  // Before the new welcome, the old connection still delivers.
  ASSERT_TRUE(es.notifyOn(1, "channel.follow", test::followEventJson("10"), "before"));
  ASSERT_TRUE(eventually([&] { return inFeed("channel.follow") == 1; }));
  es.holdWelcomes(false);
  ASSERT_TRUE(eventually([&] { return logs.has("EventSub: reconnected"); }));
  ASSERT_TRUE(eventually([&] { return !es.connections()[0].open; }));
  EXPECT_EQ(es.connections()[0].closedWith, 0);  // closed by the client, not by the grace time
  // After it, the new one; a redelivery of the first event changes nothing.
  ASSERT_EQ(es.notify("channel.follow", test::followEventJson("11"), "after"), "after");
  // The same message id as on the old connection, so the remembered ids have to outlive the
  // handover.
  ASSERT_TRUE(es.notifyOn(2, "channel.follow", test::followEventJson("10"), "before"));
  ASSERT_TRUE(eventually([&] { return inFeed("channel.follow") == 2; }));
  // The stored follower plus 10 and 11; counting the redelivery would give 4.
  ASSERT_TRUE(eventually([&] { return u->TwitchFollowers.load()->Total == 3; }));
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(posts(), 9u);  // no subscription asked for again
  EXPECT_EQ(cycles, 0);
  EXPECT_EQ(task->status().reconnects, 1u);
  // A handover has its own record, "EventSub: reconnected", so the count of ordinary connections
  // stays at one.
  EXPECT_EQ(connectedRecords(), 1u);
}

TEST_F(EventSubTaskTest, AMissingScopeSkipsOnlyThatType) {
  es.addToken("tok", "1234",
              {"moderator:read:followers", "channel:read:subscriptions"});  // no bits:read
  start();
  ASSERT_TRUE(connected());
  EXPECT_EQ(test::fieldOf(logs.withMessage("EventSub: connected").at(0), "subscriptions"), "8");
  auto warned = logs.withMessage("EventSub: missing scope, not subscribed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(test::fieldOf(warned[0], "type"), "channel.cheer");
  EXPECT_EQ(test::fieldOf(warned[0], "scope"), "bits:read");
  // An event of another type still arrives, so the refused one did not cost the connection.
  EXPECT_FALSE(es.notify("channel.raid", R"({"from_broadcaster_user_name":"Raider","viewers":12})").empty());
  EXPECT_TRUE(eventually([&] { return inFeed("channel.raid") == 1; }));
  EXPECT_EQ(task->status().subscriptions.size(), 8u);
}

TEST_F(EventSubTaskTest, ADropMeansReconnectResubscribeAndOneCatchUpCycle) {
  start();
  ASSERT_TRUE(connected());
  es.dropAll();
  ASSERT_TRUE(connected(2));
  EXPECT_TRUE(logs.has("EventSub: connection lost"));
  EXPECT_EQ(posts(), 18u);
  EXPECT_EQ(cycles, 1);
  // A close frame: its code and meaning are logged.
  es.closeAll(4000, "oops");
  ASSERT_TRUE(connected(3));
  auto closed = logs.withMessage("EventSub: connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(test::fieldOf(closed[0], "code"), "4000");
  EXPECT_EQ(test::fieldOf(closed[0], "meaning"), "internal server error");
  EXPECT_EQ(cycles, 2);
  EXPECT_EQ(task->status().reconnects, 2u);
}

TEST_F(EventSubTaskTest, UnreachableTwitchIsRetriedWithGrowingPausesAndNoCycle) {
  // The mock is destroyed at the end of the block, which leaves a port number with no mock behind
  // it.
  uint16_t port = 0;
  {
    test::MockTwitch gone;
    port = gone.port();
  }
  Settings s;
  s.TwitchEventSubURL = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  env.publish(s);
  start([](EventSubTaskOptions& o) {
    o.backoffBase = 10ms;
    o.backoffCap = 80ms;
  });
  ASSERT_TRUE(eventually([&] { return logs.withMessage("EventSub: unable to connect").size() >= 6; }));
  // Stopped before the records are read, so that no further attempt is logged meanwhile.
  stopTask();
  auto tries = logs.withMessage("EventSub: unable to connect");
  // One record per attempt, each naming its pause: doubling, with at most a quarter more,
  // up to the cap.
  std::vector<double> waits;
  for (const auto& r : tries) waits.push_back(std::stod(test::fieldOf(r, "retry_in")));
  // With a base of 10 ms and a cap of 80 ms the pauses are 10, 20, 40, 80, 80, 80 ms before the
  // extra. The first is thus 10 to 12.5 ms. The extra comes on top of the cap, so the sixth may
  // reach 100 ms.
  EXPECT_GE(waits[0], 0.010);
  EXPECT_LE(waits[0], 0.0125 + 1e-9);
  EXPECT_GE(waits[1], 0.020);
  EXPECT_GE(waits[3], 0.080);
  EXPECT_LE(waits[5], 0.100 + 1e-9);
  EXPECT_EQ(cycles, 0);
  EXPECT_FALSE(task->status().connected);
}

TEST_F(EventSubTaskTest, AFailedSubscriptionClosesTheConnectionToRetry) {
  es.setSubscribeOverride(test::jsonReply(R"({"error":"Internal Server Error","status":500})", 500));
  start();
  // A second connection is the proof of the retry, since no "connected" record appears while
  // subscribing fails.
  ASSERT_TRUE(eventually([&] { return es.connections().size() >= 2; }));
  auto failed = logs.withMessage("EventSub: unable to subscribe");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(test::fieldOf(failed[0], "type"), "channel.follow");
  EXPECT_EQ(connectedRecords(), 0u);
  EXPECT_TRUE(eventually([&] { return !es.connections()[0].open; }));
  EXPECT_EQ(cycles, 0);  // nothing was subscribed, so nothing was missed
}

TEST_F(EventSubTaskTest, ASignInOfAnotherUserSwitchesTheConnection) {
  start();
  ASSERT_TRUE(connected());
  // Replacing the global user is all the task gets to notice; the token text stays the same, so
  // the change of id must trigger the switch.
  user.store(test::makeUser("5678", test::lastingToken("tok")));
  ASSERT_TRUE(connected(2));
  EXPECT_TRUE(eventually([&] { return !es.connections()[0].open; }));
  auto log = env.mock.requestsTo("/helix/eventsub/subscriptions");
  ASSERT_EQ(log.size(), 18u);
  // Entries 0 to 8 belong to the first session, so entry 9 is the first request for the new user.
  EXPECT_EQ(log[9].body, subscriptionBody(eventSubTypes()[0], "5678", "mock-session-2"));
  EXPECT_EQ(cycles, 0);
}

TEST_F(EventSubTaskTest, OffInTheSettingsMeansNoConnectionUntilTurnedOn) {
  Settings s;
  s.TwitchEventSubURL = es.url();
  s.EventSub = false;
  env.publish(s);
  start();
  ASSERT_TRUE(eventually([&] { return logs.has("EventSub: off in the settings"); }));
  EXPECT_TRUE(es.connections().empty());
  s.EventSub = true;
  env.publish(s);
  ASSERT_TRUE(connected());
  // The task went on polling while switched off, yet the record must appear once, not once per
  // poll.
  EXPECT_EQ(logs.withMessage("EventSub: off in the settings").size(), 1u);
}

TEST_F(EventSubTaskTest, WithoutAUsableTokenItWaitsForANewOne) {
  auto dead = std::make_shared<OAuthToken>();
  dead->AccessToken = "old";
  dead->Expiry.seconds = 1000;  // expired, and no refresh token
  u->Token.store(dead);
  // With an hour between retries, a connection within the test's wait can only come from noticing
  // the new token.
  start([](EventSubTaskOptions& o) { o.tokenRetry = 1h; });
  ASSERT_TRUE(eventually([&] { return logs.has("EventSub: waiting for a usable token"); }));
  EXPECT_TRUE(es.connections().empty());
  // The token watcher (or a sign-in) brings one: connected at once.
  u->Token.store(test::lastingToken("tok"));
  ASSERT_TRUE(connected());
  EXPECT_EQ(logs.withMessage("EventSub: waiting for a usable token").size(), 1u);
}

TEST_F(EventSubTaskTest, GarbageFromTheSocketIsLoggedAndSkipped) {
  start();
  ASSERT_TRUE(connected());
  // Four kinds of bad input: JSON cut short, a binary frame, an unknown message type and 5000
  // nested brackets. The valid cheer sent last on the same connection shows, once it is in the
  // feed, that all four were dealt with.
  ASSERT_TRUE(es.sendText(1, "{\"metadata\":"));
  ASSERT_TRUE(es.sendBinary(1, std::string("\xff\x00\x01", 3)));
  ASSERT_TRUE(es.sendText(1, R"({"metadata":{"message_id":"x","message_type":"party"},"payload":{}})"));
  ASSERT_TRUE(es.sendText(1, std::string(5000, '[')));
  ASSERT_FALSE(es.notify("channel.cheer", R"({"bits":1})").empty());
  ASSERT_TRUE(eventually([&] { return inFeed("channel.cheer") == 1; }));
  EXPECT_EQ(logs.withMessage("EventSub: skipped a message").size(), 4u);
  EXPECT_EQ(connectedRecords(), 1u);
  EXPECT_EQ(es.openConnections(), 1u);
}

}  // namespace
}  // namespace of
