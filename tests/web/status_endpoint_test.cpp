/*
 * Checks the JSON status document built from a daemon snapshot and an optional user. Each test
 * fills a snapshot by hand, passes it to statusDocument and compares the parsed members; where the
 * exact text matters, the raw string is searched too. Times come from fixed RFC 3339 strings, so
 * the expected output can be written out in full.
 */
#include "web/status_endpoint.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/version.h"

namespace of::web {
namespace {

namespace json = boost::json;

json::object parse(const Result<std::string>& doc) {
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that has a result.
  EXPECT_TRUE(doc.ok());
  EXPECT_EQ(doc->back(), '\n');
  return json::parse(*doc).as_object();
}

TimePoint at(const char* rfc3339) { return parseRfc3339(rfc3339).value(); }

TEST(StatusDocument, NobodySignedInAndNothingRunYet) {
  DaemonStatus::Snapshot s;
  s.started = at("2026-12-22T10:00:00Z");
  s.listening = "http://localhost:8080";
  s.outputDirectory = "/home/streamer/overlayfeed";
  // A null user stands for nobody being signed in.
  json::object o = parse(statusDocument(s, nullptr));
  EXPECT_EQ(o["version"], json::value(std::string(version())));
  EXPECT_EQ(o["commit"], json::value(std::string(gitCommit())));
  EXPECT_EQ(o["started_at"], "2026-12-22T10:00:00Z");
  EXPECT_EQ(o["listening"], "http://localhost:8080");
  EXPECT_EQ(o["output_directory"], "/home/streamer/overlayfeed");
  EXPECT_EQ(o["signed_in"], false);
  for (const char* k : {"user", "token", "last_cycle", "next_cycle_at", "eventsub"}) {
    EXPECT_TRUE(o[k].is_null()) << k;
  }
  // The snapshot's field was not touched, so this pins its default.
  EXPECT_EQ(o["token_watcher_running"], true);
}

TEST(StatusDocument, SignedInWithCycleAndEventSubAndNoSecrets) {
  User u;
  u.ID = "1234";
  u.Name = "streamer";
  u.DisplayName = "Streamer <3";
  auto token = std::make_shared<OAuthToken>();
  // Both token strings end in "TokenValue42", so the one search further down finds a leak of
  // either.
  token->AccessToken = "AccessTokenValue42";
  token->RefreshToken = "RefreshTokenValue42";
  // The offset is part of the check: the document must give the time back with +01:00, not
  // converted to UTC.
  token->Expiry = at("2026-12-22T14:00:00+01:00");
  u.Token.store(token);

  DaemonStatus::Snapshot s;
  s.lastCycle = CycleStatus{at("2026-12-22T10:01:00Z"), std::chrono::milliseconds(1250),
                            {{"users", "ok"}, {"streams", "nothing collected"},
                             {"subscriptions", "status 401: Invalid OAuth token"}}};
  s.nextCycle = at("2026-12-22T10:02:00Z");
  s.tokenWatcherRunning = false;
  s.eventsub = EventSubStatus{true, at("2026-12-22T10:00:05Z"), {"channel.follow", "stream.online"}, 2};
  const Result<std::string> doc = statusDocument(s, &u);
  json::object o = parse(doc);
  EXPECT_EQ(o["signed_in"], true);
  EXPECT_EQ(o["user"], json::parse(R"({"id":"1234","login":"streamer","display_name":"Streamer <3"})"));
  EXPECT_NE(doc->find("Streamer \\u003c3"), std::string::npos);  // the house writer's escapes
  EXPECT_EQ(o["token"], json::parse(R"({"expires_at":"2026-12-22T14:00:00+01:00","refreshable":true})"));
  EXPECT_EQ(o["last_cycle"],
            json::parse(R"({"started_at":"2026-12-22T10:01:00Z","duration_ms":1250,"requests":[)"
                        R"({"name":"users","outcome":"ok"},{"name":"streams","outcome":"nothing collected"},)"
                        R"({"name":"subscriptions","outcome":"status 401: Invalid OAuth token"}]})"));
  EXPECT_EQ(o["next_cycle_at"], "2026-12-22T10:02:00Z");
  EXPECT_EQ(o["token_watcher_running"], false);
  EXPECT_EQ(o["eventsub"], json::parse(R"({"connected":true,"connected_since":"2026-12-22T10:00:05Z",)"
                                       R"("subscriptions":["channel.follow","stream.online"],"reconnects":2})"));
  EXPECT_EQ(doc->find("TokenValue42"), std::string::npos) << *doc;

  // A token without expiry or refresh token; an EventSub client that is not connected.
  auto plain = std::make_shared<OAuthToken>();
  // The same user gets a new token with neither expiry nor refresh token: the expiry must come out
  // as null, not as a zero date, and refreshable as false.
  plain->AccessToken = "x";
  u.Token.store(plain);
  // A default status has no connection time, which must also become null, while the subscriptions
  // stay an empty array.
  s.eventsub = EventSubStatus{};
  o = parse(statusDocument(s, &u));
  EXPECT_EQ(o["token"], json::parse(R"({"expires_at":null,"refreshable":false})"));
  EXPECT_EQ(o["eventsub"], json::parse(R"({"connected":false,"connected_since":null,)"
                                       R"("subscriptions":[],"reconnects":0})"));
}

}  // namespace
}  // namespace of::web
