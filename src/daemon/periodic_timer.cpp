#include "daemon/periodic_timer.h"

namespace of {

SteadyTime nextTick(SteadyTime due, SteadyTime now, Duration period) {
  SteadyTime next = due + period;
  if (next <= now) next += ((now - next) / period) * period;
  return next;
}

void runEvery(Duration period, const std::function<void()>& task, std::stop_token stop) {
  if (period <= Duration::zero()) period = Duration{1};
  std::mutex m;
  std::condition_variable_any wake;
  SteadyTime due = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(m);
      // Returns at once when the deadline already passed (the held tick).
      wake.wait_until(lock, stop, due, [] { return false; });
    }
    if (stop.stop_requested()) return;
    task();
    due = nextTick(due, std::chrono::steady_clock::now(), period);
  }
}

PeriodicTimer::PeriodicTimer(Duration period, std::function<void()> task)
    : thread_([period, task = std::move(task)](std::stop_token stop) {
        runEvery(period, task, stop);
      }) {}

PeriodicTimer::~PeriodicTimer() { stop(); }

void PeriodicTimer::stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace of
