/*
 * Guards one status record with a mutex: each setter replaces a single part under the lock, and a
 * reader gets a copy of the whole, so it never sees a half-written part. The EventSub state is not
 * stored here but asked of the registered source at each snapshot.
 */
#include "model/daemon_status.h"

namespace of {

void DaemonStatus::setStarted(TimePoint t) {
  std::lock_guard lock(m_);
  s_.started = t;
}

void DaemonStatus::setListening(std::string url) {
  std::lock_guard lock(m_);
  s_.listening = std::move(url);
}

void DaemonStatus::setOutputDirectory(std::string dir) {
  std::lock_guard lock(m_);
  s_.outputDirectory = std::move(dir);
}

void DaemonStatus::setLastCycle(CycleStatus cycle) {
  std::lock_guard lock(m_);
  s_.lastCycle = std::move(cycle);
}

void DaemonStatus::setNextCycle(std::optional<TimePoint> t) {
  std::lock_guard lock(m_);
  s_.nextCycle = t;
}

void DaemonStatus::setTokenWatcherRunning(bool running) {
  std::lock_guard lock(m_);
  s_.tokenWatcherRunning = running;
}

void DaemonStatus::setEventSubSource(std::function<std::optional<EventSubStatus>()> source) {
  std::lock_guard lock(m_);
  eventsub_ = std::move(source);
}

DaemonStatus::Snapshot DaemonStatus::snapshot() const {
  std::function<std::optional<EventSubStatus>()> eventsub;
  Snapshot out;
  {
    std::lock_guard lock(m_);
    out = s_;
    // Copied, so that a setter replacing the source meanwhile cannot destroy the function during
    // the call below.
    eventsub = eventsub_;
  }
  // Outside the lock: the source takes locks of its own.
  if (eventsub) out.eventsub = eventsub();
  return out;
}

}  // namespace of
