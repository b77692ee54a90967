#include "daemon/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/publish.h"
#include "log/log.h"

namespace of {

bool stopDaemon(const StopOptions& options, std::function<void()> stopServing) {
  if (stopServing) {
    // A handler in the middle of a sign-in may hold the server's stop for a while: the
    // process does not wait for it, only for the saves.
    std::thread(std::move(stopServing)).detach();
  }
  // The last state of the coalesced directories (followers/, subscriptions/) reaches its
  // files before the gate closes.
  publisher().flush();
  // From here on no save begins, so none can be cut short by the exit.
  const bool finished = options.gate->closeAndDrain(options.saveLimit);
  log::info("Stopping");
  return finished;
}

StopOnSignals::StopOnSignals(StopOptions options) : options_(options) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { waitForSignals(); });
  thread_.detach();
}

void StopOnSignals::setStopServing(std::function<void()> stop) {
  std::lock_guard lock(m_);
  stopServing_ = std::move(stop);
}

bool StopOnSignals::stopping() const {
  std::lock_guard lock(m_);
  return stopping_;
}

void StopOnSignals::waitForSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void()> stopServing;
    {
      std::lock_guard lock(m_);
      if (stopping_) std::_Exit(1);  // the second signal: at once
      stopping_ = true;
      stopServing = stopServing_;
    }
    std::thread([this, stopServing] {
      stopDaemon(options_, stopServing);
      std::fflush(stderr);
      std::_Exit(0);
    }).detach();
  }
}

}  // namespace of
