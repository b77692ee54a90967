/*
 * Runs whole polling cycles against a mock Helix server and checks what reaches the files, the
 * log, the cycle listeners and the event feed. A test scripts the routes, stores a user in the
 * global slot and calls handleSaves(), whose results can be read as soon as it returns. The user's
 * records outlast a cycle, so a second call in the same test builds on what the first one left.
 * The last test runs cycles while other threads read the same slots.
 */
#include "daemon/refresh_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "daemon/publish.h"
#include "model/events.h"
#include "model/records.h"
#include "model/globals.h"
#include "support/helix_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace of {
namespace {

namespace fs = std::filesystem;
using test::HelixEnv;
using test::LogCapture;
using test::jsonReply;
using test::MockReply;
using test::readFile;

// A directory that does not exist counts as 0 files, and subdirectories are not counted.
size_t filesIn(const std::string& dir) {
  if (!fs::is_directory(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// A mock that answers every request of a cycle with a record (a live stream included).
void scriptFullCycle(test::MockTwitch& mock) {
  mock.setRoute("/helix/users", jsonReply(R"({"data":[{"id":"1234","login":"streamer","display_name":"Streamer","view_count":5}]})"));
  mock.setRoute("/helix/channels", jsonReply(R"({"data":[{"broadcaster_id":"1234","title":"Fun & <games>","delay":0}]})"));
  // Pages of 20 make 50 follows come in three requests: 20, 20 and 10.
  mock.setPaged("/helix/users/follows", test::followRecords(50), 20, "\"total\":50,");
  std::vector<std::string> subs;
  for (int i = 0; i < 70; ++i) subs.push_back(R"({"user_id":"s)" + std::to_string(i) + R"(","gift":"1000"})");
  mock.setPaged("/helix/subscriptions", subs, 20, "\"total\":70,\"points\":80,");
  mock.setRoute("/helix/streams", jsonReply(R"({"data":[{"id":"st","title":"Live","started_at":"2021-03-10T18:30:07Z","tag_ids":[],"viewer_count":3}],"pagination":{}})"));
}

class RefreshCycle : public ::testing::Test {
 protected:
  // The order of the members matters: the directory must exist before cwd takes its path, and it
  // is destroyed after both cwd and env.
  test::TempDir dir;
  test::WorkingDir cwd{dir.path()};
  HelixEnv env;
};

TEST_F(RefreshCycle, WithoutAUserNothingHappens) {
  LogCapture logs;
  // No user is stored in this test, so the cycle must end before its first request, log line or
  // file.
  handleSaves();
  EXPECT_TRUE(env.mock.requests().empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(RefreshCycle, FirstCycleWritesTheWholeTree) {
  scriptFullCycle(env.mock);
  Settings s;
  // With pages of 20, two requests bring 40 and a third passes the limit of 50, so the fourth page
  // of the 70 is never asked for.
  s.MaxSubs = 50;
  env.publish(s);
  user.store(test::makeUser());
  LogCapture logs;
  handleSaves();

  EXPECT_EQ(filesIn("user"), 9u);
  EXPECT_EQ(filesIn("channel"), 8u);
  EXPECT_EQ(filesIn("followers"), 3u);
  EXPECT_EQ(filesIn("subscriptions"), 2u);
  EXPECT_EQ(filesIn("stream"), 11u);
  EXPECT_EQ(readFile("user/login.txt"), "streamer");
  EXPECT_EQ(readFile("channel/title.txt"), "Fun & <games>");
  EXPECT_EQ(readFile("followers/total.txt"), "50");
  EXPECT_EQ(readFile("followers/last_follower.txt"), "name0");
  // The total comes from the server's reply and not from the number of entries fetched, so the
  // limit of 50 leaves it at 70.
  EXPECT_EQ(readFile("subscriptions/total.txt"), "70");

  // The requests in their order, and the maxima: followers unlimited, subs 50 (3 pages).
  std::vector<std::string> order;
  // Requests in a row to one path are merged, so the pages of a list show up once; a return to an
  // earlier path would still appear.
  for (const auto& r : env.mock.requests())
    if (order.empty() || order.back() != r.path()) order.push_back(r.path());
  EXPECT_EQ(order, (std::vector<std::string>{"/helix/users", "/helix/channels",
                                             "/helix/users/follows", "/helix/subscriptions",
                                             "/helix/streams"}));
  EXPECT_EQ(env.mock.requestsTo("/helix/users/follows").size(), 3u);
  EXPECT_EQ(env.mock.requestsTo("/helix/subscriptions").size(), 3u);
  auto f = logs.withMessage("Fetch max follower: -1");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].level, log::Level::Info);
  EXPECT_TRUE(logs.has("Fetch max subs: 50"));
}

TEST_F(RefreshCycle, MaximaOfZeroOrLessMeanNoLimit) {
  struct Case {
    int64_t configured;
    int64_t passed;
  } cases[] = {{0, -1}, {-5, -1}, {1, 1}, {50, 50}};
  // Zero and negative settings all become -1, the value for no limit; positive ones pass
  // unchanged.
  for (const Case& c : cases) EXPECT_EQ(effectiveMax(c.configured), c.passed) << c.configured;

  Settings s;
  s.MaxFollowers = -3;
  s.MaxSubs = 30;
  env.publish(s);
  LogCapture logs;
  user.store(test::makeUser());
  // No routes are scripted in this test; only the limits that the cycle logs matter.
  handleSaves();
  EXPECT_TRUE(logs.has("Fetch max follower: -1"));
  EXPECT_TRUE(logs.has("Fetch max subs: 30"));
}

TEST_F(RefreshCycle, KeptRecordsAreWrittenAgain) {
  scriptFullCycle(env.mock);
  user.store(test::makeUser());
  handleSaves();
  // Offline now, and the users request fails: both directories are written from the
  // records of the first cycle.
  env.mock.setRoute("/helix/streams", jsonReply(R"({"data":[],"pagination":{}})"));
  env.mock.setRoute("/helix/users", jsonReply(R"({"error":"Unauthorized","status":401})", 401));
  // Both files are left over from the first cycle, so they are deleted here; otherwise the checks
  // below would pass even if the second cycle wrote nothing.
  fs::remove("stream/title.txt");
  fs::remove("user/login.txt");
  LogCapture logs;
  handleSaves();
  EXPECT_TRUE(logs.has("No streams"));
  EXPECT_TRUE(logs.has("Unable to parse twitch user data"));
  EXPECT_EQ(readFile("stream/title.txt"), "Live");
  EXPECT_EQ(readFile("user/login.txt"), "streamer");
}

TEST_F(RefreshCycle, NoFollowersEverMeansNoFollowersFiles) {
  scriptFullCycle(env.mock);
  env.mock.setRoute("/helix/users/follows", jsonReply(R"({"total":0,"data":[],"pagination":{}})"));
  user.store(test::makeUser());
  handleSaves();
  // Not even the directory appears. This holds for a total of 0 with an empty list; an empty list
  // with a total of 42 is written in a later test.
  EXPECT_FALSE(fs::exists("followers"));
  EXPECT_EQ(filesIn("user"), 9u);
}

TEST_F(RefreshCycle, GoneFollowersEndpointIsReplacedForLaterCycles) {
  scriptFullCycle(env.mock);
  env.mock.setRoute("/helix/users/follows",
                    jsonReply(R"({"error":"Gone","status":410,"message":"removed"})", 410));
  env.mock.setPaged(
      "/helix/channels/followers",
      {R"({"user_id":"7","user_login":"newest","user_name":"Newest","followed_at":"2023-09-01T10:00:00Z"})",
       R"({"user_id":"8","user_login":"older","user_name":"Older","followed_at":"2023-08-01T10:00:00Z"})"},
      20, "\"total\":2,");
  user.store(test::makeUser());
  handleSaves();
  // One call was enough: after the 410 reply the same cycle goes on to the other endpoint, so no
  // followers update is lost.
  EXPECT_EQ(readFile("followers/last_follower.txt"), "Newest");
  EXPECT_EQ(readFile("followers/total.txt"), "2");
  // The records of the new endpoint are stored in the old shape: user_id and user_name become
  // from_id and from_name, and to_id and to_name, which the reply lacks, are filled in from the
  // broadcaster.
  EXPECT_EQ(readFile("followers/complete_list.json"),
            R"({"total":2,"data":[{"from_id":"7","from_name":"Newest","to_id":"1234","to_name":"Streamer","followed_at":"2023-09-01T10:00:00Z"},{"from_id":"8","from_name":"Older","to_id":"1234","to_name":"Streamer","followed_at":"2023-08-01T10:00:00Z"}],"pagination":null})"
            "\n");

  // The next cycle asks the current endpoint only. Without the moderator scope it gives
  // the total and no list: the total is written, the last follower stays.
  env.mock.clearLog();
  env.mock.setRoute("/helix/channels/followers",
                    jsonReply(R"({"total":42,"data":[],"pagination":{}})"));
  // The request log was cleared before this call, so the counts below belong to the second cycle
  // alone.
  handleSaves();
  EXPECT_TRUE(env.mock.requestsTo("/helix/users/follows").empty());
  EXPECT_EQ(env.mock.requestsTo("/helix/channels/followers").size(), 1u);
  EXPECT_EQ(readFile("followers/total.txt"), "42");
  EXPECT_EQ(readFile("followers/last_follower.txt"), "Newest");
  // Unlike last_follower.txt, the complete list follows the latest reply and becomes empty.
  EXPECT_EQ(readFile("followers/complete_list.json"), "{\"total\":42,\"data\":[],\"pagination\":null}\n");
}

TEST_F(RefreshCycle, ReportsEveryRequestAndAnnouncesWhatPollingFinds) {
  scriptFullCycle(env.mock);
  std::vector<CycleReport> reports;
  const size_t listener = publisher().addCycleListener([&](const CycleReport& r) { reports.push_back(r); });
  user.store(test::makeUser());
  // The feed is global and may already hold events, so this test counts from its current position.
  const uint64_t before = eventFeed.newest();
  handleSaves();
  EXPECT_EQ(eventFeed.newest(), before);  // the first lists since start announce nothing

  auto follows = test::followRecords(50);
  follows.insert(follows.begin(), R"({"from_id":"new","from_name":"Ada","to_id":"1234","to_name":"Streamer","followed_at":"2021-03-10T18:31:00Z"})");
  // The second cycle differs in three ways: one new follower in front, no stream and a failing
  // users request. Only the follower may become an event.
  env.mock.setPaged("/helix/users/follows", follows, 20, "\"total\":51,");
  env.mock.setRoute("/helix/streams", jsonReply(R"({"data":[],"pagination":{}})"));
  env.mock.setRoute("/helix/users", jsonReply(R"({"error":"Unauthorized","status":401})", 401));
  handleSaves();
  // Done before the ASSERT checks, which leave the test on failure: the global publisher would go
  // on calling a lambda that refers to the destroyed vector.
  publisher().removeCycleListener(listener);

  ASSERT_EQ(reports.size(), 2u);
  using Requests = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(reports[0].requests, (Requests{{"users", "ok"}, {"channel", "ok"}, {"followers", "ok"},
                                           {"subscriptions", "ok"}, {"streams", "ok"}}));
  EXPECT_TRUE(reports[0].streamLive);
  // The flag reflects this cycle's reply, not the stream record that the user still holds from the
  // first cycle.
  EXPECT_FALSE(reports[1].streamLive);
  // The failing users request does not end the cycle; the other four are still made and reported.
  ASSERT_EQ(reports[1].requests.size(), 5u);
  EXPECT_NE(reports[1].requests[0].second, "ok");
  EXPECT_FALSE(reports[1].requests[0].second.empty());
  EXPECT_EQ(reports[1].requests[4], (std::pair<std::string, std::string>{"streams", "nothing collected"}));
  EXPECT_FALSE(reports[1].start.isZero());

  auto events = eventFeed.since(before);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->type, "channel.follow");
  EXPECT_EQ(events[0]->source, "poll");
  EXPECT_EQ(events[0]->field("user_name"), "Ada");
  EXPECT_EQ(readFile("followers/last_follower.txt"), "Ada");
}

// Readers walk the user's slots (as the data endpoint and a sign-in do) while cycles store
// new records, the token is replaced and the settings are reloaded. Run under TSan in CI.
TEST_F(RefreshCycle, ReadersBesideCyclesSeeWholeRecords) {
  scriptFullCycle(env.mock);
  auto u = test::makeUser();
  user.store(u);
  std::atomic<bool> done{false};
  std::atomic<size_t> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Each pass holds its own pointer to the user, and each slot is loaded once into a local,
        // so a store by the cycle can't free a record while it is being read.
        auto cur = user.load();
        if (!cur) continue;
        size_t n = 0;
        if (auto t = cur->TwitchUser.load()) n += t->Login.size();
        if (auto c = cur->TwitchChannel.load()) n += c->Title.size();
        if (auto f = cur->TwitchFollowers.load()) {
          for (const auto& r : *f->Data) n += r->FromName.size();
          // Encoding walks the whole record, so a record changed after it was stored would be
          // noticed here.
          n += encodeJson(*f).value().size();
        }
        if (auto s = cur->TwitchSubscriptions.load()) n += s->Data->size();
        if (auto s = cur->TwitchStream.load()) n += s->Title.size();
        if (auto t = cur->Token.load()) n += t->AccessToken.size();
        seen += n;
      }
    });
  }
  readers.emplace_back([&] {
    for (int i = 0; !done.load(); ++i) {
      // Replaces the token and the settings while cycles are using them; both the readers and the
      // cycles must cope with the switch.
      u->Token.store(test::lastingToken("tok" + std::to_string(i)));
      env.publish(Settings{});
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 5; ++i) handleSaves();
  done = true;
  // Each thread must be joined before the vector goes, since destroying a joinable std::thread
  // ends the process; the lambdas also refer to locals of this test.
  for (auto& t : readers) t.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_EQ(readFile("followers/total.txt"), "50");
}

}  // namespace
}  // namespace of
