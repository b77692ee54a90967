// Loading the settings file into the process-wide `settings` and `twitchOauthConfig`, and
// the task that reloads it. loadSettings must not run twice at once (one writer); the
// records it publishes may be read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/result.h"
#include "daemon/periodic_timer.h"

namespace of {

// Reads the whole file; failures carry the system's text, "open <path>: <reason>".
Result<std::string> readSettingsFile(const std::string& path);

inline constexpr std::string_view kEmptyCredentialMessage =
    "Setting is empty: register an application at https://dev.twitch.tv/console/apps and copy "
    "its client id and secret here";

// Reads and decodes cfg.SettingsFile; on success publishes `settings`, then
// `twitchOauthConfig`. On failure logs "Unable to read %s" or "Unable to decode %s" with
// "error" and keeps the previous records. Returns whether the load succeeded.
// A successful load also warns once about each unknown top-level key ("Unknown setting" with
// key, line and did_you_mean) and each empty credential (with key); the same warnings are not
// written again on later reloads until the file's warnings change.
bool loadSettings();
// Test seam: the next load writes its warnings even when they are the same as the last ones.
void forgetSettingsNotices();

// Loads once (a missing file is followed by one info record saying that it is read again
// every period and that settings.example.yml is a template), then starts the reload task: loadSettings on every tick of `period`, the
// first one period from now. The task runs until the returned timer is stopped or destroyed.
std::unique_ptr<PeriodicTimer> settingsUpdater(Duration period = std::chrono::seconds(60));

// Returns once `settings` holds a record (after a successful load by the reload task).
void waitForSettings(Duration poll = std::chrono::milliseconds(200));

}  // namespace of
