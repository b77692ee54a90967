// Duration: a signed count of nanoseconds, with the daemon's text form ("1m30s") and its
// parser ("2h45m", "1.5h", "-300ms"). Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace of {

using Duration = std::chrono::nanoseconds;

// "20s", "1m30s", "1h0m0s", "10.5s", "0s", "-1m0s"; below one second "1.5ms", "2µs", "90ns".
std::string formatDuration(Duration d);

// An optional sign, then one or more numbers (with optional fraction) each followed by a
// unit among ns, us, µs, μs, ms, s, m, h; or a lone "0". Fails on overflow.
Result<Duration> parseDuration(std::string_view text);

}  // namespace of
