#include "daemon/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "model/globals.h"
#include "support/log_capture.h"
#include "support/manual_timer_clock.h"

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
  void start(TimerClock clock = {}) {
    loop = std::jthread([this, clock](std::stop_token stop) {
      UpdateLoopOptions o;
      o.threshold = 10ms;
      o.floor = 30ms;
      o.stop = stop;
      o.clock = clock;
      o.scheduled = scheduled;
      updateLoop([this] { ++cycles; }, o);
    });
  }
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 2000; ++i) {  // up to 10 s, for a loaded machine
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  test::LogCapture log;
  std::atomic<int> cycles{0};
  test::ManualTimerClock manualClock;  // outlives the loop, which is stopped first
  std::function<void(Duration)> scheduled;
  std::jthread loop;
};

TEST_F(UpdateLoopTest, TellsHowFarAheadTheNextTickIs) {
  std::mutex m;
  std::vector<Duration> ahead;
  scheduled = [&](Duration d) {
    std::lock_guard lock(m);
    ahead.push_back(d);
  };
  user.store(std::make_shared<User>());
  setInterval(90s);
  start(manualClock.clock());
  manualClock.deadlineOfWait(1);
  {
    std::lock_guard lock(m);
    // The first cycle ran at once; the next tick is an interval away.
    EXPECT_EQ(ahead, std::vector<Duration>{Duration(90s)});
  }
  manualClock.advance(100s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return ahead.size() == 2;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(ahead[1], Duration(80s));  // the grid holds: ticks at 90 s and 180 s
}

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
  test::ManualTimerClock& clock = manualClock;
  start(clock.clock());
  const SteadyTime t0 = clock.now();
  EXPECT_EQ(clock.deadlineOfWait(1), t0 + 50ms);
  EXPECT_TRUE(log.has("Update interval: 50ms")) << log.text();
  clock.advanceToWait(1);
  clock.advanceToWait(2);
  EXPECT_EQ(clock.deadlineOfWait(3), t0 + 150ms);
  EXPECT_EQ(cycles, 0);  // two ticks came and went, nobody signed in
  user.store(std::make_shared<User>());
  clock.advance(49ms);  // not at once: the sign-in waits for the next tick
  EXPECT_EQ(cycles, 0);
  clock.advanceToWait(3);
  EXPECT_EQ(clock.deadlineOfWait(4), t0 + 200ms);
  EXPECT_EQ(cycles, 1);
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

TEST_F(UpdateLoopTest, AskedForCyclesRunBetweenTicksOneAtATime) {
  user.store(std::make_shared<User>());
  setInterval(1h);
  CycleRequests requests;
  std::mutex m;
  std::condition_variable cv;
  bool hold = true;
  std::atomic<int> running{0}, overlaps{0};
  auto release = [&] {
    {
      std::lock_guard lock(m);
      hold = false;
    }
    cv.notify_all();
  };
  // On every way out of the test the loop is released and stopped before what it uses ends.
  std::shared_ptr<void> stopAtEnd(nullptr, [&](void*) {
    release();
    loop.request_stop();
    if (loop.joinable()) loop.join();
  });
  loop = std::jthread([&](std::stop_token stop) {
    UpdateLoopOptions o;
    o.stop = stop;
    o.requests = &requests;
    updateLoop(
        [&] {
          if (running.fetch_add(1) != 0) ++overlaps;
          ++cycles;
          if (cycles == 2) {  // the first asked-for cycle waits until released
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return !hold; });
          }
          running.fetch_sub(1);
        },
        o);
  });
  ASSERT_TRUE(eventually([&] { return log.has("Update interval: 1h0m0s"); }));
  EXPECT_EQ(cycles, 1);  // the one at start
  EXPECT_TRUE(requests.request());
  ASSERT_TRUE(eventually([&] { return cycles == 2; }));
  // While it runs: one request is held, the next dropped.
  EXPECT_TRUE(requests.request());
  EXPECT_FALSE(requests.request());
  release();
  ASSERT_TRUE(eventually([&] { return cycles == 3; }));
  EXPECT_TRUE(requests.request());
  ASSERT_TRUE(eventually([&] { return cycles == 4; }));
  EXPECT_EQ(overlaps, 0);
  // Without a user an asked-for cycle does nothing.
  user.store(nullptr);
  EXPECT_TRUE(requests.request());
  ASSERT_TRUE(eventually([&] { return requests.request(); }));  // the first was taken
  EXPECT_EQ(cycles, 4);
}

}  // namespace
}  // namespace of
