// The Helix rate-limit bucket as Twitch's answers last described it, one for the process
// (the refresh cycle and the EventSub subscription requests draw on the same points), and
// the waits of Helix requests, which a stopping daemon cuts short. Both are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/duration.h"
#include "twitch/http_client.h"

namespace of {

using WallClock = std::chrono::system_clock;

// What the last answers said; a value stays until an answer carries a readable new one.
struct RateLimitState {
  std::optional<int64_t> limit;      // Ratelimit-Limit: the bucket's size
  std::optional<int64_t> remaining;  // Ratelimit-Remaining: points left
  std::optional<int64_t> reset;      // Ratelimit-Reset: Unix seconds when the bucket is full
};

// "Ratelimit-Reset" of an answer as a point in time; none when missing or not an integer.
std::optional<WallClock::time_point> rateLimitReset(const HttpResponse& answer);

class HelixRateLimit {
 public:
  // Keeps Ratelimit-Limit, -Remaining and -Reset of an answer (each one that is readable).
  void observe(const HttpResponse& answer);
  // The reset time while the last answer left no points; none otherwise.
  std::optional<WallClock::time_point> emptyUntil() const;
  // The wait for the reset is over: the points count as unknown until the next answer.
  void refilled();
  RateLimitState state() const;
  void clear();

 private:
  mutable std::mutex m_;
  RateLimitState state_;
};

// The bucket of this process.
HelixRateLimit& helixRateLimit();

// Sleeps that end early, for good, once stop() is called.
class WaitGate {
 public:
  // False when the gate was stopped before or during the sleep.
  bool sleepFor(Duration d);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The gate of every Helix wait in this process; the daemon stops it when it shuts down.
WaitGate& helixWaits();

}  // namespace of
