// Settings (the decoded settings file) and OAuthConfig (the OAuth client configuration
// built from it), with the YAML decoding. Both are immutable once published; see model/globals.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/result.h"

namespace of {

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
  // Records asked for per page of followers and subscriptions ("first"), 1..100; 0: the
  // service's default page size, nothing sent.
  int64_t HelixPageSize = 0;
  // Label templates by file name below labels/ (each name checked, each template parsed).
  std::map<std::string, std::string> Labels;
  // The EventSub WebSocket ("twitch_eventsub_url", ws:// or wss://, used as written) and
  // whether the client runs at all ("eventsub": the text "off" turns it off).
  std::string TwitchEventSubURL = "wss://eventsub.wss.twitch.tv/ws";
  bool EventSub = true;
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

// Larger settings files are refused rather than read into memory whole.
inline constexpr size_t kMaxSettingsSize = 1 << 20;

// What a successful decode noticed without failing: top-level keys it does not know (ignored)
// and credentials left empty.
struct SettingsNotices {
  struct UnknownKey {
    std::string key;
    int line = 0;             // 1-based
    std::string didYouMean;   // the closest known key one or two edits away, else ""
    bool operator==(const UnknownKey&) const = default;
  };
  std::vector<UnknownKey> unknown;
  std::vector<std::string> empty;  // "client_id", "client_secret"
  bool operator==(const SettingsNotices&) const = default;
};

// Decodes the first YAML document of a settings file. Any failure (syntax, a wrong type
// in any field) rejects the whole file; the error text lists every failing field with its
// line. An empty or comment-only text fails with "EOF". Keys the decoder does not know are
// ignored; with `notices`, they and the empty credentials are reported there.
Result<Settings> decodeSettings(std::string_view yaml, SettingsNotices* notices = nullptr);

// Every top-level key the decoder knows, in its table's order.
std::vector<std::string_view> settingsKeys();
// The known key closest to `unknown` when one is at most two edits away (ties: table order).
std::string suggestKey(std::string_view unknown);

// The OAuth client configuration for one Settings record.
OAuthConfig makeOAuthConfig(const Settings& settings);

}  // namespace of
