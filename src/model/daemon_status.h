// DaemonStatus: what "/status" shows beside the shared references (the signed-in user and its
// token are read from `user` when asked): where the daemon listens, when it started, the last
// refresh cycle, the next one, whether the token watcher still runs, and the EventSub client's
// state when there is one. Written by the tasks that know each part, read by the status
// endpoint; safe from every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/time_point.h"

namespace of {

// One refresh cycle as the status shows it.
struct CycleStatus {
  TimePoint start;
  Duration duration{0};
  // Request name ("users", "channel", ...) and its outcome: "ok", "nothing collected" or the
  // failure's text, in the order they ran.
  std::vector<std::pair<std::string, std::string>> requests;
};

// The EventSub client's state, as its task reports it.
struct EventSubStatus {
  bool connected = false;
  TimePoint connectedSince;  // zero while not connected
  std::vector<std::string> subscriptions;  // the subscription types in force
  uint64_t reconnects = 0;
};

class DaemonStatus {
 public:
  struct Snapshot {
    TimePoint started;
    std::string listening;        // "http://localhost:8080"; empty until the listener is up
    std::string outputDirectory;  // absolute
    std::optional<CycleStatus> lastCycle;
    std::optional<TimePoint> nextCycle;
    bool tokenWatcherRunning = true;
    std::optional<EventSubStatus> eventsub;  // absent while there is no EventSub client
  };

  void setStarted(TimePoint t);
  void setListening(std::string url);
  void setOutputDirectory(std::string dir);
  void setLastCycle(CycleStatus cycle);
  void setNextCycle(std::optional<TimePoint> t);
  void setTokenWatcherRunning(bool running);
  // Where the EventSub client's state is read (called on every snapshot; must not block);
  // nothing while the client is switched off.
  void setEventSubSource(std::function<std::optional<EventSubStatus>()> source);

  Snapshot snapshot() const;

 private:
  mutable std::mutex m_;
  Snapshot s_;
  std::function<std::optional<EventSubStatus>()> eventsub_;
};

}  // namespace of
