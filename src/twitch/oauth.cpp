/*
 * Turns client settings and grant parameters into a token, and puts a usable token on outgoing
 * requests. exchangeToken picks a client-authentication style and leaves the work to tokenAttempt,
 * which sends the form, reads the answer as JSON or form text into an Answer and builds the token
 * from it. The table of styles is shared by the whole process, and its lock is held for lookups
 * and updates, not while a request runs. AuthorizedClient checks its token before sending and,
 * when that is unusable, goes through refreshToken and so through the same exchange.
 */
#include "twitch/oauth.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>

#include <boost/json/basic_parser_impl.hpp>

#include "core/json_reader.h"
#include "core/media_type.h"
#include "log/log.h"
#include "text/ascii.h"

namespace of {

namespace {

// Token lifetimes in seconds are held to the signed 32-bit range, about 68 years either way, so
// adding one to the current time stays within reach.
constexpr int64_t kMaxExpiresIn = std::numeric_limits<int32_t>::max();
constexpr int64_t kMinExpiresIn = std::numeric_limits<int32_t>::min();

// Standard base64 with padding, for the Basic credentials.
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
  // giving 19, 22, 5, 46 and so "TWFu". The uint8_t casts keep bytes above 0x7F from being
  // sign-extended into the other positions.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // One or two bytes left over are padded with zero bits, and "=" fills the group up to four
  // characters: "M" gives "TQ==" and "Ma" gives "TWE=". An input length divisible by three takes
  // neither branch.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decimal integer text (optional sign) within 64 bits, clamped to the 32-bit range.
std::optional<int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // Digits are still checked after accumulation stops, so trailing junk is refused however long
  // the number is. For "99999999999", v stops growing at 9999999999 and the clamp returns
  // 2147483647.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the clamp the exact value no longer matters.
    if (v <= kMaxExpiresIn) v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  return std::clamp(v, kMinExpiresIn, kMaxExpiresIn);
}

// A JSON number literal: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view s) {
  size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one, which is what the
  // fraction and the exponent each require.
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone: for "03600" i stops at 1, and the final length check refuses
  // the text.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The members of a token answer that matter, as they were written.
struct TokenMember {
  enum class Kind { Missing, Null, String, Number, Other } kind = Kind::Missing;
  std::string text;  // the string's value or the number's literal
};

// Reads the top-level object of a JSON token answer, keeping the four members of interest.
class TokenAnswerHandler {
 public:
  // The parser requires these limits of its handler. They are left open here because tokenAttempt
  // already caps the size of the body.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Holds whatever members the top-level object has, not just the ones looked up later. The
  // transparent comparison lets find() take a string_view without building a string.
  std::map<std::string, TokenMember, std::less<>> members;
  bool topIsObject = false;

  using ec = boost::json::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) {
    if (depth_ == 0) topIsObject = true;
    // Recorded before the depth goes up, so a nested object counts as the value of its member,
    // while the top-level object itself, at depth 0, is not recorded.
    valueAtMember(TokenMember::Kind::Other, {});
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, ec&) {
    --depth_;
    return true;
  }
  bool on_array_begin(ec&) {
    // A top-level array also brings the depth to 1, so its elements are filed under an empty key.
    // That has no effect on the result, since topIsObject stays false and parseJsonAnswer refuses
    // the answer.
    valueAtMember(TokenMember::Kind::Other, {});
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, ec&) {
    --depth_;
    return true;
  }
  // The parser may deliver a key, string or number in pieces. They gather in part_ until the
  // closing call brings the last one, and only at depth 1, where the text is needed.
  bool on_key_part(sv s, std::size_t, ec&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec&) {
    if (depth_ == 1) {
      part_.append(s.data(), s.size());
      key_ = std::move(part_);
    }
    part_.clear();
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec&) { return scalar(TokenMember::Kind::String, s); }
  bool on_number_part(sv s, ec&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  // The literal is kept instead of the converted value, so that parseInteger can tell 3600 from
  // 3600.0 and refuse the latter.
  bool on_int64(int64_t, sv s, ec&) { return scalar(TokenMember::Kind::Number, s); }
  bool on_uint64(uint64_t, sv s, ec&) { return scalar(TokenMember::Kind::Number, s); }
  bool on_double(double, sv s, ec&) { return scalar(TokenMember::Kind::Number, s); }
  bool on_bool(bool, ec&) { return scalar(TokenMember::Kind::Other, {}); }
  bool on_null(ec&) { return scalar(TokenMember::Kind::Null, {}); }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  bool scalar(TokenMember::Kind kind, sv last) {
    part_.append(last.data(), last.size());
    valueAtMember(kind, std::move(part_));
    part_.clear();
    return true;
  }
  // Records the value of a member of the top-level object (the last one of a name wins).
  void valueAtMember(TokenMember::Kind kind, std::string text) {
    // Values deeper down are dropped here, so an "access_token" inside a nested object cannot
    // replace the top-level one.
    if (depth_ != 1) return;
    members[key_] = TokenMember{kind, std::move(text)};
  }

  int depth_ = 0;
  std::string key_;
  std::string part_;
};

struct Answer {
  std::string accessToken, tokenType, refreshToken;
  int64_t expiresIn = 0;
};

Result<Answer> parseJsonAnswer(std::string_view body) {
  boost::json::parse_options opts;
  opts.max_depth = kJsonMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<TokenAnswerHandler> parser(opts);
  boost::json::error_code ec;
  // Passing false says that no more input follows, so a body that breaks off in the middle of a
  // value is an error and not a pause.
  size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return Error{"oauth2: cannot parse json: " + ec.message()};
  // The parser stops after the first complete value without an error, so anything behind it shows
  // only as unread bytes: for {"a":1}{} it uses 7 of 9.
  if (used != body.size()) return Error{"oauth2: cannot parse json: data after the top-level value"};
  const TokenAnswerHandler& h = parser.handler();
  if (!h.topIsObject) return Error{"oauth2: cannot parse json: the answer is not an object"};

  Answer a;
  // A null member is treated like an absent one and leaves the field empty. Any other kind but a
  // string fails the whole answer.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"access_token", &a.accessToken},
                          {"token_type", &a.tokenType},
                          {"refresh_token", &a.refreshToken}}) {
    auto it = h.members.find(key);
    if (it == h.members.end() || it->second.kind == TokenMember::Kind::Null) continue;
    if (it->second.kind != TokenMember::Kind::String) {
      return Error{"oauth2: cannot parse json: " + std::string(key) + " is not a string"};
    }
    *out = it->second.text;
  }
  auto it = h.members.find("expires_in");
  if (it != h.members.end() && it->second.kind != TokenMember::Kind::Null) {
    const TokenMember& m = it->second;
    // The lifetime may come as 3600 or as "3600". A string must first match the JSON number
    // grammar, which refuses "+3600" although parseInteger alone would take it; 1e3 passes the
    // grammar but then fails as not an integer.
    bool number = m.kind == TokenMember::Kind::Number ||
                  (m.kind == TokenMember::Kind::String && isJsonNumber(m.text));
    if (!number) return Error{"oauth2: cannot parse json: expires_in is not a number"};
    auto v = parseInteger(m.text);
    if (!v) return Error{"oauth2: cannot parse json: expires_in " + m.text + " is not an integer"};
    a.expiresIn = *v;
  }
  return a;
}

// More lenient than the JSON reader about the lifetime: text that is not an integer counts as 0,
// which gives a token without expiry, instead of failing the answer.
Result<Answer> parseFormAnswer(std::string_view body) {
  auto form = parseForm(body);
  if (!form) return Error{"oauth2: cannot parse response: " + form.error().message};
  Answer a;
  a.accessToken = formValue(*form, "access_token");
  a.tokenType = formValue(*form, "token_type");
  a.refreshToken = formValue(*form, "refresh_token");
  a.expiresIn = parseInteger(formValue(*form, "expires_in")).value_or(0);
  return a;
}

// Without a deadline this is false; the exact moment of the deadline already counts as passed.
bool passed(const std::optional<Deadline>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// One POST to the token endpoint with one client-authentication style.
Result<OAuthToken> tokenAttempt(const OAuthConfig& config, FormParams params, AuthStyle style,
                                const std::optional<Deadline>& deadline, HttpSender& http) {
  // Also stops the second attempt of exchangeToken from sending anything once the first has used
  // up the time.
  if (passed(deadline)) return Error{std::string(kDeadlineExceeded)};
  HttpRequest req;
  req.method = "POST";
  req.url = config.TokenURL;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Taken now because params is moved into the body below, and the token may need this value if
  // the answer brings no new refresh token.
  std::string sentRefresh = formValue(params, "refresh_token");
  if (style == AuthStyle::InParams) {
    if (!config.ClientID.empty()) params.emplace_back("client_id", config.ClientID);
    if (!config.ClientSecret.empty()) params.emplace_back("client_secret", config.ClientSecret);
  } else {
    // Both parts are escaped before they are joined, so a colon inside the id is not mistaken for
    // the separator: "a:b" goes in as "a%3Ab".
    req.headers.emplace_back(
        "Authorization",
        "Basic " + base64(formEscape(config.ClientID) + ":" + formEscape(config.ClientSecret)));
  }
  req.body = encodeForm(std::move(params));
  req.deadline = deadline;
  req.bodyLimit = kTokenBodyLimit;

  auto r = http.send(req);
  bool broken = !r || !r->readError.empty();
  // A transport failure or a broken body after the deadline is reported as the deadline, whatever
  // reason the sender gave. A complete answer that arrives late is still used.
  if (broken && passed(deadline)) return Error{std::string(kDeadlineExceeded)};
  if (!r) return r.error();
  const HttpResponse& res = *r;
  if (!res.readError.empty()) return Error{"oauth2: cannot fetch token: " + res.readError};
  if (res.status < 200 || res.status > 299) {
    return Error{"oauth2: cannot fetch token: " + res.statusLine + "\nResponse: " + res.body};
  }
  std::string type = mediaType(res.header("Content-Type"));
  // JSON is the fallback for other or missing content types; only these two are read as form text.
  auto answer = type == "application/x-www-form-urlencoded" || type == "text/plain"
                    ? parseFormAnswer(res.body)
                    : parseJsonAnswer(res.body);
  if (!answer) return answer.error();
  // A success status without a token is still a failure, so exchangeToken goes on to the other
  // style in this case too.
  if (answer->accessToken.empty()) {
    return Error{"oauth2: server response missing access_token"};
  }
  OAuthToken token;
  token.AccessToken = std::move(answer->accessToken);
  token.TokenType = std::move(answer->tokenType);
  token.RefreshToken =
      answer->refreshToken.empty() ? std::move(sentRefresh) : std::move(answer->refreshToken);
  // A lifetime of 0 leaves Expiry at its zero point, which tokenUsable reads as no expiry. A
  // negative one puts the expiry in the past.
  if (answer->expiresIn != 0) token.Expiry = TimePoint::now().plusSecondsLocal(answer->expiresIn);
  return token;
}

// Token endpoint URL -> the client-authentication style that worked there.
std::mutex stylesMutex;
// Callers must hold stylesMutex for as long as they use the returned reference or an iterator into
// the table.
std::map<std::string, AuthStyle>& styles() {
  static std::map<std::string, AuthStyle> table;
  return table;
}

}  // namespace

bool tokenUsable(const OAuthToken* token, const TimePoint& now) {
  if (!token || token->AccessToken.empty()) return false;
  if (token->Expiry.isZero()) return true;
  // The margin keeps a token from running out on its way to the server: with an expiry of 12:00:00
  // it is usable at 11:59:50 and no longer at 11:59:51.
  TimePoint limit = token->Expiry;
  limit.seconds -= 10;
  return compareInstant(now, limit) <= 0;
}

std::optional<AuthStyle> rememberedAuthStyle(const std::string& tokenURL) {
  std::lock_guard lock(stylesMutex);
  auto it = styles().find(tokenURL);
  if (it == styles().end()) return std::nullopt;
  return it->second;
}

void clearRememberedAuthStyles() {
  std::lock_guard lock(stylesMutex);
  styles().clear();
}

Result<OAuthToken> exchangeToken(const OAuthConfig& config, FormParams params,
                                 std::optional<Deadline> deadline, HttpSender& http) {
  // With a remembered style there is a single attempt: its failure goes straight to the caller,
  // and the entry stays in the table.
  if (auto style = rememberedAuthStyle(config.TokenURL)) {
    return tokenAttempt(config, std::move(params), *style, deadline, http);
  }
  // params is copied here because the second attempt may need it again. When both attempts fail,
  // the caller gets the error of the second.
  auto first = tokenAttempt(config, params, AuthStyle::InHeader, deadline, http);
  AuthStyle style = AuthStyle::InHeader;
  if (!first) {
    first = tokenAttempt(config, std::move(params), AuthStyle::InParams, deadline, http);
    style = AuthStyle::InParams;
  }
  if (first) {
    // Locked only after the requests are done, so threads may probe the same URL at the same time;
    // the last one to finish sets the entry.
    std::lock_guard lock(stylesMutex);
    styles()[config.TokenURL] = style;
  }
  return first;
}

Result<OAuthToken> refreshToken(const OAuthConfig& config,
                                const std::shared_ptr<const OAuthToken>& token,
                                HttpSender& http) {
  if (!token || token->RefreshToken.empty()) return Error{std::string(kNoRefreshToken)};
  return exchangeToken(config,
                       {{"grant_type", "refresh_token"}, {"refresh_token", token->RefreshToken}},
                       std::nullopt, http);
}

std::string authCodeURL(const OAuthConfig& config, std::string_view state) {
  FormParams params{{"access_type", "offline"},
                    {"client_id", config.ClientID},
                    {"response_type", "code"}};
  if (!config.RedirectURL.empty()) params.emplace_back("redirect_uri", config.RedirectURL);
  if (!config.Scopes.empty()) {
    std::string scope;
    for (const auto& s : config.Scopes) {
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    params.emplace_back("scope", std::move(scope));
  }
  if (!state.empty()) params.emplace_back("state", std::string(state));
  const std::string& base = config.AuthURL;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + encodeForm(std::move(params));
}

std::string normalizedTokenType(std::string_view type) {
  std::string l = asciiLowered(type);
  if (l.empty() || l == "bearer") return "Bearer";
  if (l == "mac") return "MAC";
  if (l == "basic") return "Basic";
  return std::string(type);
}

AuthorizedClient::AuthorizedClient(std::shared_ptr<const OAuthConfig> config,
                                   std::shared_ptr<const OAuthToken> token, HttpSender& http)
    : config_(std::move(config)), token_(std::move(token)), http_(http) {}

Result<HttpResponse> AuthorizedClient::send(HttpRequest request) {
  std::shared_ptr<const OAuthToken> token = token_;
  if (!tokenUsable(token, TimePoint::now())) {
    // The refreshed token serves this request only; the caller's stored token stays.
    Result<OAuthToken> fresh = config_ ? refreshToken(*config_, token, http_)
                                       : Result<OAuthToken>(Error{"oauth2: no client configuration"});
    if (!fresh) {
      return Error{methodWord(request.method) + " " + log::quote(request.url) + ": " +
                   fresh.error().message};
    }
    token = std::make_shared<const OAuthToken>(std::move(fresh).value());
  }
  // Set before the request goes out, so usedToken() gives the token even when the send fails. A
  // failed refresh returns earlier and leaves the previous value.
  used_ = token;
  // Removes the caller's own Authorization headers in any letter case, so that exactly one is
  // sent.
  std::erase_if(request.headers, [](const auto& h) { return equalsIgnoreCase(h.first, "authorization"); });
  request.headers.emplace_back("Authorization",
                               normalizedTokenType(token->TokenType) + " " + token->AccessToken);
  return http_.send(request);
}

Result<HttpResponse> AuthorizedClient::get(std::string url, HttpHeaders headers) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  return send(std::move(r));
}

}  // namespace of
