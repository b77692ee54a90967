// The token watcher against the mock token endpoint: when it refreshes, what it stores and
// saves, and that it ends for good after a failed refresh.
#include "daemon/token_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "model/globals.h"
#include "support/helix_env.h"
#include "support/log_capture.h"
#include "support/manual_timer_clock.h"
#include "support/temp_dir.h"
#include "twitch/oauth.h"
#include "twitch/user_store.h"

namespace of {
namespace {

using namespace std::chrono_literals;

// Polls rather than sleeping for a fixed time, so only a failing wait takes the whole limit. The
// result is true only if done() returned true, and done() is called at least once even with a
// limit of zero.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::shared_ptr<const OAuthToken> token(std::string access, std::string refresh,
                                        int64_t expiresInSeconds /* 0: no expiry */) {
  auto t = std::make_shared<OAuthToken>();
  t->AccessToken = std::move(access);
  t->TokenType = "bearer";
  t->RefreshToken = std::move(refresh);
  // Zero leaves Expiry as a new token has it, which the "no expiry" case relies on. A negative
  // value gives an expiry already past: -100 means 100 s ago.
  if (expiresInSeconds != 0) t->Expiry = TimePoint::now().plusSecondsLocal(expiresInSeconds);
  return t;
}

// Each test stores a user, runs checkTokenOnce() or the whole loop against the mock in env_, and
// then looks at the user's token, the requests received and the saves started. The save threads
// are kept in saves_, so their number is also the number of saves the watcher asked for.
class TokenWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The remembered styles outlive a single test, so they are cleared here and again in TearDown.
    // Otherwise a test's requests, which are counted exactly, could depend on the tests run before
    // it.
    clearRememberedAuthStyles();
    options_.userFile = dir_.file(".user.json");
    options_.period = 20ms;
    // Saves run on threads of their own, as in the daemon, but joinable here so that none
    // outlives the test.
    options_.startSave = [this](const std::string& file) {
      // The watcher may run on another thread than the test, so saves_ is only touched under the
      // mutex.
      std::lock_guard lock(savesMutex_);
      // The name is captured by value because the thread goes on after this call, when the
      // reference may no longer be valid.
      saves_.emplace_back([file] { saveUser(file); });
    };
  }
  void TearDown() override {
    // Must come before the members are destroyed: a std::thread that is still joinable ends the
    // process in its destructor, and a running save still needs dir_.
    joinSaves();
    clearRememberedAuthStyles();
  }
  // Waits for the saves started so far and returns how many there were. The list is emptied, so
  // the next call counts only later saves; the table tests below rely on that to count per case.
  size_t joinSaves() {
    std::lock_guard lock(savesMutex_);
    for (auto& t : saves_) t.join();
    size_t n = saves_.size();
    saves_.clear();
    return n;
  }
  bool savedFile() { return std::filesystem::exists(options_.userFile); }
  std::string stored() {
    // The file's existence does not show that it has been written to the end, so the caller joins
    // the saves before it comes here.
    EXPECT_TRUE(waitFor([&] { return savedFile(); }));
    return test::readFile(options_.userFile);
  }

  test::TempDir dir_;
  test::HelixEnv env_;
  test::LogCapture logs_;
  TokenWatcherOptions options_;
  std::mutex savesMutex_;
  std::vector<std::thread> saves_;
};

TEST_F(TokenWatcher, UsableTokensAreLeftAlone) {
  struct Case {
    const char* what;
    std::shared_ptr<const OAuthToken> token;
  };
  // The 11 s case and the 9 s case of the next test bracket the margin before expiry: 11 s ahead
  // is still usable, 9 s ahead is already refreshed.
  const Case cases[] = {
      {"no expiry", token("a", "", 0)},
      {"an hour ahead", token("a", "r", 3600)},
      {"11 s ahead", token("a", "r", 11)},
  };
  for (const Case& c : cases) {
    auto u = test::makeUser("1", c.token);
    user.store(u);
    EXPECT_TRUE(checkTokenOnce(options_)) << c.what;
    // This compares pointers, so the user must still hold the very same token object, not an equal
    // copy.
    EXPECT_EQ(u->Token.load(), c.token) << c.what;
  }
  user.store(nullptr);
  EXPECT_TRUE(checkTokenOnce(options_));  // no user: nothing to do
  EXPECT_TRUE(env_.mock.requests().empty());
  EXPECT_EQ(joinSaves(), 0u);
  EXPECT_FALSE(savedFile());
}

TEST_F(TokenWatcher, UnusableTokenIsRefreshedStoredAndSaved) {
  struct Case {
    const char* what;
    std::shared_ptr<const OAuthToken> token;
    std::optional<std::string> answerRefresh;
    std::string keptRefresh;
  };
  // An empty access token is refreshed even with an hour left before expiry. In the last case the
  // answer has no refresh token, and the one already held must be carried over, or the next
  // refresh would have nothing to send.
  const Case cases[] = {
      {"expired", token("old", "old-refresh", -3000), "new-refresh", "new-refresh"},
      {"9 s ahead", token("old", "old-refresh", 9), "new-refresh", "new-refresh"},
      {"empty access token", token("", "old-refresh", 3600), "new-refresh", "new-refresh"},
      {"answer without refresh token", token("old", "old-refresh", -1), std::nullopt,
       "old-refresh"},
  };
  for (const Case& c : cases) {
    test::TokenPolicy policy;
    policy.accessToken = "fresh";
    policy.refreshToken = c.answerRefresh;
    env_.mock.setTokenPolicy(policy);
    env_.mock.clearLog();
    // Removes the file of the previous case, so that stored() cannot succeed on an old save.
    std::filesystem::remove(options_.userFile);
    logs_.clear();

    auto u = test::makeUser("1", c.token);
    user.store(u);
    EXPECT_TRUE(checkTokenOnce(options_)) << c.what;

    auto sent = env_.mock.requestsTo("/oauth2/token");
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=old-refresh") << c.what;
    auto now = u->Token.load();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->AccessToken, "fresh") << c.what;
    EXPECT_EQ(now->RefreshToken, c.keptRefresh) << c.what;
    EXPECT_FALSE(now->Expiry.isZero());
    ASSERT_EQ(joinSaves(), 1u) << c.what;
    std::string file = stored();
    EXPECT_NE(file.find(R"("access_token":"fresh")"), std::string::npos) << file;
    EXPECT_NE(file.find(R"("refresh_token":")" + c.keptRefresh + "\""), std::string::npos)
        << file;
  }
}

// The endpoint is asked, but it answers with the access token already held. The user then keeps
// the old token object, including its past expiry, and no save starts.
TEST_F(TokenWatcher, SameAccessTokenBackMeansNoSave) {
  test::TokenPolicy policy;
  policy.accessToken = "old";
  env_.mock.setTokenPolicy(policy);
  auto before = token("old", "r", -100);
  auto u = test::makeUser("1", before);
  user.store(u);
  EXPECT_TRUE(checkTokenOnce(options_));
  EXPECT_EQ(env_.mock.requestsTo("/oauth2/token").size(), 1u);
  EXPECT_EQ(u->Token.load(), before);
  EXPECT_EQ(joinSaves(), 0u);
  EXPECT_FALSE(savedFile());
}

TEST_F(TokenWatcher, FailedRefreshIsLoggedAndLeavesTheToken) {
  struct Case {
    const char* what;
    std::shared_ptr<const OAuthToken> token;
    bool refuse;
    std::string error;
  };
  // Only the refused case gets as far as the endpoint. The first two fail before any request
  // because there is no refresh token to send.
  const Case cases[] = {
      {"no refresh token", token("old", "", -100), false,
       "oauth2: token expired and refresh token is not set"},
      {"no token at all", nullptr, false, "oauth2: token expired and refresh token is not set"},
      {"refused", token("old", "revoked", -100), true, "oauth2: cannot fetch token: 400 Bad Request"},
  };
  for (const Case& c : cases) {
    test::TokenPolicy policy;
    policy.refuse = c.refuse;
    env_.mock.setTokenPolicy(policy);
    env_.mock.clearLog();
    logs_.clear();
    auto u = test::makeUser("1", c.token);
    user.store(u);
    EXPECT_FALSE(checkTokenOnce(options_)) << c.what;
    EXPECT_EQ(u->Token.load(), c.token);
    auto recs = logs_.withMessage("Unable to get token from config");
    ASSERT_EQ(recs.size(), 1u) << c.what;
    EXPECT_EQ(recs[0].level, log::Level::Error);
    // rfind() with position 0 matches only at the start, so the logged error may go on after the
    // expected text.
    EXPECT_EQ(test::fieldOf(recs[0], "error").rfind(c.error, 0), 0u)
        << test::fieldOf(recs[0], "error");
    EXPECT_EQ(env_.mock.requestsTo("/oauth2/token").empty(), !c.refuse) << c.what;
  }
  EXPECT_EQ(joinSaves(), 0u);
  EXPECT_FALSE(savedFile());
}

TEST_F(TokenWatcher, ReplacesTheTokenOfTheUserItStartedWith) {
  test::TokenPolicy policy;
  policy.accessToken = "fresh";
  // The delayed answer leaves time to store another user while the refresh is still waiting.
  policy.delay = 100ms;
  env_.mock.setTokenPolicy(policy);
  auto first = test::makeUser("1", token("old", "r", -100));
  user.store(first);
  auto checked = std::async(std::launch::async, [&] { return checkTokenOnce(options_); });
  // Once the request is in the mock's log, the check has already picked its user, so the sign-in
  // below surely comes later.
  ASSERT_TRUE(waitFor([&] { return !env_.mock.requestsTo("/oauth2/token").empty(); }));
  auto signedIn = test::makeUser("2", token("signed-in", "r2", 3600));
  auto signedInToken = signedIn->Token.load();
  user.store(signedIn);  // a sign-in while the refresh is under way
  EXPECT_TRUE(checked.get());
  // The fresh token goes to the user the check began with, not to whoever is in the global when
  // the answer arrives.
  EXPECT_EQ(first->Token.load()->AccessToken, "fresh");
  EXPECT_EQ(signedIn->Token.load(), signedInToken);
  EXPECT_EQ(joinSaves(), 1u);
}

TEST_F(TokenWatcher, LoopRefreshesOnceAtTheFirstTickAndThenWaits) {
  test::TokenPolicy policy;
  policy.accessToken = "fresh";
  env_.mock.setTokenPolicy(policy);
  user.store(test::makeUser("1", token("old", "r", -100)));
  options_.period = 150ms;
  test::ManualTimerClock clock;
  options_.clock = clock.clock();
  std::stop_source stop;
  options_.stop = stop.get_token();
  std::thread watcher([&] { checkUserToken(options_); });
  // Wait n is the loop's nth wait on the manual clock. The first has its deadline one period, 150
  // ms, after the start, and time moves only when the test advances it.
  EXPECT_EQ(clock.deadlineOfWait(1), clock.now() + 150ms);
  EXPECT_TRUE(env_.mock.requests().empty()) << "the first check comes one period after start";
  clock.advanceToWait(1);
  clock.deadlineOfWait(2);  // the first check has ended
  EXPECT_EQ(env_.mock.requestsTo("/oauth2/token").size(), 1u);
  clock.advanceToWait(2);  // two more ticks, both with a usable token
  clock.advanceToWait(3);
  // Once the loop is in its fourth wait, the checks of the second and third tick are over, so the
  // request count below is final.
  clock.deadlineOfWait(4);
  // Without the stop request the join would never return, as nobody advances the clock any more.
  stop.request_stop();
  watcher.join();
  EXPECT_EQ(env_.mock.requestsTo("/oauth2/token").size(), 1u);
  EXPECT_EQ(joinSaves(), 1u);
  EXPECT_EQ(logs_.withMessage("Save user").size(), 1u);
  EXPECT_EQ(user.load()->Token.load()->AccessToken, "fresh");
}

TEST_F(TokenWatcher, LoopEndsForGoodAfterAFailedRefresh) {
  test::TokenPolicy policy;
  policy.refuse = true;
  env_.mock.setTokenPolicy(policy);
  user.store(test::makeUser("1", token("old", "revoked", -100)));
  options_.period = 5ms;
  auto ended = std::async(std::launch::async, [&] { checkUserToken(options_); });
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the watcher must end by itself";
  // The count is taken after the loop has ended and compared again later; only a change would show
  // a further check.
  size_t requests = env_.mock.requestsTo("/oauth2/token").size();
  // Even a usable refresh token later on brings no further check.
  env_.mock.setTokenPolicy({});
  // 30 ms is six periods of 5 ms, enough for a loop still running to check again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(env_.mock.requestsTo("/oauth2/token").size(), requests);
  EXPECT_EQ(logs_.withMessage("Unable to get token from config").size(), 1u);
}

}  // namespace
}  // namespace of
