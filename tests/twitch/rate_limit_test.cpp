#include "twitch/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "model/records.h"
#include "support/helix_env.h"
#include "support/log_capture.h"
#include "twitch/helix.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::HelixEnv;
using test::jsonReply;
using test::LogCapture;
using test::MockReply;
using test::TestClock;

const std::string kStream = R"({"data":[{"id":"s1"}],"pagination":{}})";

MockReply tooMany(test::MockHeaders headers) {
  MockReply r = jsonReply(R"({"error":"Too Many Requests","status":429})", 429);
  r.headers = std::move(headers);
  return r;
}

std::string resetIn(int64_t seconds) { return std::to_string(TestClock::kStart + seconds); }

TEST(HelixRateLimit, HundredThousandFollowersComeCompleteThroughTheLimit) {
  struct Case {
    int64_t pageSize;
    size_t requests;
    size_t waits;  // one after every 800 requests
  } cases[] = {{0, 5000, 6}, {100, 1000, 1}};
  const auto records = test::followRecords(100'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pageSize);
    HelixEnv env;
    Settings s;
    s.HelixPageSize = c.pageSize;
    env.publish(s);
    env.limitRate(800);
    env.mock.setPaged("/helix/users/follows", records, 20, "\"total\":100000,");
    LogCapture logs;
    auto u = test::makeUser();
    HelixResult<TwitchFollowers> r = fetchFollows(env.ctx(), *u, -1);
    ASSERT_TRUE(r.ok()) << outcomeText(r);
    ASSERT_EQ(r.record->Data->size(), 100'000u);
    EXPECT_EQ(r.record->Total, 100'000);
    EXPECT_EQ(r.record->Data->back()->FromName, "name99999");
    EXPECT_EQ(env.mock.requestsTo("/helix/users/follows").size(), c.requests);
    // Every wait is for the reset the last answer named, so Twitch never had to refuse.
    EXPECT_EQ(env.mock.rateLimited(), 0u);
    EXPECT_EQ(env.clock.sleeps(), std::vector<Duration>(c.waits, 60s));
    auto waits = logs.withMessage("Helix rate limit reached");
    ASSERT_EQ(waits.size(), c.waits);
    EXPECT_EQ(waits[0].level, log::Level::Warning);
    EXPECT_EQ(test::fieldOf(waits[0], "wait"), "1m0s");
    EXPECT_NE(test::fieldOf(waits[0], "url").find("/helix/users/follows?to_id=1234"),
              std::string::npos);
  }
}

TEST(HelixRateLimit, TooManyRequestsWaitsForItsResetThenSendsTheSamePage) {
  struct Case {
    const char* name;
    test::MockHeaders headers;
    const char* wait;
  } cases[] = {
      {"reset named", {{"Ratelimit-Remaining", "0"}, {"Ratelimit-Reset", resetIn(30)}}, "30s"},
      {"no headers", {}, "1m0s"},
      {"unreadable reset", {{"Ratelimit-Reset", "soon"}}, "1m0s"},
      {"far reset capped", {{"Ratelimit-Reset", resetIn(600)}}, "1m5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelixEnv env;
    LogCapture logs;
    auto u = test::makeUser();
    env.mock.setRouteSequence("/helix/streams", {tooMany(c.headers), jsonReply(kStream)});
    HelixResult<TwitchStream> r = fetchStreams(env.ctx(), *u);
    ASSERT_TRUE(r.ok()) << outcomeText(r);
    auto sent = env.mock.requestsTo("/helix/streams");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].target, sent[0].target);
    auto waits = logs.withMessage("Helix rate limit reached");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(test::fieldOf(waits[0], "wait"), c.wait);
    EXPECT_EQ(test::fieldOf(waits[0], "url"), env.mock.baseUrl() + "/helix/streams?user_id=1234");
    EXPECT_EQ(logs.records().size(), 1u) << logs.text();
  }
}

TEST(HelixRateLimit, FourthRefusalFailsTheRequestAsBefore) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  auto previous = std::make_shared<const TwitchStream>();
  u->TwitchStream.store(previous);
  env.mock.setRoute("/helix/streams", tooMany({}));
  getStreams(*u, env.ctx());
  EXPECT_EQ(env.mock.requestsTo("/helix/streams").size(), 4u);
  EXPECT_EQ(logs.withMessage("Helix rate limit reached").size(), 3u);
  EXPECT_TRUE(logs.has("No streams"));  // the first page's record, as for any error answer
  EXPECT_EQ(u->TwitchStream.load(), previous);

  // On a later page the refusal fails the request with a record that names it.
  logs.clear();
  env.mock.setRouteSequence(
      "/helix/subscriptions",
      {jsonReply(R"({"data":[{"user_id":"a"}],"pagination":{"cursor":"c1"},"total":2})"),
       tooMany({})});
  HelixResult<TwitchSubscriptions> subs = fetchSubs(env.ctx(), *u, -1);
  EXPECT_EQ(subs.outcome, HelixOutcome::Failed);
  const std::string error = test::onlyError(logs, "Unable to get twitch stream data");
  EXPECT_NE(error.find("429 Too Many Requests"), std::string::npos);
  EXPECT_EQ(error, subs.error);
  EXPECT_FALSE(logs.has("No subs"));
}

TEST(HelixRateLimit, EveryRequestWaitsForTheBucketAnotherEmptied) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  MockReply last = jsonReply(kStream);
  last.headers = {{"Ratelimit-Limit", "800"}, {"Ratelimit-Remaining", "0"},
                  {"Ratelimit-Reset", resetIn(20)}};
  env.mock.setRoute("/helix/streams", last);
  env.mock.setRoute("/helix/eventsub/subscriptions", jsonReply("{}", 202));
  HelixContext ctx = env.ctx();
  ASSERT_TRUE(fetchStreams(ctx, *u).ok());
  EXPECT_EQ(env.bucket.state().limit, 800);
  EXPECT_EQ(env.bucket.state().remaining, 0);
  EXPECT_TRUE(env.clock.sleeps().empty());

  // The subscription request draws on the same bucket: it waits before it is sent.
  Result<HttpResponse> r = helixRequest(ctx, *u, "POST", "/helix/eventsub/subscriptions", "{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(env.clock.sleeps(), std::vector<Duration>{20s});
  auto waits = logs.withMessage("Helix rate limit reached");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(test::fieldOf(waits[0], "url"), env.mock.baseUrl() + "/helix/eventsub/subscriptions");

  // The daemon's contexts share the one bucket of the process.
  EXPECT_EQ(daemonHelixContext().rateLimit, nullptr);
}

TEST(HelixRateLimit, AStoppingDaemonCutsTheWaitAndTheRequestFails) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  env.mock.setRouteSequence("/helix/streams", {tooMany({}), jsonReply(kStream)});
  HelixContext ctx = env.ctx();
  ctx.pacing.sleep = [](Duration) { return false; };
  HelixResult<TwitchStream> r = fetchStreams(ctx, *u);
  EXPECT_EQ(r.outcome, HelixOutcome::Failed);
  EXPECT_EQ(env.mock.requestsTo("/helix/streams").size(), 1u);
  const std::string error = test::onlyError(logs, "Unable to get twitch stream data");
  EXPECT_NE(error.find("daemon is stopping"), std::string::npos);
  EXPECT_FALSE(logs.has("No streams"));
}

TEST(HelixWaitGate, StopWakesEverySleeperForGood) {
  WaitGate gate;
  std::vector<std::thread> sleepers;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i)
    sleepers.emplace_back([&] {
      if (!gate.sleepFor(std::chrono::hours(1))) ++woken;
    });
  gate.stop();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_FALSE(gate.sleepFor(1h));  // at once, once stopped
  EXPECT_TRUE(gate.stopped());
  EXPECT_TRUE(WaitGate{}.sleepFor(1ms));
}

TEST(HelixRateLimit, BucketKeepsOnlyReadableHeaders) {
  HelixRateLimit bucket;
  HttpResponse a;
  a.headers = {{"ratelimit-limit", "800"}, {"Ratelimit-Remaining", "0"},
               {"Ratelimit-Reset", "1700000020"}};
  bucket.observe(a);
  ASSERT_TRUE(bucket.emptyUntil());
  EXPECT_EQ(*bucket.emptyUntil(), WallClock::time_point(std::chrono::seconds(1700000020)));
  HttpResponse b;
  b.headers = {{"Ratelimit-Remaining", "many"}, {"Ratelimit-Reset", "12x"}};
  bucket.observe(b);
  EXPECT_EQ(bucket.state().remaining, 0);
  EXPECT_EQ(bucket.state().reset, 1700000020);
  EXPECT_EQ(bucket.state().limit, 800);
  bucket.refilled();
  EXPECT_FALSE(bucket.emptyUntil());
  HttpResponse c;
  c.headers = {{"Ratelimit-Remaining", "5"}};
  bucket.observe(c);
  EXPECT_FALSE(bucket.emptyUntil());
}

}  // namespace
}  // namespace of
