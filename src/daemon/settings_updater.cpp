#include "daemon/settings_updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/cli.h"
#include "log/log.h"
#include "model/settings.h"
#include "model/globals.h"

namespace of {
namespace {

// The C library's text for an error number with its first letter in lower case.
std::string errorText(int err) {
  // strerrordesc_np, unlike strerror, is safe from any thread.
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + ('a' - 'A'));
  return text;
}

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + errorText(errno)};
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error{"read " + path + ": " + errorText(err)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Read one byte past the limit at most, so an endless file cannot fill the memory;
    // decoding then refuses it.
    if (content.size() > kMaxSettingsSize) break;
  }
  ::close(fd);
  return content;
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
  loadSettings();
  return std::make_unique<PeriodicTimer>(period, [] { loadSettings(); });
}

}  // namespace of
