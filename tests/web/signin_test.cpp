// The sign-in through the real server against the mock of Twitch: the authorize redirect, the
// code exchange on the wire, the new user in memory and on disk, and every failure path.
#include "web/signin.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "model/globals.h"
#include "raw_http.h"
#include "support/helix_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "twitch/oauth.h"
#include "web/data_endpoint.h"
#include "web/router.h"
#include "web/server.h"

namespace of::web {
namespace {

using test::get;
using test::rawRequest;

const std::string kUsersBody =
    R"({"data":[{"id":"1234","login":"streamer","display_name":"Streamer","view_count":7}]})";

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    clearRememberedAuthStyles();
    Settings s;
    s.ClientID = "client-id";
    s.ClientSecret = "s3cr+t/=";
    s.RedirectURL = "http://localhost:8080/callback";
    s.VerificationToken = "state-123";
    env_.publish(s);
    test::MockReply users;
    users.body = kUsersBody;
    env_.mock.setRoute("/helix/users", users);

    options_.userFile = dir_.file(".user.json");
    options_.exchangeDeadline = std::chrono::milliseconds(5000);
    startServer();
  }
  void TearDown() override {
    server_->stop();
    clearRememberedAuthStyles();
  }

  void startServer() {
    if (server_) server_->stop();
    router_ = Router();
    router_.exact("/login", handleTwitchLogin)
        .exact("/callback", twitchCallbackHandler(options_))
        .exact("/data", handleData);
    ServerOptions so;
    so.address = "127.0.0.1";
    so.threads = 2;
    server_ = std::make_unique<Server>(router_.handler(), so);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
    port_ = server_->port();
  }

  // A callback that must leave everything as it was: 307 to "/", no new user, no file.
  void expectNothingChanged(const test::RawReply& r, const std::shared_ptr<User>& before) {
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.header("location"), "/");
    EXPECT_EQ(user.load(), before);
    EXPECT_FALSE(std::filesystem::exists(options_.userFile));
  }

  test::TempDir dir_;
  test::HelixEnv env_;
  SignInOptions options_;
  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(SignIn, LoginRedirectsToTheAuthorizeURL) {
  struct Case {
    std::string authURL, redirectURL, state, location;
  };
  const std::string scope = "scope=chat%3Aread+user%3Aread%3Abroadcast";
  const Case cases[] = {
      {"https://id.example/oauth2/authorize", "http://localhost:8080/callback", "st ate&1",
       "https://id.example/oauth2/authorize?access_type=offline&client_id=client-id"
       "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback&response_type=code&" +
           scope + "&state=st+ate%261"},
      {"https://id.example/oauth2/authorize", "", "", 
       "https://id.example/oauth2/authorize?access_type=offline&client_id=client-id"
       "&response_type=code&" + scope},
      {"https://id.example/oauth2/authorize?force_verify=true", "", "s",
       "https://id.example/oauth2/authorize?force_verify=true&access_type=offline"
       "&client_id=client-id&response_type=code&" + scope + "&state=s"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.VerificationToken = c.state;
    settings.store(std::make_shared<const Settings>(s));
    OAuthConfig config;
    config.ClientID = "client-id";
    config.AuthURL = c.authURL;
    config.RedirectURL = c.redirectURL;
    config.Scopes = {"chat:read", "user:read:broadcast"};
    twitchOauthConfig.store(std::make_shared<const OAuthConfig>(config));

    auto r = rawRequest(port_, get("/login"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 307 Temporary Redirect");
    EXPECT_EQ(r.header("location"), c.location);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<a href=\""), std::string::npos) << r.body;
  }
  EXPECT_TRUE(env_.mock.requests().empty());  // the browser goes to Twitch, not the daemon
}

TEST_F(SignIn, FullSignInPublishesSavesAndThenRedirects) {
  test::LogCapture logs;
  auto r = rawRequest(port_, get("/callback?code=the-code&state=state-123&scope=x"));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(r.header("location"), "/");

  // The code exchange, byte for byte.
  auto sent = env_.mock.requestsTo("/oauth2/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body,
            "access_type=offline&code=the-code&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcallback");
  EXPECT_EQ(sent[0].header("authorization"), "Basic Y2xpZW50LWlkOnMzY3IlMkJ0JTJGJTNE");
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  // The users request carries the new token.
  auto users = env_.mock.requestsTo("/helix/users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].header("authorization"), "Bearer mock-access-1");

  auto u = user.load();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, "1234");
  EXPECT_EQ(u->Name, "streamer");
  EXPECT_EQ(u->DisplayName, "Streamer");
  ASSERT_TRUE(u->Token.load());
  EXPECT_EQ(u->Token.load()->AccessToken, "mock-access-1");
  EXPECT_EQ(u->Token.load()->RefreshToken, "mock-refresh");

  // The stored file: one line, owner-only.
  std::string stored = test::readFile(options_.userFile);
  EXPECT_EQ(stored.find('\n'), stored.size() - 1);
  EXPECT_EQ(stored.rfind(R"({"ID":"1234","Name":"streamer","DisplayName":"Streamer",)"
                         R"("Token":{"access_token":"mock-access-1","token_type":"bearer",)"
                         R"("refresh_token":"mock-refresh","expiry":")", 0),
            0u)
      << stored;
  struct stat st{};
  ASSERT_EQ(::stat(options_.userFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The info record names both records but shows the token only as an identity.
  std::vector<std::string> userRecords;
  for (const auto& rec : logs.records()) {
    if (rec.message.rfind("User: ", 0) == 0) userRecords.push_back(rec.message);
  }
  ASSERT_EQ(userRecords.size(), 1u);
  const std::string& msg = userRecords[0];
  EXPECT_EQ(msg.rfind("User: &{ID:1234 Name:streamer DisplayName:Streamer Token:0x", 0), 0u) << msg;
  EXPECT_NE(msg.find(" TwitchChannel:<nil> TwitchFollowers:<nil> TwitchSubscriptions:<nil> "
                     "TwitchStream:<nil>}, User: &{ID:1234 Login:streamer DisplayName:Streamer "),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("mock-access"), std::string::npos);
  // Saved before the answer went out.
  EXPECT_TRUE(logs.has("Save user"));

  // "/data" now shows the user record and nothing else yet.
  auto data = rawRequest(port_, get("/data"));
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.body.rfind(R"({"ID":"1234","Name":"streamer","DisplayName":"Streamer",)"
                            R"("User":{"id":"1234","login":"streamer",)", 0),
            0u);
  EXPECT_NE(data.body.find(R"("Channel":null,"Followers":null,"Subscriptions":null,"Stream":null})"
                           "\n"),
            std::string::npos)
      << data.body;
}

TEST_F(SignIn, StateAndCodeAlsoComeFromAFormBody) {
  auto r = rawRequest(port_,
                      "POST /callback?code=from-query HTTP/1.1\r\nHost: t\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 30\r\n"
                      "\r\nstate=state-123&code=from-body");
  EXPECT_EQ(r.status, 307);
  auto sent = env_.mock.requestsTo("/oauth2/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("code=from-body&"), std::string::npos) << sent[0].body;
  EXPECT_TRUE(user.load());
}

TEST_F(SignIn, WrongOrMissingStateChangesNothing) {
  auto previous = test::makeUser("1", test::lastingToken("old"));
  struct Case {
    std::string verification, request;
  };
  const Case cases[] = {
      {"state-123", get("/callback?state=state-124&code=c")},
      {"state-123", get("/callback?state=state-1234&code=c")},
      {"state-123", get("/callback")},
      {"state-123", get("/callback?state=STATE-123&code=c")},
      {"", get("/callback?state=anything&code=c")},
  };
  for (const Case& c : cases) {
    Settings s;
    s.VerificationToken = c.verification;
    env_.publish(s);
    user.store(previous);
    test::LogCapture logs;
    auto r = rawRequest(port_, c.request);
    expectNothingChanged(r, previous);
    auto recs = logs.withMessage("invalid oauth state");
    ASSERT_EQ(recs.size(), 1u) << c.request;
    EXPECT_EQ(recs[0].level, log::Level::Error);
    EXPECT_TRUE(recs[0].fields.empty());
    EXPECT_TRUE(env_.mock.requests().empty()) << c.request;
  }
  // The server still answers.
  EXPECT_EQ(rawRequest(port_, get("/data")).status, 200);
}

TEST_F(SignIn, EmptyVerificationTokenAcceptsAMissingState) {
  Settings s;
  s.VerificationToken = "";
  s.RedirectURL = "";  // also leaves redirect_uri out of the exchange
  env_.publish(s);
  auto r = rawRequest(port_, get("/callback?code=c"));
  EXPECT_EQ(r.status, 307);
  auto sent = env_.mock.requestsTo("/oauth2/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "access_type=offline&code=c&grant_type=authorization_code");
  EXPECT_TRUE(user.load());
}

TEST_F(SignIn, RefusedExchangeIsLoggedAndChangesNothing) {
  test::TokenPolicy policy;
  policy.refuse = true;
  env_.mock.setTokenPolicy(policy);
  auto previous = test::makeUser("1");
  user.store(previous);
  test::LogCapture logs;
  auto r = rawRequest(port_, get("/callback?state=state-123"));  // no code: sent empty
  expectNothingChanged(r, previous);
  auto sent = env_.mock.requestsTo("/oauth2/token");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent[0].body.find("&code=&"), std::string::npos) << sent[0].body;
  auto recs = logs.withMessage("code exchange failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Error);
  EXPECT_EQ(test::fieldOf(recs[0], "error").rfind("oauth2: cannot fetch token: 400 Bad Request", 0),
            0u)
      << test::fieldOf(recs[0], "error");
  EXPECT_TRUE(env_.mock.requestsTo("/helix/users").empty());
}

TEST_F(SignIn, DeadlineCoversBothClientAuthenticationAttempts) {
  // Each attempt alone fits the deadline, both together do not: the header attempt is
  // refused after 150 ms, the body attempt would answer 150 ms later.
  test::TokenPolicy policy;
  policy.acceptBasic = false;
  policy.delay = std::chrono::milliseconds(150);
  env_.mock.setTokenPolicy(policy);
  options_.exchangeDeadline = std::chrono::milliseconds(250);
  startServer();
  test::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto r = rawRequest(port_, get("/callback?state=state-123&code=c"));
  auto took = std::chrono::steady_clock::now() - start;
  expectNothingChanged(r, nullptr);
  // The outcome decides (without a shared deadline the body attempt would have signed in);
  // the time is only bounded, generously, so that a loaded machine cannot fail the test.
  EXPECT_LT(took, std::chrono::seconds(3));
  auto recs = logs.withMessage("code exchange failed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(test::fieldOf(recs[0], "error").find("context deadline exceeded"), std::string::npos)
      << test::fieldOf(recs[0], "error");
}

TEST_F(SignIn, FailedUsersRequestKeepsThePreviousUser) {
  test::MockReply gone;
  gone.status = 401;
  gone.body = R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})";
  env_.mock.setRoute("/helix/users", gone);
  auto previous = test::makeUser("1");
  user.store(previous);
  test::LogCapture logs;
  auto r = rawRequest(port_, get("/callback?state=state-123&code=c"));
  expectNothingChanged(r, previous);
  auto recs = logs.withMessage("Unable to get user");
  ASSERT_EQ(recs.size(), 2u);  // once by the user store, once by the sign-in
  for (const auto& rec : recs) EXPECT_FALSE(test::fieldOf(rec, "error").empty());
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_FALSE(constantTimeEqual("abcd", "abc"));
}

}  // namespace
}  // namespace of::web
