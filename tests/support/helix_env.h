// HelixEnv: a mock of Twitch with the daemon's shared settings and OAuth configuration
// pointed at it, for tests and benchmarks of the Helix requests, and a Helix context whose
// waits cost no time. Clears the process-wide references (and the followers switch) again
// when it ends. One per test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/oauth_token.h"
#include "model/settings.h"
#include "model/globals.h"
#include "model/user.h"
#include "support/mock_twitch.h"
#include "twitch/helix.h"
#include "twitch/rate_limit.h"

namespace of::test {

// A wall clock that moves only when someone sleeps on it, so that a wait costs no time and
// the mock's bucket (on the same clock) sees exactly the time the requests waited.
// Thread-safe.
class TestClock {
 public:
  static constexpr int64_t kStart = 1'700'000'000;  // Unix seconds

  WallClock::time_point now() const { return WallClock::time_point(Duration(ns_.load())); }
  void advance(Duration d) {
    std::lock_guard lock(m_);
    sleeps_.push_back(d);
    ns_ += d.count();
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }

 private:
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(std::chrono::seconds(kStart)).count()};
  mutable std::mutex m_;
  std::vector<Duration> sleeps_;
};

// Points the context's waits and wall clock at `clock`.
inline void pacedBy(HelixContext& c, TestClock& clock) {
  c.pacing.now = [&clock] { return clock.now(); };
  c.pacing.sleep = [&clock](Duration d) {
    clock.advance(d);
    return true;
  };
}

class HelixEnv {
 public:
  HelixEnv() { publish(Settings{}); resetFollowersFallback(); }
  ~HelixEnv() {
    user.store(nullptr);
    twitchOauthConfig.store(nullptr);
    settings.store(nullptr);
    resetFollowersFallback();
  }

  // Publishes `s` with the mock's URLs and a client id, as a settings load would.
  void publish(Settings s) {
    s.TwitchApiURL = mock.baseUrl();
    s.TwitchIdURL = mock.baseUrl();
    if (s.ClientID.empty()) s.ClientID = "client-id";
    if (s.ClientSecret.empty()) s.ClientSecret = "client-secret";
    settings.store(std::make_shared<const Settings>(s));
    twitchOauthConfig.store(std::make_shared<const OAuthConfig>(makeOAuthConfig(s)));
  }

  // The daemon's context with a bucket of this test's own and every wait on `clock`.
  HelixContext ctx() {
    HelixContext c = daemonHelixContext();
    c.rateLimit = &bucket;
    pacedBy(c, clock);
    return c;
  }

  // The mock's rate limit on this test's clock.
  void limitRate(int64_t size, Duration refill = std::chrono::seconds(60)) {
    RateLimitPolicy p;
    p.size = size;
    p.refill = refill;
    p.clock = [this] { return clock.now(); };
    mock.setRateLimit(std::move(p));
  }

  MockTwitch mock;
  TestClock clock;
  HelixRateLimit bucket;
};

// A token that never expires.
inline std::shared_ptr<const OAuthToken> lastingToken(std::string access = "tok",
                                                      std::string type = "bearer") {
  auto t = std::make_shared<OAuthToken>();
  t->AccessToken = std::move(access);
  t->TokenType = std::move(type);
  return t;
}

inline std::shared_ptr<User> makeUser(std::string id = "1234",
                                      std::shared_ptr<const OAuthToken> token = lastingToken()) {
  auto u = std::make_shared<User>();
  u->ID = std::move(id);
  u->Name = "streamer";
  u->DisplayName = "Streamer";
  u->Token.store(std::move(token));
  return u;
}

// Follow records "f0".."f<n-1>" named "name0".. as the legacy endpoint sends them.
inline std::vector<std::string> followRecords(size_t n, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < from + n; ++i) {
    out.push_back(R"({"from_id":"f)" + std::to_string(i) + R"(","from_name":"name)" +
                  std::to_string(i) +
                  R"(","to_id":"1234","to_name":"Streamer","followed_at":"2021-03-10T18:30:07Z"})");
  }
  return out;
}

}  // namespace of::test
