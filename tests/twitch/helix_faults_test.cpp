// Helix answers that are not a page: passing faults retried, error answers never read as the
// end of the list, and pages that never finish.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "model/records.h"
#include "support/helix_env.h"
#include "support/log_capture.h"
#include "twitch/helix.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::jsonReply;
using test::MockReply;

const char* kFollows = "/helix/users/follows";

// The code appears in the body as well as in the status line, as in a Helix error answer.
MockReply status(int code) {
  return jsonReply(R"({"error":"x","status":)" + std::to_string(code) + "}", code);
}

// An answer whose connection closes before its body is complete.
MockReply brokenBody() {
  // Announces 900 bytes but sends a few dozen, so the client meets the end of the connection while
  // still waiting for the rest.
  MockReply r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 900\r\n\r\n"
          R"({"total":100,"data":[{"from_name":"x"})";
  return r;
}

// A user with a stored follower list and a mock that serves a new one in pages of 20, so 100
// followers make five pages. Tests compare the stored pointer with previous: the same pointer
// means that the slot was left alone, another one that a new list was stored.
struct Paged {
  test::HelixEnv env;
  test::LogCapture logs;
  std::shared_ptr<User> u = test::makeUser();
  std::shared_ptr<const TwitchFollowers> previous = std::make_shared<const TwitchFollowers>();

  explicit Paged(size_t followers) {
    env.mock.setPaged(kFollows, test::followRecords(followers), 20,
                      "\"total\":" + std::to_string(followers) + ",");
    u->TwitchFollowers.store(previous);
  }
  size_t sent() const { return env.mock.requestsTo(kFollows).size(); }
};

TEST(HelixFaults, PassingFaultsAreSentAgainAndTheListStaysComplete) {
  struct Case {
    const char* name;
    MockReply reply;
    size_t times;  // on the third page
    // The waits expected between attempts: 1s after the first failure and 4s after the second.
    std::vector<Duration> pauses;
  } cases[] = {
      {"503 once", status(503), 1, {1s}},
      {"504 twice", status(504), 2, {1s, 4s}},
      {"500 once", status(500), 1, {1s}},
      {"body broken off", brokenBody(), 2, {1s, 4s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paged p(100);
    // Counts requests, not pages: with times 2, requests 3 and 4 fail and request 5 finally gets
    // the third page.
    p.env.mock.replaceRequest(kFollows, 3, c.reply, c.times);
    getFollows(*p.u, -1, p.env.ctx());
    auto f = p.u->TwitchFollowers.load();
    ASSERT_NE(f, p.previous);
    EXPECT_EQ(f->Data->size(), 100u);
    EXPECT_EQ(p.env.clock.sleeps(), c.pauses);
    // A fault that a retry overcomes must leave no trace in the log.
    EXPECT_TRUE(p.logs.records().empty()) << p.logs.text();
  }
}

TEST(HelixFaults, ThirdFailureFailsTheRequestWithItsRecordAndKeepsTheSlot) {
  // On the first page: the nothing-collected record, as for any error answer.
  {
    Paged p(100);
    // Three failures use up all attempts, so no request is left that could succeed.
    p.env.mock.replaceRequest(kFollows, 1, status(502), 3);
    HelixResult<TwitchFollowers> r = fetchFollows(p.env.ctx(), *p.u, -1);
    EXPECT_EQ(r.outcome, HelixOutcome::Failed);
    EXPECT_NE(r.error.find("502 Bad Gateway"), std::string::npos);
    EXPECT_EQ(p.sent(), 3u);
    EXPECT_EQ(p.env.clock.sleeps(), (std::vector<Duration>{1s, 4s}));
    ASSERT_EQ(p.logs.records().size(), 1u) << p.logs.text();
    EXPECT_EQ(p.logs.records()[0].message, "No followers");
  }
  // On a later page: an error record that names the status.
  {
    Paged p(100);
    p.env.mock.replaceRequest(kFollows, 2, status(502), 3);
    getFollows(*p.u, -1, p.env.ctx());
    EXPECT_EQ(p.u->TwitchFollowers.load(), p.previous);
    // One good page and three attempts at the second.
    EXPECT_EQ(p.sent(), 4u);
    const std::string error = test::onlyError(p.logs, "Unable to get twitch follower data");
    // The cursor shows that the error names the page that failed: the one after the first 20
    // records.
    EXPECT_NE(error.find("&after=cursor20\": 502 Bad Gateway"),
              std::string::npos)
        << error;
    EXPECT_FALSE(p.logs.has("No followers"));
  }
}

TEST(HelixFaults, ServerErrorOnPageElevenIsNeverStoredAsAShortList) {
  // 1000 followers fill 50 pages, so a failure on page eleven comes with 200 records already
  // collected, which could pass for a complete list.
  Paged p(1000);
  p.env.mock.replaceRequest(kFollows, 11, status(500), 3);
  getFollows(*p.u, -1, p.env.ctx());
  EXPECT_EQ(p.u->TwitchFollowers.load(), p.previous);
  EXPECT_EQ(p.sent(), 13u);  // ten pages, then page eleven three times, nothing after
  const std::string error = test::onlyError(p.logs, "Unable to get twitch follower data");
  EXPECT_NE(error.find("500 Internal Server Error"),
            std::string::npos);
}

TEST(HelixFaults, OtherErrorAnswersAreNeverSentAgain) {
  for (int code : {400, 401, 403, 404}) {
    SCOPED_TRACE(code);
    Paged p(100);
    // Replaced just once, so a second attempt would succeed; the failure below therefore proves
    // that there was none.
    p.env.mock.replaceRequest(kFollows, 2, status(code), 1);
    HelixResult<TwitchFollowers> r = fetchFollows(p.env.ctx(), *p.u, -1);
    EXPECT_EQ(r.outcome, HelixOutcome::Failed);
    EXPECT_NE(r.error.find(std::to_string(code)), std::string::npos);
    EXPECT_EQ(p.sent(), 2u);
    EXPECT_TRUE(p.env.clock.sleeps().empty());
  }
}

TEST(HelixFaults, ABodyCutShortNamesTheConnectionsOwnError) {
  Paged p(100);
  p.env.mock.replaceRequest(kFollows, 2, brokenBody(), 3);
  getFollows(*p.u, -1, p.env.ctx());
  EXPECT_EQ(p.u->TwitchFollowers.load(), p.previous);
  EXPECT_EQ(p.env.clock.sleeps(), (std::vector<Duration>{1s, 4s}));
  const std::string error = test::onlyError(p.logs, "Unable to get twitch follower data");
  EXPECT_NE(error.find("unexpected EOF"), std::string::npos)
      << error;
  // The broken body must be reported as a transfer error and not reach the log as bad JSON.
  EXPECT_FALSE(p.logs.has("Unable to parse twitch followers data"));
}

TEST(HelixFaults, APageThatTricklesPastTheLimitIsGivenUp) {
  Paged p(100);
  // The body is valid and complete, so time is the one thing that can make it fail.
  MockReply slow = jsonReply(R"({"total":100,"data":[{"from_name":"x"}],"pagination":{}})");
  slow.trickle = 50ms;  // about three seconds for the body
  p.env.mock.replaceRequest(kFollows, 1, slow, 3);
  HelixContext ctx = p.env.ctx();
  // Far below the time the body needs, so each attempt is cut off midway. The three requests
  // counted below show that a timeout is retried like the other passing faults.
  ctx.pacing.pageTimeLimit = 150ms;
  HelixResult<TwitchFollowers> r = fetchFollows(ctx, *p.u, -1);
  EXPECT_EQ(r.outcome, HelixOutcome::Failed);
  EXPECT_EQ(p.sent(), 3u);
  const std::string error = test::onlyError(p.logs, "Unable to get twitch follower data");
  EXPECT_NE(error.find("context deadline exceeded"),
            std::string::npos);
}

}  // namespace
}  // namespace of
