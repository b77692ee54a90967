// The token watcher: once per period it checks the signed-in user's token and, when it is no
// longer usable, refreshes it, puts the new token into that user and has ".user.json" written
// again. It runs on a thread of its own and ends for good after its first failed refresh.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "core/duration.h"
#include "daemon/periodic_timer.h"
#include "twitch/http_client.h"

namespace of {

struct TokenWatcherOptions {
  Duration period = std::chrono::seconds(3600);
  // Where the save after a replacement writes the user.
  std::string userFile = ".user.json";
  HttpClient* http = nullptr;  // null: the process-wide client
  // Starts the save after a replacement without waiting for it; empty: saveUser(userFile) on
  // a detached thread. Tests that must know when every save has ended pass their own.
  std::function<void(const std::string& userFile)> startSave;
  // Ends the watcher (for tests); the daemon's watcher ends only by a failed refresh.
  std::stop_token stop;
  TimerClock clock;  // the steady clock; tests move their own
};

// One check. Returns false when the refresh failed (logged as
// "Unable to get token from config"), which ends the watcher.
bool checkTokenOnce(const TokenWatcherOptions& options = {});

// Runs checkTokenOnce on every tick of a fixed-rate timer, the first one period after the
// call, until a check fails or options.stop is requested. Blocks the calling thread.
void checkUserToken(const TokenWatcherOptions& options = {});

}  // namespace of
