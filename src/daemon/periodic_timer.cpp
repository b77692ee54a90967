/*
 * Runs a task on a fixed grid of deadlines: runEvery() waits for one, runs the task and asks
 * nextTick() for the following one, while PeriodicTimer gives that loop its thread.
 */
#include "daemon/periodic_timer.h"

namespace of {

// With a period of 10 and a tick due at 100, a run that ends at 105 gives 110. One that ends at
// 137 gives 110 + 2 * 10 = 130, due at once.
SteadyTime nextTick(SteadyTime due, SteadyTime now, Duration period) {
  SteadyTime next = due + period;
  if (next <= now) next += ((now - next) / period) * period;
  return next;
}

void TimerClock::waitOnSteadyClock(SteadyTime deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  // Returns at once when the deadline already passed (the held tick).
  wake.wait_until(lock, stop, deadline, [] { return false; });
}

void runEvery(Duration period, const std::function<void()>& task, std::stop_token stop,
              const TimerClock& clock) {
  // nextTick() divides by the period, so it must not be zero.
  if (period <= Duration::zero()) period = Duration{1};
  SteadyTime due = clock.now() + period;
  while (true) {
    clock.waitUntil(due, stop);
    if (stop.stop_requested()) return;
    task();
    due = nextTick(due, clock.now(), period);
  }
}

PeriodicTimer::PeriodicTimer(Duration period, std::function<void()> task, TimerClock clock)
    : thread_([period, task = std::move(task), clock = std::move(clock)](std::stop_token stop) {
        runEvery(period, task, stop, clock);
      }) {}

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace of
