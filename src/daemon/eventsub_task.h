// The EventSub task: while a user is signed in and the settings allow it, keeps one EventSub
// connection open, subscribes on each new session, puts every notification into the event
// feed and applies it to the records at once; reconnects with backoff, follows Twitch's
// reconnect hand-over, and asks for a catch-up refresh cycle after a drop. It runs on a
// thread of its own and never blocks another task; status() is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/duration.h"
#include "model/daemon_status.h"
#include "model/events.h"
#include "model/user.h"
#include "twitch/eventsub.h"
#include "twitch/helix.h"

namespace of {

struct EventSubTaskOptions {
  // A connection that sent nothing for its keepalive time plus this is dead.
  Duration keepaliveGrace = std::chrono::seconds(5);
  // A new connection (or a reconnect URL) that sends no welcome this long after it was
  // started is given up.
  Duration welcomeTimeout = std::chrono::seconds(15);
  // Reconnects wait backoffBase, doubling up to backoffCap, each plus up to a quarter more at
  // random; a connection that held for stableAfter starts the doubling over.
  Duration backoffBase = std::chrono::seconds(1);
  Duration backoffCap = std::chrono::seconds(60);
  Duration stableAfter = std::chrono::seconds(60);
  // Without a usable or refreshable token: looked at again this often (and whenever the
  // user's token or the user changes).
  Duration tokenRetry = std::chrono::seconds(60);
  // How often the signed-in user and the settings are looked at between messages.
  Duration poll = std::chrono::milliseconds(250);
  // Each subscription request must be answered within this (Twitch wants them all within
  // the welcome's keepalive time).
  Duration subscribeTimeout = std::chrono::seconds(10);
  EventSubConnectOptions connect;  // trusted authorities, open timeout, message cap
  // Reports waiting for the task; a connection stops reading while the queue is full.
  size_t queueLimit = 1024;
  // Message ids remembered to drop redeliveries.
  size_t rememberedIds = 1000;
  // The Helix context of the subscription requests; empty: daemonHelixContext().
  std::function<HelixContext()> helix;
  // Applies an event to the user's records, true when a refresh cycle is wanted; empty:
  // applyEvent.
  std::function<bool(User&, const Event&)> apply;
  // Asks for one immediate refresh cycle; empty: requestRefreshCycle.
  std::function<void()> requestCycle;
  EventFeed* feed = nullptr;  // null: the process-wide eventFeed
  std::stop_token stop;       // ends run() (tests and an orderly stop)
};

class EventSubTask {
 public:
  explicit EventSubTask(EventSubTaskOptions options = {});
  ~EventSubTask();
  EventSubTask(const EventSubTask&) = delete;
  EventSubTask& operator=(const EventSubTask&) = delete;

  // Runs until options.stop is requested. Call once, on a thread of its own.
  void run();

  // The connection's state for "/status".
  EventSubStatus status() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace of
