/*
 * Keeps the rate-limit figures from response headers and provides sleeps that a shutdown can
 * interrupt. observe() merges each answer into the shared state, emptyUntil() derives from it how
 * long to hold back, and refilled() must follow that wait. Both process-wide objects guard their
 * state with their own mutex.
 */
#include "twitch/rate_limit.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace of {

namespace {

std::optional<int64_t> headerInteger(const HttpResponse& answer, std::string_view name) {
  std::string text = answer.header(name);
  int64_t v = 0;
  // The whole text must be a number: "800" is read, while "800 " and "+800" give none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

WallClock::time_point fromUnixSeconds(int64_t s) {
  // Far-off values are held at about 290 years either way rather than overflowing.
  constexpr int64_t kBound = int64_t{1} << 33;
  return WallClock::time_point(std::chrono::seconds(std::clamp(s, -kBound, kBound)));
}

}  // namespace

std::optional<WallClock::time_point> rateLimitReset(const HttpResponse& answer) {
  auto s = headerInteger(answer, "Ratelimit-Reset");
  if (!s) return std::nullopt;
  return fromUnixSeconds(*s);
}

void HelixRateLimit::observe(const HttpResponse& answer) {
  auto limit = headerInteger(answer, "Ratelimit-Limit");
  auto remaining = headerInteger(answer, "Ratelimit-Remaining");
  auto reset = headerInteger(answer, "Ratelimit-Reset");
  std::lock_guard lock(m_);
  if (limit) state_.limit = limit;
  if (remaining) state_.remaining = remaining;
  if (reset) state_.reset = reset;
}

std::optional<WallClock::time_point> HelixRateLimit::emptyUntil() const {
  std::lock_guard lock(m_);
  // An unknown count does not hold requests back. The time returned may already have passed.
  if (!state_.remaining || *state_.remaining > 0 || !state_.reset) return std::nullopt;
  return fromUnixSeconds(*state_.reset);
}

void HelixRateLimit::refilled() {
  std::lock_guard lock(m_);
  // Otherwise emptyUntil() would go on returning the old reset time.
  state_.remaining.reset();
}

RateLimitState HelixRateLimit::state() const {
  std::lock_guard lock(m_);
  return state_;
}

void HelixRateLimit::clear() {
  std::lock_guard lock(m_);
  state_ = {};
}

HelixRateLimit& helixRateLimit() {
  static HelixRateLimit bucket;
  return bucket;
}

bool WaitGate::sleepFor(Duration d) {
  std::unique_lock lock(m_);
  // The predicate ignores spurious wakeups and returns at once when the gate is already stopped.
  if (d > Duration::zero()) cv_.wait_for(lock, d, [this] { return stopped_; });
  return !stopped_;
}

void WaitGate::stop() {
  {
    // Setting the flag under the lock keeps a sleeper from missing the wakeup between its check
    // and its wait.
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool WaitGate::stopped() const {
  std::lock_guard lock(m_);
  return stopped_;
}

WaitGate& helixWaits() {
  static WaitGate gate;
  return gate;
}

}  // namespace of
