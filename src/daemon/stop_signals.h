// StopOnSignals: the daemon's orderly stop on SIGTERM or SIGINT. The first signal stops the
// web server from accepting connections, lets the saves in progress finish (at most
// `saveLimit`), logs "Stopping" and ends the process with status 0; a second signal ends it
// at once with status 1. Construct it in main before any other thread starts (it blocks the
// two signals for every thread made afterwards); setStopServing may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "core/duration.h"
#include "core/save_gate.h"

namespace of {

struct StopOptions {
  Duration saveLimit = std::chrono::seconds(5);
  SaveGate* gate = &saveGate;
};

// The stop itself, without signals and without ending the process: runs `stopServing` (on a
// thread of its own, not waited for), flushes the held-back writes, closes the gate, waits for
// the saves in progress (at most the limit), logs "Stopping". Returns whether every save
// finished in time.
bool stopDaemon(const StopOptions& options, std::function<void()> stopServing);

class StopOnSignals {
 public:
  // Must live until the process ends (its thread keeps using it).
  explicit StopOnSignals(StopOptions options = {});
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // What stops the web server's accepting (once it exists).
  void setStopServing(std::function<void()> stop);
  // Whether a stop has begun (main then waits for the process to end).
  bool stopping() const;

 private:
  void waitForSignals();

  StopOptions options_;
  mutable std::mutex m_;
  std::function<void()> stopServing_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace of
