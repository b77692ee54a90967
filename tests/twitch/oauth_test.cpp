#include "twitch/oauth.h"

#include <gtest/gtest.h>

#include "model/settings.h"
#include "support/mock_twitch.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::MockReply;
using test::MockTwitch;
using test::TokenPolicy;

TimePoint at(int64_t seconds, int32_t nanos = 0) {
  TimePoint t;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

TEST(TokenUsable, TenSecondMarginAndZeroExpiry) {
  const TimePoint now = at(1'600'000'000, 500);
  auto token = [](std::string access, TimePoint expiry) {
    return OAuthToken{std::move(access), "bearer", "rt", expiry};
  };
  struct Case {
    const char* name;
    std::optional<OAuthToken> token;
    bool usable;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"empty access token", token("", TimePoint{}), false},
      {"no expiry", token("a", TimePoint{}), true},
      {"an hour ahead", token("a", at(now.seconds + 3600)), true},
      {"exactly 10 s ahead", token("a", at(now.seconds + 10, 500)), true},
      {"10 s less 1 ns ahead", token("a", at(now.seconds + 10, 499)), false},
      {"5 s ahead", token("a", at(now.seconds + 5)), false},
      {"past", token("a", at(now.seconds - 100)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenUsable(c.token ? &*c.token : nullptr, now), c.usable) << c.name;
  }
}

const std::vector<std::string> kScopes = {
    "channel:read:subscriptions", "user:read:broadcast",   "chat:read",
    "chat:edit",                  "channel_read",          "channel_editor",
    "channel_subscriptions",      "channel:moderate",      "bits:read",
    "channel:read:redemptions",   "user:read:email"};

TEST(AuthCodeURL, SortedEncodedAndOptionalParameters) {
  OAuthConfig c;
  c.ClientID = "cid";
  c.AuthURL = "https://id.twitch.tv/oauth2/authorize";
  c.RedirectURL = "http://localhost:8080/callback";
  c.Scopes = kScopes;
  EXPECT_EQ(authCodeURL(c, "s t&x"),
            "https://id.twitch.tv/oauth2/authorize?access_type=offline&client_id=cid"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback&response_type=code"
            "&scope=channel%3Aread%3Asubscriptions+user%3Aread%3Abroadcast+chat%3Aread"
            "+chat%3Aedit+channel_read+channel_editor+channel_subscriptions+channel%3Amoderate"
            "+bits%3Aread+channel%3Aread%3Aredemptions+user%3Aread%3Aemail&state=s+t%26x");

  OAuthConfig bare;
  bare.AuthURL = "https://id.example/authorize?tenant=1";
  EXPECT_EQ(authCodeURL(bare, ""),
            "https://id.example/authorize?tenant=1&access_type=offline&client_id="
            "&response_type=code");
  bare.Scopes = {"chat:read"};
  EXPECT_EQ(authCodeURL(bare, "st"),
            "https://id.example/authorize?tenant=1&access_type=offline&client_id="
            "&response_type=code&scope=chat%3Aread&state=st");
}

// The daemon's own configuration: Twitch's endpoints and the eleven scopes, in their order.
TEST(AuthCodeURL, DaemonConfigAsksForElevenScopes) {
  Settings settings;
  settings.ClientID = "cid";
  settings.RedirectURL = "http://localhost:8080/callback";
  EXPECT_EQ(authCodeURL(makeOAuthConfig(settings), "st"),
            "https://id.twitch.tv/oauth2/authorize?access_type=offline&client_id=cid"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback&response_type=code"
            "&scope=channel%3Aread%3Asubscriptions+user%3Aread%3Abroadcast+chat%3Aread"
            "+chat%3Aedit+channel_read+channel_editor+channel_subscriptions+channel%3Amoderate"
            "+bits%3Aread+channel%3Aread%3Aredemptions+moderator%3Aread%3Afollowers&state=st");
}

class TokenRequest : public ::testing::Test {
 protected:
  void SetUp() override { clearRememberedAuthStyles(); }
  void TearDown() override { clearRememberedAuthStyles(); }

  OAuthConfig config(std::string id = "my id", std::string secret = "s&cr t") const {
    OAuthConfig c;
    c.ClientID = std::move(id);
    c.ClientSecret = std::move(secret);
    c.TokenURL = mock.baseUrl() + "/oauth2/token";
    return c;
  }
  static FormParams codeParams() {
    return {{"grant_type", "authorization_code"},
            {"code", "c 1"},
            {"redirect_uri", "http://localhost/callback"},
            {"access_type", "offline"}};
  }

  MockTwitch mock;
};

TEST_F(TokenRequest, HeaderStyleBodyAndHeadersExactly) {
  int64_t before = TimePoint::now().seconds;
  auto t = exchangeToken(config(), codeParams());
  int64_t after = TimePoint::now().seconds;
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->AccessToken, "mock-access-1");
  EXPECT_EQ(t->TokenType, "bearer");
  EXPECT_EQ(t->RefreshToken, "mock-refresh");
  EXPECT_EQ(t->Expiry.zone, TimePoint::Zone::Local);
  EXPECT_GE(t->Expiry.seconds, before + 3600);
  EXPECT_LE(t->Expiry.seconds, after + 3600);

  auto log = mock.requestsTo("/oauth2/token");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // "my+id:s%26cr+t": id and secret are form-escaped before the Basic encoding.
  EXPECT_EQ(log[0].header("Authorization"), "Basic bXkraWQ6cyUyNmNyK3Q=");
  EXPECT_EQ(log[0].body,
            "access_type=offline&code=c+1&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Flocalhost%2Fcallback");
  EXPECT_EQ(rememberedAuthStyle(config().TokenURL), AuthStyle::InHeader);
}

TEST_F(TokenRequest, ProbeFallsBackToTheBodyAndRemembersIt) {
  TokenPolicy p;
  p.acceptBasic = false;
  mock.setTokenPolicy(p);
  auto t = exchangeToken(config(), codeParams());
  ASSERT_TRUE(t.ok()) << t.error().message;
  auto log = mock.requestsTo("/oauth2/token");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].hasHeader("Authorization"));
  EXPECT_EQ(log[0].body.find("client_id"), std::string::npos);
  EXPECT_FALSE(log[1].hasHeader("Authorization"));
  EXPECT_EQ(log[1].body,
            "access_type=offline&client_id=my+id&client_secret=s%26cr+t&code=c+1"
            "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%2Fcallback");
  EXPECT_EQ(rememberedAuthStyle(config().TokenURL), AuthStyle::InParams);

  // Later requests to that endpoint, refreshes included, go straight to the body style;
  // an empty secret is left out.
  mock.clearLog();
  auto old = std::make_shared<const OAuthToken>(OAuthToken{"a", "", "old-rt", TimePoint{}});
  auto r = refreshToken(config("my id", ""), old);
  ASSERT_TRUE(r.ok()) << r.error().message;
  log = mock.requestsTo("/oauth2/token");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].hasHeader("Authorization"));
  EXPECT_EQ(log[0].body, "client_id=my+id&grant_type=refresh_token&refresh_token=old-rt");
}

TEST_F(TokenRequest, BothStylesRefusedRemembersNothing) {
  TokenPolicy p;
  p.refuse = true;
  mock.setTokenPolicy(p);
  for (int round = 0; round < 2; ++round) {
    auto t = exchangeToken(config(), codeParams());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message,
              "oauth2: cannot fetch token: 400 Bad Request\n"
              "Response: {\"status\":400,\"message\":\"Invalid refresh token\"}");
    EXPECT_EQ(rememberedAuthStyle(config().TokenURL), std::nullopt);
  }
  EXPECT_EQ(mock.requestsTo("/oauth2/token").size(), 4u);
}

TEST_F(TokenRequest, DeadlineCoversBothAttempts) {
  TokenPolicy p;
  p.acceptBasic = false;  // the header attempt fails after the delay, the body one would pass
  p.delay = 300ms;
  mock.setTokenPolicy(p);
  auto start = std::chrono::steady_clock::now();
  auto t = exchangeToken(config(), codeParams(), start + 450ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "context deadline exceeded");
  EXPECT_EQ(mock.requestsTo("/oauth2/token").size(), 2u);
  // The second attempt was cut at the shared deadline (without it, it would have passed at
  // 600 ms); the time is only bounded, generously, against a hang.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(rememberedAuthStyle(config().TokenURL), std::nullopt);
}

TEST_F(TokenRequest, ExpiresInRules) {
  struct Case {
    std::optional<std::string> expiresIn;
    bool form;
    std::optional<int64_t> seconds;  // nullopt: no expiry
    bool fails = false;
  } cases[] = {
      {"3600", false, 3600},
      {"\"3600\"", false, 3600},
      {"null", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
      {"0", false, std::nullopt},
      {"-5", false, -5},
      {"99999999999999999999", false, 2147483647},
      {"\"9999999999\"", false, 2147483647},
      {"1.5", false, std::nullopt, true},
      {"1e3", false, std::nullopt, true},
      {"\"soon\"", false, std::nullopt, true},
      {"true", false, std::nullopt, true},
      {"3600", true, 3600},
      {"soon", true, std::nullopt},
      {std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TokenPolicy p;
    p.expiresIn = c.expiresIn;
    p.formAnswer = c.form;
    mock.setTokenPolicy(p);
    std::string name = c.expiresIn.value_or("(missing)") + (c.form ? " form" : " json");
    int64_t before = TimePoint::now().seconds;
    auto t = exchangeToken(config(), codeParams());
    int64_t after = TimePoint::now().seconds;
    if (c.fails) {
      EXPECT_FALSE(t.ok()) << name;
      continue;
    }
    ASSERT_TRUE(t.ok()) << name << ": " << t.error().message;
    if (!c.seconds) {
      EXPECT_TRUE(t->Expiry.isZero()) << name;
    } else {
      EXPECT_GE(t->Expiry.seconds, before + *c.seconds) << name;
      EXPECT_LE(t->Expiry.seconds, after + *c.seconds) << name;
    }
  }
}

TEST_F(TokenRequest, AnswerReading) {
  MockReply form;
  form.contentType = "text/plain; charset=utf-8";
  form.body = "access_token=a%2Bb&token_type=mac&refresh_token=r";
  MockReply json;
  json.body = R"({"access_token":"at","token_type":null,"refresh_token":"","x":[1,{"y":2}]})";
  MockReply empty;
  empty.body = R"({"token_type":"bearer","expires_in":10})";
  MockReply notJson;
  notJson.body = "<html>";
  MockReply array;
  array.body = R"([{"access_token":"a"}])";
  MockReply trailing;
  trailing.body = R"({"access_token":"a"} x)";
  MockReply wrongType;
  wrongType.body = R"({"access_token":5})";
  MockReply badForm;
  badForm.contentType = "application/x-www-form-urlencoded";
  badForm.body = "access_token=%zz";
  // The closing part lies beyond the 1 MiB that is read.
  MockReply huge;
  huge.body = R"({"access_token":"a","pad":")" + std::string(kTokenBodyLimit, 'x') + "\"}";
  MockReply refused;
  refused.status = 401;
  refused.body = "no";
  MockReply cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n{";

  struct Case {
    const char* name;
    MockReply reply;
    std::string access;  // expected access token, or the exact failure text below
    std::string failure;
  } cases[] = {
      {"form answer", form, "a+b", ""},
      {"json answer", json, "at", ""},
      {"no access token", empty, "", "oauth2: server response missing access_token"},
      {"refused", refused, "", "oauth2: cannot fetch token: 401 Unauthorized\nResponse: no"},
      {"body cut short", cut, "", "oauth2: cannot fetch token: unexpected EOF"},
      {"not json", notJson, "", "*"},
      {"array", array, "", "*"},
      {"trailing data", trailing, "", "*"},
      {"wrong type", wrongType, "", "*"},
      {"bad form", badForm, "", "*"},
      {"over 1 MiB", huge, "", "*"},
  };
  for (const auto& c : cases) {
    clearRememberedAuthStyles();
    mock.setRoute("/oauth2/token", c.reply);
    auto t = exchangeToken(config(), codeParams());
    if (c.failure.empty()) {
      ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message;
      EXPECT_EQ(t->AccessToken, c.access) << c.name;
    } else {
      ASSERT_FALSE(t.ok()) << c.name;
      if (c.failure != "*") {
        EXPECT_EQ(t.error().message, c.failure) << c.name;
      }
    }
  }
  mock.setRoute("/oauth2/token", form);
  auto t = exchangeToken(config(), codeParams());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->TokenType, "mac");
  EXPECT_EQ(t->RefreshToken, "r");
}

TEST_F(TokenRequest, RefreshCarriesTheRefreshTokenOverOrRefusesWithoutOne) {
  TokenPolicy p;
  p.refreshToken = std::nullopt;
  mock.setTokenPolicy(p);
  auto old = std::make_shared<const OAuthToken>(OAuthToken{"a", "bearer", "old-rt", at(0)});
  auto r = refreshToken(config(), old);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->RefreshToken, "old-rt");
  EXPECT_EQ(mock.requestsTo("/oauth2/token").back().body,
            "grant_type=refresh_token&refresh_token=old-rt");

  mock.clearLog();
  auto none = std::make_shared<const OAuthToken>(OAuthToken{"a", "bearer", "", at(0)});
  for (const auto& t : {none, std::shared_ptr<const OAuthToken>{}}) {
    auto f = refreshToken(config(), t);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, "oauth2: token expired and refresh token is not set");
  }
  EXPECT_TRUE(mock.requests().empty());
}

class Authorized : public TokenRequest {
 protected:
  std::string helix() const { return mock.baseUrl() + "/helix/users"; }
  std::shared_ptr<const OAuthConfig> cfg() const {
    return std::make_shared<const OAuthConfig>(config());
  }
};

TEST_F(Authorized, AuthorizationHeaderNormalisesTheTokenType) {
  mock.setRoute("/helix/users", MockReply{});
  struct Case {
    std::string type, sent;
  } cases[] = {{"bearer", "Bearer"}, {"BeArEr", "Bearer"}, {"", "Bearer"},
               {"mac", "MAC"},       {"Mac", "MAC"},       {"BASIC", "Basic"},
               {"OAuth", "OAuth"},   {"bearer2", "bearer2"}};
  for (const auto& c : cases) {
    auto token = std::make_shared<const OAuthToken>(OAuthToken{"tok", c.type, "", TimePoint{}});
    AuthorizedClient client(cfg(), token);
    auto r = client.get(helix(), {{"Client-ID", "cid"}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto sent = mock.requestsTo("/helix/users").back();
    EXPECT_EQ(sent.header("Authorization"), c.sent + " tok") << c.type;
    EXPECT_EQ(sent.header("Client-ID"), "cid");
  }
  EXPECT_TRUE(mock.requestsTo("/oauth2/token").empty());
}

TEST_F(Authorized, RefreshesForItsOwnRequestOnly) {
  mock.setRoute("/helix/users", MockReply{});
  // Expires within the 10 s margin: counts as expired.
  auto stored = std::make_shared<const OAuthToken>(
      OAuthToken{"stale", "bearer", "rt-1", TimePoint::now().plusSecondsLocal(5)});
  const OAuthToken copy = *stored;
  for (int page = 1; page <= 2; ++page) {
    AuthorizedClient client(cfg(), stored);
    auto r = client.get(helix());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(mock.requestsTo("/helix/users").back().header("Authorization"),
              "Bearer mock-access-" + std::to_string(page));
    EXPECT_EQ(client.usedToken()->AccessToken, "mock-access-" + std::to_string(page));
  }
  // One refresh per client; the stored token is left as it was.
  EXPECT_EQ(mock.requestsTo("/oauth2/token").size(), 2u);
  EXPECT_EQ(stored->AccessToken, copy.AccessToken);
  EXPECT_EQ(stored->RefreshToken, copy.RefreshToken);
  EXPECT_EQ(stored->Expiry, copy.Expiry);
}

TEST_F(Authorized, FailedRefreshSendsNothingAndNamesTheRequest) {
  mock.setRoute("/helix/users", MockReply{});
  auto expired = std::make_shared<const OAuthToken>(OAuthToken{"old", "bearer", "", at(0)});
  AuthorizedClient client(cfg(), expired);
  auto r = client.get(helix());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Get \"" + helix() + "\": oauth2: token expired and refresh token is not set");
  EXPECT_TRUE(mock.requests().empty());

  TokenPolicy p;
  p.refuse = true;
  mock.setTokenPolicy(p);
  auto revoked = std::make_shared<const OAuthToken>(OAuthToken{"", "bearer", "rt", TimePoint{}});
  AuthorizedClient again(cfg(), revoked);
  auto f = again.get(helix());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message.rfind("Get \"" + helix() + "\": oauth2: cannot fetch token: 400 "
                                    "Bad Request\nResponse: ",
                                    0),
            0u)
      << f.error().message;
  EXPECT_TRUE(mock.requestsTo("/helix/users").empty());
}

}  // namespace
}  // namespace of
