#include "daemon/settings_updater.h"

#include <mutex>
#include <optional>

#include "core/cli.h"
#include "fs/read_file.h"
#include "log/log.h"
#include "model/settings.h"
#include "model/globals.h"

namespace of {
namespace {

// The notices of the last successful load. A file is read again every minute; its warnings are
// written when they first appear or change, not on every reload.
std::mutex noticesMutex;
std::optional<SettingsNotices> lastNotices;

void logNotices(const SettingsNotices& notices) {
  {
    std::lock_guard lock(noticesMutex);
    if (lastNotices == notices) return;
    lastNotices = notices;
  }
  for (const std::string& key : notices.empty) {
    log::warning(std::string(kEmptyCredentialMessage), {{"key", key}});
  }
  for (const SettingsNotices::UnknownKey& u : notices.unknown) {
    std::vector<log::Field> fields{{"key", u.key}, {"line", std::to_string(u.line)}};
    if (!u.didYouMean.empty()) fields.push_back({"did_you_mean", u.didYouMean});
    log::warning("Unknown setting", std::move(fields));
  }
}

}  // namespace

void forgetSettingsNotices() {
  std::lock_guard lock(noticesMutex);
  lastNotices.reset();
}

Result<std::string> readSettingsFile(const std::string& path) {
  // One byte past the limit at most, so an endless file cannot fill the memory; decoding
  // then refuses it.
  return readWholeFile(path, kMaxSettingsSize + 1);
}

bool loadSettings() {
  const std::string& path = cfg.SettingsFile;
  Result<std::string> content = readSettingsFile(path);
  if (!content) {
    log::error("Unable to read " + path, {{"error", content.error().message}});
    return false;
  }
  SettingsNotices notices;
  Result<Settings> decoded = decodeSettings(*content, &notices);
  if (!decoded) {
    log::error("Unable to decode " + path, {{"error", decoded.error().message}});
    return false;
  }
  logNotices(notices);
  auto fresh = std::make_shared<const Settings>(std::move(decoded).value());
  auto oauth = std::make_shared<const OAuthConfig>(makeOAuthConfig(*fresh));
  settings.store(fresh);
  twitchOauthConfig.store(oauth);
  return true;
}

void waitForSettings(Duration poll) {
  while (!settings.load()) std::this_thread::sleep_for(poll);
}

std::unique_ptr<PeriodicTimer> settingsUpdater(Duration period) {
  if (!loadSettings() && ::access(cfg.SettingsFile.c_str(), F_OK) != 0 && errno == ENOENT) {
    // A first start: say what happens next and where to begin.
    const std::string every =
        period == std::chrono::minutes(1) ? "minute" : formatDuration(period);
    log::info("The settings file is read again every " + every +
                  "; settings.example.yml is a template to copy",
              {{"path", cfg.SettingsFile}});
  }
  return std::make_unique<PeriodicTimer>(period, [] { loadSettings(); });
}

}  // namespace of
