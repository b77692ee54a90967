#include "daemon/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/globals.h"
#include "support/log_capture.h"

namespace of {
namespace {

using namespace std::chrono_literals;

TEST(EffectiveInterval, TenSecondsOrLessMeansTwenty) {
  struct Case {
    Duration configured, used;
    const char* text;
  };
  const Case cases[] = {
      {5s, 20s, "20s"},       {10s, 20s, "20s"},
      {0s, 20s, "20s"},       {-1min, 20s, "20s"},
      {10s + 1ns, 10s + 1ns, "10.000000001s"},
      {10500ms, 10500ms, "10.5s"},
      {90s, 90s, "1m30s"},    {1h, 1h, "1h0m0s"},
  };
  for (const Case& c : cases) {
    Duration used = effectiveInterval(c.configured);
    EXPECT_EQ(used.count(), c.used.count()) << c.configured.count();
    EXPECT_EQ(formatDuration(used), c.text);
  }
}

class UpdateLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
    reset();
  }
  static void reset() {
    user.store(nullptr);
    settings.store(nullptr);
  }
  static void setInterval(Duration d) {
    auto s = std::make_shared<Settings>();
    s->UpdateInterval = d;
    settings.store(s);
  }
  // Starts the loop with the daemon's rule scaled down: 10 ms or less means 30 ms.
  void start() {
    loop = std::jthread([this](std::stop_token stop) {
      UpdateLoopOptions o;
      o.threshold = 10ms;
      o.floor = 30ms;
      o.stop = stop;
      updateLoop([this] { ++cycles; }, o);
    });
  }
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  test::LogCapture log;
  std::atomic<int> cycles{0};
  std::jthread loop;
};

TEST_F(UpdateLoopTest, RunsAtOnceWithAUserThenOnEveryTick) {
  user.store(std::make_shared<User>());
  setInterval(5ms);
  start();
  ASSERT_TRUE(eventually([&] { return log.has("Update interval: 30ms"); })) << log.text();
  // The first cycle ran before the interval was logged.
  EXPECT_GE(cycles, 1);
  EXPECT_TRUE(eventually([&] { return cycles >= 4; }));
}

TEST_F(UpdateLoopTest, WithoutAUserWaitsForTheNextTickAfterSignIn) {
  setInterval(50ms);
  start();
  ASSERT_TRUE(eventually([&] { return log.has("Update interval: 50ms"); })) << log.text();
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(cycles, 0);  // ticks came and went, nobody signed in
  auto signedIn = std::chrono::steady_clock::now();
  user.store(std::make_shared<User>());
  ASSERT_TRUE(eventually([&] { return cycles >= 1; }));
  // Not at once: on the next tick, at most one interval later.
  auto waited = std::chrono::steady_clock::now() - signedIn;
  EXPECT_LE(waited, 50ms + 40ms);
}

TEST_F(UpdateLoopTest, ReadsTheIntervalOnceAndLogsItAsText) {
  setInterval(90s);
  start();
  ASSERT_TRUE(eventually([&] { return log.has("Update interval: 1m30s"); })) << log.text();
  setInterval(1ms);  // a reload does not change the running loop
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.withMessage("Update interval: 1m30s").size(), 1u);
  EXPECT_EQ(log.records().size(), 1u);
}

}  // namespace
}  // namespace of
