#include "model/settings.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "core/yaml_scalar.h"

namespace of {
namespace {

const char* const kScopes[] = {
    "channel:read:subscriptions", "user:read:broadcast", "chat:read",
    "chat:edit",                  "channel_read",        "channel_editor",
    "channel_subscriptions",      "channel:moderate",    "bits:read",
    "channel:read:redemptions",
    // Needed by the followers request.
    "moderator:read:followers",
};

constexpr std::string_view kDefaultApiURL = "https://api.twitch.tv";
constexpr std::string_view kDefaultIdURL = "https://id.twitch.tv";

// YAML allows only printable characters in valid UTF-8 (tab and line breaks aside).
// yaml-cpp does not check this, so binary input would otherwise decode as text.
std::optional<std::string> checkCharacters(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') ++line;
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        return "yaml: control characters are not allowed (line " + std::to_string(line) + ")";
      }
      ++i;
      continue;
    }
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len != 0 && i + len <= text.size();
    char32_t r = valid ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; valid && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      r = (r << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && r >= kMin[len] && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    if (!valid) return "yaml: invalid UTF-8 (line " + std::to_string(line) + ")";
    bool printable = r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
                     r >= 0x10000;
    if (!printable) {
      return "yaml: control characters are not allowed (line " + std::to_string(line) + ")";
    }
    i += len;
  }
  return std::nullopt;
}

// The tag of a value as the error texts name it.
std::string tagOf(const YAML::Node& node) {
  if (node.IsSequence()) return "!!seq";
  if (node.IsMap()) return "!!map";
  if (node.IsNull()) return "!!null";
  if (node.Tag() == "?") return std::string(plainScalarTag(node.Scalar()));
  const std::string& tag = node.Tag();
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.rfind(kCore, 0) == 0) return "!!" + tag.substr(kCore.size());
  if (tag == "!") return "!!str";
  return tag;
}

// Collects the failing fields of one decode, one line each.
class Errors {
 public:
  void cannotUnmarshal(const YAML::Node& node, std::string_view into) {
    std::string line = "line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " +
                       tagOf(node);
    if (node.IsScalar()) {
      // Long values are cut so that a stray secret does not end up whole in the log.
      std::string value = node.Scalar();
      if (value.size() > 10) value = value.substr(0, 7) + "...";
      line += " `" + value + "`";
    }
    line += " into ";
    line += into;
    add(line);
  }
  void add(std::string line) { lines_.push_back(std::move(line)); }
  bool empty() const { return lines_.empty(); }
  std::string text() const {
    std::string out = "yaml: unmarshal errors:";
    for (const std::string& l : lines_) out += "\n  " + l;
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// A plain scalar, or one explicitly tagged as a number, may be read as a number.
bool mayBeNumber(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

void decodeText(const YAML::Node& node, std::string& out, Errors& errors) {
  if (node.IsNull()) {
    out.clear();
  } else if (node.IsScalar()) {
    out = node.Scalar();
  } else {
    errors.cannotUnmarshal(node, "string");
  }
}

void decodeInt(const YAML::Node& node, int64_t& out, Errors& errors) {
  if (node.IsNull()) {
    out = 0;
    return;
  }
  if (node.IsScalar() && mayBeNumber(node)) {
    const std::string& text = node.Scalar();
    if (auto v = parseYamlInt(text)) {
      out = *v;
      return;
    }
    if (auto f = parseYamlFloat(text)) {
      if (auto v = truncateToInt64(*f)) {
        out = *v;
        return;
      }
    }
  }
  errors.cannotUnmarshal(node, "int64");
}

void decodeDuration(const YAML::Node& node, Duration& out, Errors& errors) {
  if (node.IsNull()) {
    out = Duration{0};
    return;
  }
  if (node.IsScalar()) {
    const std::string& text = node.Scalar();
    // A bare number counts nanoseconds.
    if (mayBeNumber(node)) {
      if (auto v = parseYamlInt(text)) {
        out = Duration{*v};
        return;
      }
      if (auto f = parseYamlFloat(text)) {
        if (auto v = truncateToInt64(*f)) {
          out = Duration{*v};
          return;
        }
        errors.cannotUnmarshal(node, "duration");
        return;
      }
    }
    if (auto d = parseDuration(text)) {
      out = *d;
      return;
    }
  }
  errors.cannotUnmarshal(node, "duration");
}

// The base URL of a Twitch service: null keeps the default, a trailing "/" is dropped.
void decodeBaseURL(const YAML::Node& node, std::string_view key, std::string& out,
                   std::string_view fallback, Errors& errors) {
  if (node.IsNull()) {
    out = std::string(fallback);
    return;
  }
  if (!node.IsScalar()) {
    errors.cannotUnmarshal(node, "string");
    return;
  }
  std::string url = node.Scalar();
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) {
    out = std::string(fallback);
    return;
  }
  // Only web addresses: the HTTP client would otherwise follow file:// and other schemes.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    errors.add("line " + std::to_string(node.Mark().line + 1) + ": " + std::string(key) +
               " must begin with http:// or https://");
    return;
  }
  out = std::move(url);
}

}  // namespace

Result<Settings> decodeSettings(std::string_view yaml) {
  if (yaml.size() > kMaxSettingsSize) {
    return Error{"yaml: file larger than " + std::to_string(kMaxSettingsSize) + " bytes"};
  }
  if (auto bad = checkCharacters(yaml)) return Error{*bad};

  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"yaml: unreadable document"};
  }

  Settings s;
  Errors errors;
  try {
    if (root.IsNull()) {
      // An empty or comment-only input has no document at all.
      if (root.Mark().line < 0) return Error{"EOF"};
      return s;
    }
    if (!root.IsMap()) {
      errors.cannotUnmarshal(root, "settings");
      return Error{errors.text()};
    }
    for (auto it = root.begin(); it != root.end(); ++it) {
      // The iterator hands out a temporary pair: copy the nodes (they are handles).
      const YAML::Node keyNode = it->first;
      const YAML::Node value = it->second;
      if (!keyNode.IsScalar()) continue;
      const std::string& key = keyNode.Scalar();
      if (key == "client_id") {
        decodeText(value, s.ClientID, errors);
      } else if (key == "client_secret") {
        decodeText(value, s.ClientSecret, errors);
      } else if (key == "max_followers") {
        decodeInt(value, s.MaxFollowers, errors);
      } else if (key == "max_subs") {
        decodeInt(value, s.MaxSubs, errors);
      } else if (key == "redirect_url") {
        decodeText(value, s.RedirectURL, errors);
      } else if (key == "update_interval") {
        decodeDuration(value, s.UpdateInterval, errors);
      } else if (key == "verification_token") {
        decodeText(value, s.VerificationToken, errors);
      } else if (key == "webserver_port") {
        decodeText(value, s.WebserverPort, errors);
      } else if (key == "twitch_api_url") {
        decodeBaseURL(value, key, s.TwitchApiURL, kDefaultApiURL, errors);
      } else if (key == "twitch_id_url") {
        decodeBaseURL(value, key, s.TwitchIdURL, kDefaultIdURL, errors);
      }
    }
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  if (!errors.empty()) return Error{errors.text()};
  return s;
}

OAuthConfig makeOAuthConfig(const Settings& settings) {
  OAuthConfig c;
  c.ClientID = settings.ClientID;
  c.ClientSecret = settings.ClientSecret;
  c.AuthURL = settings.TwitchIdURL + "/oauth2/authorize";
  c.TokenURL = settings.TwitchIdURL + "/oauth2/token";
  c.RedirectURL = settings.RedirectURL;
  c.Scopes.assign(std::begin(kScopes), std::end(kScopes));
  return c;
}

}  // namespace of
