#include "web/signin.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/form.h"
#include "core/placeholders.h"
#include "core/flatten.h"
#include "log/log.h"
#include "model/records.h"
#include "model/globals.h"
#include "twitch/oauth.h"
#include "twitch/user_store.h"

namespace of {
namespace web {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, so a guess learns nothing from the timing
  // about how many of its leading bytes were right.
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | (x ^ y);
  }
  return diff == 0;
}

void handleTwitchLogin(const Request& req, Response& res) {
  auto current = settings.load();
  auto config = twitchOauthConfig.load();
  if (!current || !config) {
    // Not reachable in the daemon, which serves only once settings exist.
    standardError(res, 503, "503 Service Unavailable");
    return;
  }
  redirect(req, res, authCodeURL(*config, current->VerificationToken), 307);
}

namespace {

// The broadcaster who signs in again keeps the records the daemon holds for them, so that
// "/data" and the pages reading it never go blank until the next cycle; the fresh users record
// of the sign-in stays.
void carryRecordsOver(const User& from, User& to) {
  if (!to.TwitchUser.load()) to.TwitchUser.store(from.TwitchUser.load());
  to.TwitchChannel.store(from.TwitchChannel.load());
  to.TwitchFollowers.store(from.TwitchFollowers.load());
  to.TwitchSubscriptions.store(from.TwitchSubscriptions.load());
  to.TwitchStream.store(from.TwitchStream.load());
}

// The sign-in itself; false when it failed (already logged).
bool signIn(std::string_view state, std::string_view code, const SignInOptions& options) {
  auto current = settings.load();
  auto config = twitchOauthConfig.load();
  if (!current || !config) return false;

  // A wrong state is an outside request, not a fault of the daemon: log it and carry on.
  if (!constantTimeEqual(state, current->VerificationToken)) {
    log::error("invalid oauth state");
    return false;
  }

  FormParams params{{"grant_type", "authorization_code"}, {"code", std::string(code)}};
  if (!config->RedirectURL.empty()) params.emplace_back("redirect_uri", config->RedirectURL);
  params.emplace_back("access_type", "offline");
  const Deadline deadline = std::chrono::steady_clock::now() + options.exchangeDeadline;
  HttpClient& http = options.http ? *options.http : defaultHttpClient();
  Result<OAuthToken> token = exchangeToken(*config, std::move(params), deadline, http);
  if (!token) {
    log::error("code exchange failed", {{"error", token.error().message}});
    return false;
  }

  auto created = createUser(std::make_shared<const OAuthToken>(std::move(token).value()));
  if (!created) {
    log::error("Unable to get user", {{"error", created.error().message}});
    return false;
  }
  std::shared_ptr<User> signedIn = std::move(created).value();
  if (auto previous = user.load(); previous && previous->ID == signedIn->ID) {
    carryRecordsOver(*previous, *signedIn);
  }
  user.store(signedIn);
  auto twitchUser = signedIn->TwitchUser.load();
  log::info("User: " + formatUserPlusV(signedIn.get()) +
            ", User: " + formatPlusV(twitchUser.get()));
  saveUser(options.userFile);
  return true;
}

}  // namespace

void twitchAuthToToken(std::string_view state, std::string_view code, const Response&,
                       const Request&, const SignInOptions& options) {
  if (!signIn(state, code, options) && !user.load() && options.loginURL) {
    log::info("Not signed in", {{"url", options.loginURL()}});
  }
}

Handler twitchCallbackHandler(SignInOptions options) {
  return [options = std::move(options)](const Request& req, Response& res) {
    const std::vector<std::string> values = req.formValues({"state", "code"});
    const std::string& state = values[0];
    const std::string& code = values[1];
    twitchAuthToToken(state, code, res, req, options);
    redirect(req, res, "/", 307);
  };
}

void handleTwitchCallback(const Request& req, Response& res) {
  static const Handler handler = twitchCallbackHandler({});
  handler(req, res);
}

}  // namespace web
}  // namespace of
