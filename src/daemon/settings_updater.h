// Loading the settings file into the process-wide `settings` and `twitchOauthConfig`, and
// the task that reloads it. loadSettings must not run twice at once (one writer); the
// records it publishes may be read from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/duration.h"
#include "core/result.h"
#include "daemon/periodic_timer.h"

namespace of {

// Reads the whole file; failures carry the system's text, "open <path>: <reason>".
Result<std::string> readSettingsFile(const std::string& path);

// Reads and decodes cfg.SettingsFile; on success publishes `settings`, then
// `twitchOauthConfig`. On failure logs "Unable to read %s" or "Unable to decode %s" with
// "error" and keeps the previous records. Returns whether the load succeeded.
bool loadSettings();

// Loads once, then starts the reload task: loadSettings on every tick of `period`, the
// first one period from now. The task runs until the returned timer is stopped or destroyed.
std::unique_ptr<PeriodicTimer> settingsUpdater(Duration period = std::chrono::seconds(60));

// Returns once `settings` holds a record (after a successful load by the reload task).
void waitForSettings(Duration poll = std::chrono::milliseconds(200));

}  // namespace of
