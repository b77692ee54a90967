// The access tokens and the client secret never leave the daemon through "/data" or the log,
// across a sign-in, refresh cycles (one failing), and a token refresh by the watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/refresh_cycle.h"
#include "daemon/token_watcher.h"
#include "signin_env.h"
#include "support/log_capture.h"
#include "twitch/oauth.h"
#include "twitch/user_store.h"
#include "web/raw_http.h"

namespace of {
namespace {

TEST(Secrets, NeverInDataRepliesOrTheLog) {
  clearRememberedAuthStyles();
  Settings s;
  s.ClientID = "public-client-id";
  s.ClientSecret = "ClientSecretValue42";
  test::SignInEnv env(s);
  test::TokenPolicy policy;
  policy.accessToken = "FirstAccessToken42";
  policy.refreshToken = "FirstRefreshToken42";
  env.helix.mock.setTokenPolicy(policy);
  test::LogCapture logs;
  std::string replies;
  auto poll = [&] {
    test::RawConnection c(env.port());
    c.send(test::get("/data"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    replies += r->statusLine;
    for (const auto& [k, v] : r->headers) replies += k + ": " + v + "\n";
    replies += r->body;
  };

  auto signIn = test::rawRequest(env.port(), test::get(env.callback()));
  ASSERT_EQ(signIn.status, 307);
  ASSERT_TRUE(user.load());
  poll();
  handleSaves();
  poll();

  // The token runs out; the watcher refreshes it (the second time with a new access token).
  auto u = user.load();
  policy.accessToken = "SecondAccessToken42";
  policy.refreshToken = "SecondRefreshToken42";
  ASSERT_TRUE(env.expireAndRefresh(policy));
  ASSERT_EQ(u->Token.load()->AccessToken, "SecondAccessToken42");

  // A cycle in which Twitch refuses a request and one in which all is well.
  test::MockReply refused;
  refused.status = 401;
  refused.body = R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})";
  env.helix.mock.setRoute("/helix/streams", refused);
  handleSaves();
  poll();
  env.helix.mock.clearRoute("/helix/streams");
  handleSaves();
  poll();

  // The log was busy and the tokens were in use: the search below means something.
  ASSERT_TRUE(logs.has("Save user"));
  ASSERT_GE(logs.records().size(), 4u);
  ASSERT_NE(replies.find("\"Followers\":{\"total\":1000"), std::string::npos);
  ASSERT_EQ(env.helix.mock.requestsTo("/helix/users").back().header("authorization"),
            "Bearer SecondAccessToken42");

  std::string logText = logs.text();
  for (const auto& rec : logs.records()) {
    logText += rec.message;
    for (const auto& f : rec.fields) logText += f.key + f.value;
  }
  for (const char* secret : {"FirstAccessToken42", "SecondAccessToken42", "FirstRefreshToken42",
                             "SecondRefreshToken42", "ClientSecretValue42"}) {
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
  }
  clearRememberedAuthStyles();
}

}  // namespace
}  // namespace of
