#include "daemon/periodic_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/manual_timer_clock.h"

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

using ManualClock = test::ManualTimerClock;

TEST(PeriodicTimer, OverrunIsFollowedByExactlyOneImmediateRun) {
  const Duration period = 100ms;
  const SteadyTime t0{};
  ManualClock clock;
  std::mutex m;
  std::vector<std::pair<SteadyTime, SteadyTime>> runs;  // start and end of each run
  std::atomic<bool> running{false}, overlapped{false};
  PeriodicTimer timer(period, [&] {
    if (running.exchange(true)) overlapped = true;
    const SteadyTime start = clock.now();
    size_t n;
    {
      std::lock_guard lock(m);
      n = runs.size();
    }
    if (n == 0) clock.advance(320ms);  // the first run lasts a little over three periods
    running = false;
    std::lock_guard lock(m);
    runs.emplace_back(start, clock.now());
  }, clock.clock());
  auto seen = [&] {
    std::lock_guard lock(m);
    return runs;
  };

  // The first tick is one period after the start, not at once.
  EXPECT_EQ(clock.deadlineOfWait(1), t0 + period);
  EXPECT_TRUE(seen().empty());
  clock.advance(period);
  // The run ends at 420 ms: the tick of 400 ms is held and due at once (the second wait
  // returns without the clock moving), those of 200 and 300 ms are dropped; the next run
  // waits for the grid at 500 ms.
  EXPECT_EQ(clock.deadlineOfWait(2), t0 + 4 * period);
  EXPECT_EQ(clock.deadlineOfWait(3), t0 + 5 * period);
  auto r = seen();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, t0 + period);
  EXPECT_EQ(r[0].second, t0 + 420ms);
  EXPECT_EQ(r[1].first, t0 + 420ms);
  clock.advance(79ms);  // 499 ms: still waiting
  clock.advance(1ms);
  EXPECT_EQ(clock.deadlineOfWait(4), t0 + 6 * period);
  timer.stop();
  r = seen();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].first, t0 + 5 * period);
  EXPECT_FALSE(overlapped);
}

TEST(PeriodicTimer, StopInterruptsAWait) {
  ManualClock clock;
  std::atomic<int> count{0};
  PeriodicTimer timer(std::chrono::hours(1), [&] { ++count; }, clock.clock());
  clock.deadlineOfWait(1);
  timer.stop();  // returns although the clock never reaches the tick
  EXPECT_EQ(count, 0);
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
