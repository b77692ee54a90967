/*
 * Turns the text of a settings file into a Settings record or a single Error. The text passes a
 * size check and checkCharacters before yaml-cpp parses it; decodeSettings then walks the
 * top-level keys and hands each known one to its decoder in kSettingsKeys. The decoders share one
 * Errors collector and carry on after a bad value, so the collector is read only once the walk is
 * over. makeOAuthConfig derives the OAuth client configuration from a finished record.
 */
#include "model/settings.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/template.h"
#include "core/yaml_scalar.h"
#include "log/log.h"
#include "model/label_names.h"
#include "text/utf8.h"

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

// These repeat the member initialisers in settings.h and must stay equal to them: an absent key
// keeps the initialiser, while a key with a null or empty value gets the constant.
constexpr std::string_view kDefaultApiURL = "https://api.twitch.tv";
constexpr std::string_view kDefaultIdURL = "https://id.twitch.tv";
constexpr std::string_view kDefaultEventSubURL = "wss://eventsub.wss.twitch.tv/ws";

// YAML allows only printable characters in valid UTF-8 (tab and line breaks aside).
// yaml-cpp does not check this, so binary input would otherwise decode as text.
std::optional<std::string> checkCharacters(std::string_view text) {
  // Only "\n" advances the count, so a "\r\n" pair counts as one line.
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
    char32_t r = 0;
    const size_t len = utf8::decode(text, i, r);
    if (len == 0) return "yaml: invalid UTF-8 (line " + std::to_string(line) + ")";
    // What stays out above ASCII is U+0080 to U+009F except U+0085, the surrogates, U+FFFE and
    // U+FFFF.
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
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so a plain value's type has
  // to be worked out from its text, while a quoted one is a string whatever it holds.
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
    // yaml-cpp counts lines from 0, hence the + 1 wherever a mark is printed.
    std::string line = "line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " +
                       tagOf(node);
    if (node.IsScalar()) {
      // Long values are cut so that a stray secret does not end up whole in the log.
      std::string value = node.Scalar();
      // Eleven bytes or more become the first seven and "...", so "abcdefghijk" shows as
      // "abcdefg...", while a value of exactly ten bytes is shown whole.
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
  // A quoted "5" carries the tag "!" and is therefore refused as an int64, although its text would
  // parse.
  const std::string& tag = node.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

// Null gives the empty string. A sequence or mapping is recorded as an error and leaves `out` as
// it was.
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
    // The integer reading comes first so that large values keep every digit; going through a
    // floating-point number would round those above 2^53.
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
      // Text that reads as a float but does not fit an int64 is reported here at once and does not
      // go on to parseDuration. Quoted text skips both number readings and can only be a duration
      // text.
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

// labels: a mapping from a file name to a template. A bad name, a template that does not
// parse or names an unknown placeholder fails the decode with a line naming the label.
void decodeLabels(const YAML::Node& node, std::map<std::string, std::string>& out,
                  Errors& errors) {
  out.clear();
  if (node.IsNull()) return;
  if (!node.IsMap()) {
    errors.cannotUnmarshal(node, "map[string]string");
    return;
  }
  // Each bad label adds its line and the loop moves on, so one decode reports problems in several
  // labels together.
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node keyNode = it->first;
    const YAML::Node value = it->second;
    if (!keyNode.IsScalar()) {
      errors.cannotUnmarshal(keyNode, "string");
      continue;
    }
    const std::string& name = keyNode.Scalar();
    const std::string where =
        "line " + std::to_string(keyNode.Mark().line + 1) + ": label " + log::quote(name) + ": ";
    if (auto problem = labelFileNameProblem(name)) {
      errors.add(where + *problem);
      continue;
    }
    std::string text;
    // A null value is an empty template, so the label is kept with empty text instead of being
    // refused.
    if (!value.IsNull()) {
      if (!value.IsScalar()) {
        errors.cannotUnmarshal(value, "string");
        continue;
      }
      text = value.Scalar();
    }
    // The parsed form serves only as a check; the map receives the raw text, so whoever uses the
    // label has to parse it again.
    Result<Template> parsed = Template::parse(text);
    if (!parsed) {
      errors.add(where + parsed.error().message);
      continue;
    }
    bool known = true;
    for (const std::string& placeholder : parsed->names()) {
      if (!isLabelPlaceholder(placeholder)) {
        errors.add(where + "unknown placeholder " + log::quote("{" + placeholder + "}"));
        // The first unknown placeholder settles the matter, so a label adds at most one such line.
        known = false;
        break;
      }
    }
    if (known) out[name] = std::move(text);
  }
}

// The EventSub WebSocket address: null or empty keeps the default; only ws:// and wss://.
void decodeEventSubURL(const YAML::Node& node, std::string& out, Errors& errors) {
  if (node.IsNull()) {
    out = std::string(kDefaultEventSubURL);
    return;
  }
  if (!node.IsScalar()) {
    errors.cannotUnmarshal(node, "string");
    return;
  }
  // Unlike the base URLs, this address keeps a trailing slash, which may be part of the path.
  const std::string& url = node.Scalar();
  if (url.empty()) {
    out = std::string(kDefaultEventSubURL);
    return;
  }
  if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) {
    errors.add("line " + std::to_string(node.Mark().line + 1) +
               ": twitch_eventsub_url must begin with ws:// or wss://");
    return;
  }
  out = url;
}

// "eventsub": only the text "off" turns the client off.
void decodeSwitch(const YAML::Node& node, bool& on, Errors& errors) {
  std::string text;
  decodeText(node, text, errors);
  // The comparison is exact and works on the scalar's text, so off and "off" both turn the client
  // off, while false, OFF, null and an empty value leave it on.
  on = text != "off";
}

// Every top-level key the settings file knows, with the decoding of its field. Add a key here
// and nothing else: the decoder and the unknown-key warnings both read this table.
struct SettingsKey {
  std::string_view key;
  // A plain function pointer is enough because the lambdas in the table capture nothing; all they
  // work on arrives through the parameters.
  void (*decode)(const YAML::Node& value, Settings& s, Errors& errors);
};

// The order matters beyond lookup: settingsKeys returns it, and suggestKey settles ties by it.
const SettingsKey kSettingsKeys[] = {
    {"client_id", [](const YAML::Node& v, Settings& s, Errors& e) { decodeText(v, s.ClientID, e); }},
    {"client_secret",
     [](const YAML::Node& v, Settings& s, Errors& e) { decodeText(v, s.ClientSecret, e); }},
    {"max_followers",
     [](const YAML::Node& v, Settings& s, Errors& e) { decodeInt(v, s.MaxFollowers, e); }},
    {"max_subs", [](const YAML::Node& v, Settings& s, Errors& e) { decodeInt(v, s.MaxSubs, e); }},
    {"redirect_url",
     [](const YAML::Node& v, Settings& s, Errors& e) { decodeText(v, s.RedirectURL, e); }},
    {"update_interval",
     [](const YAML::Node& v, Settings& s, Errors& e) { decodeDuration(v, s.UpdateInterval, e); }},
    {"verification_token",
     [](const YAML::Node& v, Settings& s, Errors& e) { decodeText(v, s.VerificationToken, e); }},
    {"webserver_port",
     [](const YAML::Node& v, Settings& s, Errors& e) { decodeText(v, s.WebserverPort, e); }},
    {"twitch_api_url",
     [](const YAML::Node& v, Settings& s, Errors& e) {
       decodeBaseURL(v, "twitch_api_url", s.TwitchApiURL, kDefaultApiURL, e);
     }},
    {"twitch_id_url",
     [](const YAML::Node& v, Settings& s, Errors& e) {
       decodeBaseURL(v, "twitch_id_url", s.TwitchIdURL, kDefaultIdURL, e);
     }},
    {"helix_page_size",
     [](const YAML::Node& v, Settings& s, Errors& e) {
       decodeInt(v, s.HelixPageSize, e);
       // A value that decodeInt refuses leaves the field unchanged, so a lone bad value stays at 0
       // and does not get a second line for the range. 0 and 100 both pass.
       if (s.HelixPageSize < 0 || s.HelixPageSize > 100) {
         e.add("line " + std::to_string(v.Mark().line + 1) +
               ": helix_page_size must be between 0 and 100");
       }
     }},
    {"labels", [](const YAML::Node& v, Settings& s, Errors& e) { decodeLabels(v, s.Labels, e); }},
    {"twitch_eventsub_url",
     [](const YAML::Node& v, Settings& s, Errors& e) { decodeEventSubURL(v, s.TwitchEventSubURL, e); }},
    {"eventsub", [](const YAML::Node& v, Settings& s, Errors& e) { decodeSwitch(v, s.EventSub, e); }},
};

// Matches exactly, including case. The pointer leads into the static table and stays valid; null
// means the key is unknown.
const SettingsKey* findKey(std::string_view key) {
  for (const SettingsKey& k : kSettingsKeys) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

// Edits between two keys (insert, delete, replace, or swap two neighbours), stopping early
// once every path is past `limit`.
size_t editDistance(std::string_view a, std::string_view b, size_t limit) {
  // The length difference is a lower bound on the edits, so "max_subs" (8) against
  // "twitch_eventsub_url" (19) with limit 2 returns 3 without building a table. limit + 1 stands
  // for "too far", not for the true distance.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  // Three rows suffice: `cur` is row i, `prev` row i - 1, and `before` row i - 2, which only the
  // swap of neighbours needs.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    size_t rowMin = cur[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // For "lables" against "labels", i = 5 and j = 5 find "le" facing "el"; before[3] is 0, so
      // the swap costs 1 where two replacements would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      rowMin = std::min(rowMin, cur[j]);
    }
    // Row minimums do not fall from one row to the next, so once this one is past the limit the
    // final distance must be too.
    if (rowMin > limit) return limit + 1;
    // Rotates the rows without allocating: `prev` receives the row just filled, and `cur` the
    // oldest one, to be overwritten.
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[b.size()];
}

}  // namespace

std::vector<std::string_view> settingsKeys() {
  std::vector<std::string_view> keys;
  for (const SettingsKey& k : kSettingsKeys) keys.push_back(k.key);
  return keys;
}

std::string suggestKey(std::string_view unknown) {
  std::string_view best;
  // One above the limit given to editDistance, so its "too far" result of 3 cannot win. The strict
  // comparison below keeps the earlier key on a tie, and with no match `best` stays empty.
  size_t bestDistance = 3;
  for (const SettingsKey& k : kSettingsKeys) {
    size_t d = editDistance(unknown, k.key, 2);
    if (d < bestDistance) {
      bestDistance = d;
      best = k.key;
    }
  }
  return std::string(best);
}

Result<Settings> decodeSettings(std::string_view yaml, SettingsNotices* notices) {
  if (yaml.size() > kMaxSettingsSize) {
    return Error{"yaml: file larger than " + std::to_string(kMaxSettingsSize) + " bytes"};
  }
  if (auto bad = checkCharacters(yaml)) return Error{*bad};

  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing; they are turned into an Error here so that callers
  // deal with a Result only.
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
      // An explicit null document such as "~" does have a position, so it succeeds with the
      // default settings, and both credentials count as empty.
      if (notices) notices->empty = {"client_id", "client_secret"};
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
      // A key that is itself a sequence or mapping is skipped without a notice, as it has no text
      // to report.
      if (!keyNode.IsScalar()) continue;
      const std::string& key = keyNode.Scalar();
      if (const SettingsKey* known = findKey(key)) {
        known->decode(value, s, errors);
      } else if (notices) {
        notices->unknown.push_back({key, keyNode.Mark().line + 1, suggestKey(key)});
      }
    }
    if (notices) {
      // Checked after the walk, so a missing key, a null and an empty string all count alike.
      // Entries are appended, so `notices` should arrive empty.
      if (s.ClientID.empty()) notices->empty.push_back("client_id");
      if (s.ClientSecret.empty()) notices->empty.push_back("client_secret");
    }
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  // By now `notices` may already be filled, so its content describes an accepted file only when
  // the result is a success.
  if (!errors.empty()) return Error{errors.text()};
  return s;
}

OAuthConfig makeOAuthConfig(const Settings& settings) {
  OAuthConfig c;
  c.ClientID = settings.ClientID;
  c.ClientSecret = settings.ClientSecret;
  // The identity URL must not end in a slash, or the address would contain "//oauth2";
  // decodeBaseURL sees to that for decoded settings.
  c.AuthURL = settings.TwitchIdURL + "/oauth2/authorize";
  c.TokenURL = settings.TwitchIdURL + "/oauth2/token";
  c.RedirectURL = settings.RedirectURL;
  c.Scopes.assign(std::begin(kScopes), std::end(kScopes));
  return c;
}

}  // namespace of
