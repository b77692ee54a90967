// ManualTimerClock: a timer clock that moves only when the test says so. It records the
// timer's waits, so that a test can wait (on a condition, not on time) until the timer sleeps
// again and see for which deadline. Thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "daemon/periodic_timer.h"

namespace of::test {

class ManualTimerClock {
 public:
  // The clock to hand to the timer; it refers to this object, which must outlive the timer.
  TimerClock clock() {
    TimerClock c;
    c.now = [this] { return now(); };
    c.waitUntil = [this](SteadyTime deadline, std::stop_token stop) {
      std::unique_lock lock(m_);
      deadlines_.push_back(deadline);
      changed_.notify_all();
      changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    };
    return c;
  }
  SteadyTime now() {
    std::lock_guard lock(m_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard lock(m_);
    now_ += d;
    changed_.notify_all();
  }
  // The deadline of the timer's `n`th wait (1-based), once that wait has begun.
  SteadyTime deadlineOfWait(size_t n) {
    std::unique_lock lock(m_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return deadlines_.size() >= n; }))
        << "the timer never waited a " << n << "th time";
    return deadlines_.size() >= n ? deadlines_[n - 1] : SteadyTime{};
  }
  // Moves the clock to the deadline of the `n`th wait, once it has begun.
  void advanceToWait(size_t n) {
    SteadyTime deadline = deadlineOfWait(n);
    std::lock_guard lock(m_);
    if (now_ < deadline) now_ = deadline;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable_any changed_;
  SteadyTime now_{};
  std::vector<SteadyTime> deadlines_;
};

}  // namespace of::test
