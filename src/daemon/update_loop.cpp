#include "daemon/update_loop.h"

#include "daemon/periodic_timer.h"
#include "log/log.h"
#include "model/globals.h"

namespace of {

Duration effectiveInterval(Duration configured, const UpdateLoopOptions& options) {
  if (configured < options.threshold + Duration{1}) return options.floor;
  return configured;
}

bool CycleRequests::request() {
  std::lock_guard lock(m_);
  if (pending_) return false;
  pending_ = true;
  if (waiter_) waiter_->request_stop();  // ends the loop's wait on its clock
  return true;
}

bool CycleRequests::waitUntil(SteadyTime deadline, std::stop_token stop,
                              const TimerClock& clock) {
  std::stop_source wake;
  std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
  {
    std::lock_guard lock(m_);
    if (std::exchange(pending_, false)) return true;
    waiter_ = &wake;
  }
  clock.waitUntil(deadline, wake.get_token());
  std::lock_guard lock(m_);
  waiter_ = nullptr;
  return std::exchange(pending_, false);
}

CycleRequests& refreshCycleRequests() {
  static CycleRequests requests;
  return requests;
}

bool requestRefreshCycle() { return refreshCycleRequests().request(); }

void updateLoop(const std::function<void()>& cycle, const UpdateLoopOptions& options) {
  if (user.load()) cycle();
  auto current = settings.load();
  Duration interval = effectiveInterval(current ? current->UpdateInterval : Duration{0}, options);
  log::info("Update interval: " + formatDuration(interval));
  if (interval <= Duration::zero()) interval = Duration{1};
  SteadyTime due = options.clock.now() + interval;
  if (options.scheduled) options.scheduled(due - options.clock.now());
  while (true) {
    const bool asked = options.requests->waitUntil(due, options.stop, options.clock);
    if (options.stop.stop_requested()) return;
    if (!asked && options.clock.now() < due) continue;
    if (user.load()) cycle();
    // The tick grid stays as it was after an asked-for cycle; a tick that passed during it
    // (or during a tick's own cycle) is due at once, as with the periodic timer.
    if (!asked) due = nextTick(due, options.clock.now(), interval);
    if (options.scheduled) options.scheduled(due - options.clock.now());
  }
}

}  // namespace of
