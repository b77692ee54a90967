#include "daemon/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace of {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NextTick, KeepsTheGridAndHoldsOneMissedTick) {
  const SteadyTime t0{};
  const Duration p = 100ms;
  struct Case {
    Duration due, now, next;  // all relative to t0
  };
  const Case cases[] = {
      {100ms, 130ms, 200ms},  // a short run: the next tick of the grid
      {100ms, 199ms, 200ms},
      {100ms, 200ms, 200ms},  // ended on the next tick: due at once
      {100ms, 250ms, 200ms},  // overran by one tick: that tick is held
      {100ms, 420ms, 400ms},  // overran by three: one tick held, two dropped
      {400ms, 410ms, 500ms},  // after the held run the grid goes on
  };
  for (const Case& c : cases) {
    EXPECT_EQ((nextTick(t0 + c.due, t0 + c.now, p) - t0).count(), Duration(c.next).count())
        << c.due.count() << " " << c.now.count();
  }
}

// Records when each run starts and ends, and whether two runs ever overlapped.
struct Runs {
  std::mutex m;
  std::vector<std::pair<SteadyTime, SteadyTime>> spans;
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};

  void run(Duration length) {
    if (running.exchange(true)) overlapped = true;
    SteadyTime start = Clock::now();
    std::this_thread::sleep_for(length);
    running = false;
    std::lock_guard lock(m);
    spans.emplace_back(start, Clock::now());
  }
  std::vector<std::pair<SteadyTime, SteadyTime>> get() {
    std::lock_guard lock(m);
    return spans;
  }
};

TEST(PeriodicTimer, OverrunIsFollowedByExactlyOneImmediateRun) {
  const Duration period = 100ms;
  Runs runs;
  std::atomic<int> count{0};
  SteadyTime start = Clock::now();
  PeriodicTimer timer(period, [&] {
    // The first run lasts a little over three periods.
    runs.run(count++ == 0 ? 320ms : 1ms);
  });
  std::this_thread::sleep_for(560ms);
  timer.stop();
  auto spans = runs.get();
  ASSERT_GE(spans.size(), 3u);
  // First run at one period, not at once.
  EXPECT_GE(spans[0].first - start, period - 5ms);
  // The held tick runs as soon as the long run ends...
  EXPECT_LT(spans[1].first - spans[0].second, 40ms);
  // ...and only one: the next run waits for the grid (start + 5 periods).
  EXPECT_GE(spans[2].first - start, 5 * period - 5ms);
  EXPECT_GE(spans[2].first - spans[1].second, 40ms);
  EXPECT_FALSE(runs.overlapped);
}

TEST(PeriodicTimer, StopEndsTheRuns) {
  std::atomic<int> count{0};
  auto timer = std::make_unique<PeriodicTimer>(5ms, [&] { ++count; });
  while (count < 3) std::this_thread::sleep_for(1ms);
  timer->stop();
  int seen = count;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count, seen);
  timer.reset();  // destroying a stopped timer is fine
}

}  // namespace
}  // namespace of
