/*
 * Copies cycle reports and tick delays into a DaemonStatus captured by reference, which must
 * outlive both callbacks.
 */
#include "daemon/status_sources.h"

namespace of {

size_t reportCyclesTo(DaemonStatus& status, Publisher& publisher) {
  return publisher.addCycleListener([&status](const CycleReport& r) {
    status.setLastCycle(CycleStatus{r.start, r.duration, r.requests});
  });
}

std::function<void(Duration)> scheduleTo(DaemonStatus& status) {
  return [&status](Duration ahead) {
    // Rounds to the nearest second: 59.9 s ahead becomes 60, where a duration_cast would give 59.
    const auto seconds = std::chrono::round<std::chrono::seconds>(ahead);
    status.setNextCycle(TimePoint::now().plusSecondsLocal(seconds.count()));
  };
}

}  // namespace of
