// Settings (the decoded settings file) and OAuthConfig (the OAuth client configuration
// built from it). Both are immutable once published; see model/state.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace of {

using Duration = std::chrono::nanoseconds;

struct Settings {
  std::string ClientID;
  std::string ClientSecret;
  int64_t MaxFollowers = 0;
  int64_t MaxSubs = 0;
  std::string RedirectURL;
  Duration UpdateInterval{0};
  std::string VerificationToken;
  std::string WebserverPort;
  // Where the Helix API and the identity service live; a trailing "/" is dropped.
  std::string TwitchApiURL = "https://api.twitch.tv";
  std::string TwitchIdURL = "https://id.twitch.tv";
};

struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;   // TwitchIdURL + "/oauth2/authorize"
  std::string TokenURL;  // TwitchIdURL + "/oauth2/token"
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  // Client authentication is always detected automatically (see twitch/oauth.h).
};

}  // namespace of
