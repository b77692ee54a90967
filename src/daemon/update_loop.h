// updateLoop: runs the refresh cycle once at start and then at a fixed rate while a user is
// signed in, and once more whenever another task asks for it. It runs on a thread of its own;
// the cycles never overlap. CycleRequests is safe to use from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>

#include "core/duration.h"
#include "daemon/periodic_timer.h"

namespace of {

// Asks for immediate cycles: at most one request is held until the loop takes it.
class CycleRequests {
 public:
  // Asks for one cycle as soon as the current one (if any) has ended; false (the request is
  // dropped) when one is already waiting.
  bool request();
  // For the loop: waits on `clock` until a request comes, `deadline` passes or `stop` is
  // requested, and takes the request; true when one was taken.
  bool waitUntil(SteadyTime deadline, std::stop_token stop, const TimerClock& clock = {});

 private:
  std::mutex m_;
  bool pending_ = false;
  std::stop_source* waiter_ = nullptr;  // the loop's wait in progress, ended by a request
};

// The daemon's requests, taken by its update loop.
CycleRequests& refreshCycleRequests();
// Asks the daemon's update loop for one immediate refresh cycle (EventSub catch-up,
// stream.online, a follow with no followers list yet). False when one is already waiting.
bool requestRefreshCycle();

struct UpdateLoopOptions {
  // An interval at or below `threshold` is replaced by `floor`.
  Duration threshold = std::chrono::seconds(10);
  Duration floor = std::chrono::seconds(20);
  // Ends the loop (for tests); the daemon's loop never ends.
  std::stop_token stop;
  // Where immediate cycles are asked for.
  CycleRequests* requests = &refreshCycleRequests();
  TimerClock clock;  // the steady clock; tests move their own
  // Told how far ahead the next tick is whenever it is set (for "/status"); must not block.
  std::function<void(Duration ahead)> scheduled;
};

// The interval the loop uses for a configured `update_interval`.
Duration effectiveInterval(Duration configured, const UpdateLoopOptions& options = {});

// If a user is present, runs `cycle` at once; then reads settings.UpdateInterval once,
// logs "Update interval: %s" and runs `cycle` on every tick while a user is present, and after
// every request (the ticks keep their times). Blocks until options.stop is requested.
void updateLoop(const std::function<void()>& cycle, const UpdateLoopOptions& options = {});

}  // namespace of
