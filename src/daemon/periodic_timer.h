// PeriodicTimer: runs a task at a fixed rate on a thread of its own. It holds at most one
// pending tick: a run that overruns is followed by exactly one run at once, further missed
// ticks are dropped, and runs never overlap. stop() may be called from any other thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/duration.h"

namespace of {

using SteadyTime = std::chrono::steady_clock::time_point;

// The deadline that follows a run of the tick due at `due`, which ended at `now`: the next
// tick of the grid, or, when that tick passed during the run, the last tick passed (which
// is then due at once; the ones before it are dropped).
SteadyTime nextTick(SteadyTime due, SteadyTime now, Duration period);

// The clock a timer reads and waits on: the steady clock in the daemon, a clock that moves
// only when told in tests. Both functions are called from the timer's thread only.
struct TimerClock {
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  // Returns once `deadline` has come or `stop` is requested, whichever is first.
  std::function<void(SteadyTime deadline, std::stop_token stop)> waitUntil = waitOnSteadyClock;

  static void waitOnSteadyClock(SteadyTime deadline, std::stop_token stop);
};

// Runs `task` on every tick until `stop` is requested; the first tick comes one period
// after the call. Blocks the calling thread.
void runEvery(Duration period, const std::function<void()>& task, std::stop_token stop,
              const TimerClock& clock = {});

class PeriodicTimer {
 public:
  // Starts the thread at once; the first tick comes one period later.
  PeriodicTimer(Duration period, std::function<void()> task, TimerClock clock = {});
  ~PeriodicTimer();  // stops and waits for a run in progress
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // No run starts after this returns; a run in progress is waited for.
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace of
