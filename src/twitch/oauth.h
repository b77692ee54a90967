// OAuth 2.0 for Twitch's identity service: token validity, the token request (code exchange
// and refresh) with client-authentication probing, the authorize URL, and the authorised
// client that adds "Authorization" to a request. All functions are thread-safe; the table of
// remembered client-authentication styles is process-wide and guarded by a lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/form.h"
#include "core/result.h"
#include "core/time_point.h"
#include "model/oauth_token.h"
#include "model/settings.h"
#include "twitch/http_client.h"

namespace of {

// Usable: present, a non-empty access token, and either no expiry (the zero point) or `now`
// not later than 10 seconds before the expiry.
bool tokenUsable(const OAuthToken* token, const TimePoint& now);
inline bool tokenUsable(const std::shared_ptr<const OAuthToken>& token, const TimePoint& now) {
  return tokenUsable(token.get(), now);
}

// Token answers are read up to this many bytes.
inline constexpr size_t kTokenBodyLimit = 1 << 20;

// How the client id and secret reach the token endpoint.
enum class AuthStyle {
  InHeader,  // HTTP Basic, id and secret form-escaped first
  InParams,  // client_id and client_secret in the form body (each when not empty)
};

// The token request: POST of `params` (sorted, form-encoded) to config.TokenURL. Uses the
// style remembered for that URL, else tries the header style and then the body style and
// remembers the one that worked. `deadline` bounds both attempts together. When `params`
// holds refresh_token and the answer none, the token keeps the one sent.
// Failure texts: "oauth2: cannot fetch token: 400 Bad Request\nResponse: <body>",
// "oauth2: server response missing access_token", "context deadline exceeded", or the
// HTTP client's transport failure.
Result<OAuthToken> exchangeToken(const OAuthConfig& config, FormParams params,
                                 std::optional<Deadline> deadline = std::nullopt,
                                 HttpSender& http = defaultHttpClient());

// The refresh exchange (grant_type=refresh_token), no deadline. Without a token or its
// refresh token nothing is sent and the failure reads
// "oauth2: token expired and refresh token is not set".
Result<OAuthToken> refreshToken(const OAuthConfig& config,
                                const std::shared_ptr<const OAuthToken>& token,
                                HttpSender& http = defaultHttpClient());

inline constexpr std::string_view kNoRefreshToken =
    "oauth2: token expired and refresh token is not set";

// The authorize URL for the browser: config.AuthURL, "?" (or "&" when it holds a query), then
// access_type=offline, client_id, redirect_uri (when set), response_type=code, scope (scopes
// joined by spaces, when any) and state (when not empty), sorted and form-encoded.
std::string authCodeURL(const OAuthConfig& config, std::string_view state);

// The style remembered for a token endpoint URL, if any; and the test seam to forget all.
std::optional<AuthStyle> rememberedAuthStyle(const std::string& tokenURL);
void clearRememberedAuthStyles();

// "Bearer" for an empty type or "bearer" in any case, "MAC" for "mac", "Basic" for "basic"
// (any case); any other type as it is.
std::string normalizedTokenType(std::string_view type);

// An HTTP client for one request on behalf of the user: built from a configuration snapshot
// and the user's current token. When the token is not usable it refreshes for this request
// only (the user's stored token is never touched). Not shared between threads.
class AuthorizedClient {
 public:
  AuthorizedClient(std::shared_ptr<const OAuthConfig> config,
                   std::shared_ptr<const OAuthToken> token,
                   HttpSender& http = defaultHttpClient());

  // Sends `request` with "Authorization: <type> <access token>" added after its headers.
  // A failed refresh sends nothing; its text then names method and URL:
  //   Get "URL": oauth2: token expired and refresh token is not set
  Result<HttpResponse> send(HttpRequest request);
  Result<HttpResponse> get(std::string url, HttpHeaders headers = {});

  // The token the last send used (the given one or a refreshed one); null before a send.
  std::shared_ptr<const OAuthToken> usedToken() const { return used_; }

 private:
  std::shared_ptr<const OAuthConfig> config_;
  std::shared_ptr<const OAuthToken> token_;
  std::shared_ptr<const OAuthToken> used_;
  HttpSender& http_;
};

}  // namespace of
