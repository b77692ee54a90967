// "/status" through a broadcaster's day: before and after the sign-in, after a refresh cycle in
// which one request fails, and after the token watcher has refreshed the token.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/refresh_cycle.h"
#include "daemon/status_sources.h"
#include "signin_env.h"
#include "twitch/oauth.h"
#include "web/raw_http.h"

namespace of {
namespace {

namespace json = boost::json;

TEST(StatusThroughTheDay, SignInFailingRequestAndTokenRefresh) {
  clearRememberedAuthStyles();
  Settings s;
  s.ClientSecret = "ClientSecretValue42";
  test::SignInEnv env(s);
  test::TokenPolicy policy;
  policy.accessToken = "FirstAccessToken42";
  policy.refreshToken = "FirstRefreshToken42";
  env.helix.mock.setTokenPolicy(policy);
  env.status.setListening("http://localhost:8080");
  const size_t listener = reportCyclesTo(env.status);
  std::string replies;
  auto status = [&] {
    auto r = test::rawRequest(env.port(), test::get("/status"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    replies += r.body;
    return json::parse(r.body).as_object();
  };

  json::object before = status();
  EXPECT_EQ(before["signed_in"], false);
  EXPECT_TRUE(before["user"].is_null());
  EXPECT_TRUE(before["token"].is_null());
  EXPECT_TRUE(before["last_cycle"].is_null());
  EXPECT_EQ(before["listening"], "http://localhost:8080");

  ASSERT_EQ(test::rawRequest(env.port(), test::get(env.callback())).status, 307);
  json::object signedIn = status();
  EXPECT_EQ(signedIn["signed_in"], true);
  EXPECT_EQ(signedIn["user"], json::parse(R"({"id":"1234","login":"streamer","display_name":"Streamer"})"));
  EXPECT_EQ(signedIn["token"].at("refreshable"), true);
  const std::string firstExpiry(signedIn["token"].at("expires_at").as_string());
  const TimePoint expiry = parseRfc3339(firstExpiry).value();
  EXPECT_GT(expiry.seconds, TimePoint::now().seconds + 3000);  // the hour the endpoint gave

  // A cycle in which Twitch refuses the streams request.
  test::MockReply refused;
  refused.status = 401;
  refused.body = R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})";
  env.helix.mock.setRoute("/helix/streams", refused);
  handleSaves();
  json::object cycled = status();
  const json::object& cycle = cycled["last_cycle"].as_object();
  EXPECT_TRUE(parseRfc3339(std::string(cycle.at("started_at").as_string())).ok());
  EXPECT_GE(cycle.at("duration_ms").as_int64(), 0);
  const json::array& requests = cycle.at("requests").as_array();
  ASSERT_EQ(requests.size(), 5u) << json::serialize(cycle);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(requests[i].at("outcome"), "ok") << json::serialize(requests[i]);
  EXPECT_EQ(requests[4].at("name"), "streams");
  const std::string failure(requests[4].at("outcome").as_string());
  EXPECT_NE(failure.find("/helix/streams?user_id=1234\": 401 Unauthorized"), std::string::npos) << failure;

  // The token runs out and the watcher refreshes it: a new expiry, two hours ahead this time.
  policy.accessToken = "SecondAccessToken42";
  policy.refreshToken = "SecondRefreshToken42";
  policy.expiresIn = "7200";
  ASSERT_TRUE(env.expireAndRefresh(policy));
  json::object refreshed = status();
  const std::string newExpiry(refreshed["token"].at("expires_at").as_string());
  EXPECT_GT(parseRfc3339(newExpiry).value().seconds, TimePoint::now().seconds + 6000) << newExpiry;
  EXPECT_EQ(refreshed["token"].at("refreshable"), true);
  EXPECT_EQ(refreshed["token_watcher_running"], true);

  for (const char* secret : {"FirstAccessToken42", "SecondAccessToken42", "FirstRefreshToken42",
                             "SecondRefreshToken42", "ClientSecretValue42"}) {
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
  }
  publisher().removeCycleListener(listener);
  user.store(nullptr);
  clearRememberedAuthStyles();
}

}  // namespace
}  // namespace of
