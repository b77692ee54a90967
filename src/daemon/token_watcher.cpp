#include "daemon/token_watcher.h"

#include <memory>
#include <thread>

#include "daemon/periodic_timer.h"
#include "log/log.h"
#include "model/globals.h"
#include "twitch/oauth.h"
#include "twitch/user_store.h"

namespace of {

bool checkTokenOnce(const TokenWatcherOptions& options) {
  // The whole check works on this user, even when a sign-in replaces `user` meanwhile.
  std::shared_ptr<User> u = user.load();
  if (!u) return true;
  std::shared_ptr<const OAuthToken> token = u->Token.load();
  std::shared_ptr<const OAuthConfig> config = twitchOauthConfig.load();
  if (!config) return true;  // no settings loaded yet: nothing to refresh with

  if (tokenUsable(token, TimePoint::now())) return true;

  HttpClient& http = options.http ? *options.http : defaultHttpClient();
  Result<OAuthToken> fresh = refreshToken(*config, token, http);
  if (!fresh) {
    log::error("Unable to get token from config", {{"error", fresh.error().message}});
    return false;
  }
  const std::string& before = token ? token->AccessToken : std::string();
  if (fresh->AccessToken == before) return true;

  u->Token.store(std::make_shared<const OAuthToken>(std::move(fresh).value()));
  // The save writes whatever `user` holds when it runs; the watcher does not wait for it.
  if (options.startSave) {
    options.startSave(options.userFile);
  } else {
    std::thread([file = options.userFile] { saveUser(file); }).detach();
  }
  return true;
}

void checkUserToken(const TokenWatcherOptions& options) {
  std::stop_source ended;
  std::stop_callback forward(options.stop, [&ended] { ended.request_stop(); });
  runEvery(
      options.period,
      [&] {
        if (!checkTokenOnce(options)) ended.request_stop();
      },
      ended.get_token(), options.clock);
}

}  // namespace of
