/*
 * Drives the Helix fetches and checks what they send, store and log. Most tests build a HelixEnv,
 * set replies on its mock server, call getUser, getChannel, getFollows, getSubs or getStreams, and
 * then read the mock's request log, the slot on the user object and the captured log records. The
 * HelixContext tests go through ScriptedContext instead, whose sender plays back a list of answers
 * without a socket, so that fetchStreams and helixRequest can be checked on their return values.
 * Routes have to be set before the call that uses them, and a LogCapture is created before the
 * calls whose records it holds.
 */
#include "twitch/helix.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/time_point.h"
#include "model/records.h"
#include "support/helix_env.h"
#include "support/log_capture.h"

namespace of {
namespace {

using test::HelixEnv;
using test::LogCapture;
using test::jsonReply;
using test::MockReply;

// The complete, valid reply. Other tests append text to it or announce a longer body around it, so
// a failure there comes from what was added and not from the JSON itself.
const std::string kUsersBody =
    R"({"data":[{"id":"1234","login":"streamer","display_name":"Streamer","view_count":7}]})";
// The status inside the body does not set the HTTP status; tests pass 410 to jsonReply as well.
const std::string kGone = R"({"error":"Gone","status":410,"message":"endpoint removed"})";

TEST(Helix, EachRequestSendsItsURLAndHeaders) {
  HelixEnv env;
  auto u = test::makeUser("1234", test::lastingToken("tok", "bearer"));
  // The other four paths get no route: their results are ignored, because this test looks at the
  // outgoing request and not at what is done with the reply.
  env.mock.setRoute("/helix/users", jsonReply(kUsersBody));
  struct Case {
    std::string path;
    // Path and query together, as the mock logs them; path above just labels the trace.
    std::string target;
    std::function<void()> run;
  } cases[] = {
      {"/helix/users", "/helix/users", [&] { EXPECT_TRUE(getUser(*u, env.ctx()).ok()); }},
      {"/helix/channels", "/helix/channels?broadcaster_id=1234", [&] { getChannel(*u, env.ctx()); }},
      {"/helix/users/follows", "/helix/users/follows?to_id=1234", [&] { getFollows(*u, -1, env.ctx()); }},
      {"/helix/subscriptions", "/helix/subscriptions?broadcaster_id=1234",
       [&] { getSubs(*u, -1, env.ctx()); }},
      {"/helix/streams", "/helix/streams?user_id=1234", [&] { getStreams(*u, env.ctx()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Emptying the log before the call is what lets the size check below mean one request per
    // case.
    env.mock.clearLog();
    c.run();
    auto reqs = env.mock.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].header("Client-ID"), "client-id");
    // The token was made with "bearer" in lower case, yet the header has to carry "Bearer" with a
    // capital.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_TRUE(reqs[0].body.empty());
  }
  // All pages and requests share one connection.
  EXPECT_EQ(env.mock.connectionCount(), 1u);
}

TEST(Helix, CursorAndSettingsAreTakenAsTheyAreForEveryPage) {
  HelixEnv env;
  auto u = test::makeUser();
  // Counts the handler's calls, so that the first request and the later ones get different
  // replies.
  int page = 0;
  env.mock.setHandler("/helix/streams", [&](const test::LoggedRequest&) {
    // The settings change between the two pages: the second page sees the new client id.
    if (++page == 1) {
      // This runs while getStreams is still waiting for page one, so the new settings are in place
      // before the request for page two is built.
      Settings s;
      s.ClientID = "second-id";
      env.publish(s);
      return jsonReply(R"({"data":[{"id":"s1"}],"pagination":{"cursor":"a/b=c+d"}})");
    }
    // A pagination object without a cursor ends the paging, which keeps the request count at two.
    return jsonReply(R"({"data":[{"id":"s2"}],"pagination":{}})");
  });
  getStreams(*u, env.ctx());
  auto reqs = env.mock.requestsTo("/helix/streams");
  ASSERT_EQ(reqs.size(), 2u);
  // The cursor goes into the query byte for byte: the slash, equals sign and plus are not
  // percent-encoded.
  EXPECT_EQ(reqs[1].target, "/helix/streams?user_id=1234&after=a/b=c+d");
  EXPECT_EQ(reqs[0].header("Client-ID"), "client-id");
  EXPECT_EQ(reqs[1].header("Client-ID"), "second-id");
  ASSERT_TRUE(u->TwitchStream.load());
  EXPECT_EQ(u->TwitchStream.load()->ID, "s1");  // the first record over all pages
}

TEST(Helix, FollowersPagingStopsAfterAWholePageAtTheMaximum) {
  struct Case {
    // Paging stops once the number collected reaches max, and the last page is not trimmed. With
    // 20 records a page, max 30 gives 20, then 40, and stops after two pages; max 0 is already
    // reached after the first page, which leaves 20 records. With -1 there is no limit, so 130
    // records take seven pages, the last one holding 10.
    int64_t max;
    size_t records;  // served
    size_t pages;
    size_t collected;
  } cases[] = {{100, 200, 5, 100}, {30, 200, 2, 40}, {-1, 130, 7, 130}, {0, 50, 1, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    HelixEnv env;
    auto u = test::makeUser();
    // The last argument is raw JSON placed in the page next to the data, which is why it ends in a
    // comma.
    env.mock.setPaged("/helix/users/follows", test::followRecords(c.records), 20,
                      "\"total\":" + std::to_string(c.records) + ",");
    getFollows(*u, c.max, env.ctx());
    EXPECT_EQ(env.mock.requestsTo("/helix/users/follows").size(), c.pages);
    auto f = u->TwitchFollowers.load();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Data);
    ASSERT_EQ(f->Data->size(), c.collected);
    EXPECT_EQ(f->Total, static_cast<int64_t>(c.records));
    EXPECT_EQ(f->Data->front()->FromName, "name0");
    // Checking the last name as well as the size shows that pages were joined in order with none
    // repeated: for 40 records it is "name39".
    EXPECT_EQ(f->Data->back()->FromName, "name" + std::to_string(c.collected - 1));
    // The stored aggregate stands for the whole list, so no page's cursor is left in it.
    EXPECT_EQ(f->Pagination, nullptr);
  }
}

TEST(Helix, SubsTotalsComeFromTheLastPageWithRecords) {
  HelixEnv env;
  auto u = test::makeUser();
  env.mock.setRouteSequence(
      "/helix/subscriptions",
      {jsonReply(R"({"data":[{"user_id":"a"}],"pagination":{"cursor":"c1"},"total":5,"points":9})"),
       jsonReply(R"({"data":[{"user_id":"b"}],"pagination":{"cursor":"c2"},"total":6,"points":10})"),
       jsonReply(R"({"data":[],"pagination":{},"total":99,"points":99})")});
  getSubs(*u, -1, env.ctx());
  auto s = u->TwitchSubscriptions.load();
  ASSERT_TRUE(s);
  // Two records arrive on two pages, and the third, empty page adds none.
  ASSERT_EQ(s->Data->size(), 2u);
  // Page three says 99 for both totals but has no records, so the 6 and 10 of page two stay. Page
  // three is still requested, because page two carried a cursor.
  EXPECT_EQ(s->Total, 6);
  EXPECT_EQ(s->Points, 10);
  EXPECT_EQ(env.mock.requestsTo("/helix/subscriptions").size(), 3u);
}

TEST(Helix, SendFailureOnALaterPageKeepsThePreviousAggregate) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  // Kept so that the check at the end can compare pointers: a new aggregate with the same contents
  // would fail it too.
  auto previous = std::make_shared<const TwitchFollowers>();
  u->TwitchFollowers.store(previous);
  env.mock.setPaged("/helix/users/follows", test::followRecords(100), 20);
  env.mock.dropRequest("/helix/users/follows", 3, 10);  // the third page never answers
  getFollows(*u, -1, env.ctx());
  size_t third = 0;
  for (const auto& r : env.mock.requestsTo("/helix/users/follows")) {
    // Page one has no cursor, page two asks with "cursor20" and page three with "cursor40", so
    // "cursor60" would mean that paging went on past the failed page.
    EXPECT_NE(r.query("after"), "cursor60");  // no page after it
    third += r.query("after") == "cursor40";
  }
  EXPECT_GE(third, 3u);  // sent three times (libcurl may add one on a reused connection)
  // Three attempts have two waits between them, 1 s and then 4 s. The test clock records them, so
  // their exact lengths can be compared.
  EXPECT_EQ(env.clock.sleeps(), (std::vector<Duration>{std::chrono::seconds(1), std::chrono::seconds(4)}));
  // Pages one and two did arrive, but their 40 records are dropped: an incomplete list must not
  // replace the earlier one.
  EXPECT_EQ(u->TwitchFollowers.load(), previous);
  auto failed = logs.withMessage("Unable to get twitch follower data");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  // The error carries the URL of the page that failed, cursor included, not just the endpoint.
  EXPECT_NE(test::fieldOf(failed[0], "error").find("/helix/users/follows?to_id=1234&after=cursor40"),
            std::string::npos);
  // A failed send and an empty result are logged under different messages, and just the first
  // applies here.
  EXPECT_FALSE(logs.has("No followers"));
}

TEST(Helix, ErrorDocumentCollectsNothingAndKeepsTheSlot) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  // Two slots are filled beforehand and two are left empty, so the test covers both keeping an old
  // value and not creating a new one.
  auto oldFollowers = std::make_shared<const TwitchFollowers>();
  auto oldStream = std::make_shared<const TwitchStream>();
  u->TwitchFollowers.store(oldFollowers);
  u->TwitchStream.store(oldStream);
  const std::string unauthorized = R"({"error":"Unauthorized","status":401,"message":"bad"})";
  env.mock.setRoute("/helix/users/follows", jsonReply(unauthorized, 401));
  // The four replies reach "nothing collected" in different ways: a 401 error document for
  // followers and channels, an empty list for streams, and a bare JSON null for subscriptions.
  env.mock.setRoute("/helix/streams", jsonReply(R"({"data":[],"pagination":{}})"));
  env.mock.setRoute("/helix/channels", jsonReply(unauthorized, 401));
  env.mock.setRoute("/helix/subscriptions", jsonReply("null"));
  getFollows(*u, -1, env.ctx());
  getStreams(*u, env.ctx());
  getChannel(*u, env.ctx());
  getSubs(*u, -1, env.ctx());
  EXPECT_EQ(u->TwitchFollowers.load(), oldFollowers);
  EXPECT_EQ(u->TwitchStream.load(), oldStream);
  EXPECT_FALSE(u->TwitchChannel.load());
  EXPECT_FALSE(u->TwitchSubscriptions.load());
  for (const char* m : {"No followers", "No streams", "No channels", "No subs"}) {
    auto r = logs.withMessage(m);
    ASSERT_EQ(r.size(), 1u) << m;
    // Even after a 401 this record is at Info level and has no fields, so the log line alone does
    // not tell a refusal from an empty list.
    EXPECT_EQ(r[0].level, log::Level::Info);
    EXPECT_TRUE(r[0].fields.empty());
  }
}

TEST(Helix, BadPageDecodeKeepsWhatWasDecoded) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  // Page 1 is good; page 2 is cut off: the loop ends and page 1 is stored.
  env.mock.setRouteSequence(
      "/helix/users/follows",
      {jsonReply(R"({"total":3,"data":[{"from_name":"a"},{"from_name":"b"}],"pagination":{"cursor":"x"}} trailing)"),
       jsonReply(R"({"total":3,"data":[{"from_name":"c"})")});
  getFollows(*u, -1, env.ctx());
  auto f = u->TwitchFollowers.load();
  ASSERT_TRUE(f);
  // Record "c" stood in the cut-off page and is not kept, although its own braces were closed.
  EXPECT_EQ(f->Data->size(), 2u);
  EXPECT_EQ(f->Total, 3);
  // Two of the replies were malformed but one record is logged: text after a complete document is
  // ignored on page one, so just page two counts as a parse failure.
  EXPECT_EQ(logs.withMessage("Unable to parse twitch followers data").size(), 1u);

  // A wrong kind inside a record: the page still counts with what was decoded.
  env.mock.setRoute("/helix/streams",
                    jsonReply(R"({"data":[{"id":"s","viewer_count":"many","title":"t"}]})"));
  getStreams(*u, env.ctx());
  ASSERT_TRUE(u->TwitchStream.load());
  // The title comes after the bad viewer_count in the record, so decoding has to carry on past the
  // field that failed.
  EXPECT_EQ(u->TwitchStream.load()->Title, "t");
  EXPECT_EQ(logs.withMessage("Unable to parse twitch streams data").size(), 1u);
}

TEST(Helix, InvalidURLFailsAtCreation) {
  HelixEnv env;
  LogCapture logs;
  // The id is put into the query unescaped, so its space makes the whole URL invalid.
  auto u = test::makeUser("12 34");
  getFollows(*u, -1, env.ctx());
  getStreams(*u, env.ctx());
  getSubs(*u, -1, env.ctx());
  getChannel(*u, env.ctx());
  EXPECT_TRUE(env.mock.requests().empty());
  EXPECT_EQ(logs.withMessage("Unable to create http request to get twitch follower data").size(), 1u);
  // Streams, subscriptions and channel share this one message, hence three records for three
  // different calls.
  EXPECT_EQ(logs.withMessage("Unable to create http request to get twitch streams data").size(), 3u);
  EXPECT_FALSE(logs.has("No followers"));
  EXPECT_FALSE(logs.has("No streams"));

  // The target of getUser holds no user id, so the id with a space cannot break it. The API
  // address has to be the invalid part here.
  Settings bad;
  env.publish(bad);
  // A changed copy replaces the current settings; the published object itself is left alone, since
  // other holders may share it.
  auto s = std::make_shared<Settings>(*settings.load());
  s->TwitchApiURL = "http://127.0.0.1:1/a b";
  settings.store(s);
  Status r = getUser(*u, env.ctx());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(logs.has("Unable to create http request to get twitch user data"));
}

TEST(Helix, UsersRequestDecodesStrictly) {
  // Three kinds of result are told apart: success, a well-formed document without a usable "data"
  // list, which fails without a log record, and a body that is refused while decoding, which is
  // logged. Text after the document belongs to the last kind, unlike in the followers pages, where
  // it is ignored.
  struct Case {
    std::string body;
    bool ok;
    const char* logged;  // nullptr: nothing of its own
  } cases[] = {
      {kUsersBody, true, nullptr},
      {R"({"data":[]})", false, nullptr},
      {R"({"Data":[{"id":"x"}]})", false, nullptr},  // letter case counts for "data"
      {R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})", false,
       "Unable to parse twitch user data"},
      {kUsersBody + " {}", false, "Unable to parse twitch user data"},
      {"", false, "Unable to parse twitch user data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HelixEnv env;
    LogCapture logs;
    auto u = test::makeUser();
    auto previous = std::make_shared<const TwitchUser>();
    u->TwitchUser.store(previous);
    // No status is passed, so the error document goes out with the same status as the good body;
    // the body alone decides the outcome.
    env.mock.setRoute("/helix/users", jsonReply(c.body));
    Status s = getUser(*u, env.ctx());
    EXPECT_EQ(s.ok(), c.ok);
    if (c.ok) {
      // A new pointer shows that the slot was replaced; the previous record was empty, so the two
      // values below must come from the reply.
      ASSERT_NE(u->TwitchUser.load(), previous);
      EXPECT_EQ(u->TwitchUser.load()->Login, "streamer");
      EXPECT_EQ(u->TwitchUser.load()->ViewCount, 7);
    } else {
      EXPECT_EQ(u->TwitchUser.load(), previous);
      // The caller gets a reason even in the cases that log nothing.
      EXPECT_FALSE(s.error().message.empty());
    }
    if (c.logged) {
      auto r = logs.withMessage(c.logged);
      ASSERT_EQ(r.size(), 1u);
      // The logged text and the returned error have to be the same string, so a caller's report
      // can be matched to the log.
      EXPECT_EQ(test::fieldOf(r[0], "error"), s.error().message);
    } else {
      // This branch covers the success as well as the silent failures.
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

TEST(Helix, UsersBodyCutShortIsAReadFailure) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  MockReply cut;
  // The head announces 500 bytes, but far fewer follow. What does arrive is a complete JSON
  // document that would decode well, so the test passes just when the broken read is noticed
  // before the body is used.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n" +
            kUsersBody;
  env.mock.setRoute("/helix/users", cut);
  Status s = getUser(*u, env.ctx());
  ASSERT_FALSE(s.ok());
  auto r = logs.withMessage("Unable to get response body for user data");
  ASSERT_EQ(r.size(), 1u) << logs.text();
  EXPECT_EQ(test::fieldOf(r[0], "error"), s.error().message);
  EXPECT_FALSE(u->TwitchUser.load());
  // Decoding is not reported as a second failure for the same reply.
  EXPECT_FALSE(logs.has("Unable to parse twitch user data"));
}

TEST(Helix, ExpiredTokenIsRefreshedForEachPageAndNeverStored) {
  HelixEnv env;
  auto t = std::make_shared<OAuthToken>();
  t->AccessToken = "old";
  t->RefreshToken = "r1";
  t->Expiry = TimePoint::now().plusSecondsLocal(5);  // inside the 10 s margin
  // The same pointer is kept to compare with the slot after the call.
  std::shared_ptr<const OAuthToken> stored = t;
  auto u = test::makeUser("1234", stored);
  env.mock.setPaged("/helix/users/follows", test::followRecords(60), 20);
  getFollows(*u, -1, env.ctx());
  auto pages = env.mock.requestsTo("/helix/users/follows");
  auto tokens = env.mock.requestsTo("/oauth2/token");
  ASSERT_EQ(pages.size(), 3u);
  // Sixty records make three pages. The refreshed token is not put back on the user, so the next
  // page finds the old one again and refreshes again: three pages, three token requests.
  ASSERT_EQ(tokens.size(), 3u);
  for (const auto& tr : tokens) EXPECT_NE(tr.body.find("refresh_token=r1"), std::string::npos);
  // The test does not fix the new token's value; it just requires that the old one is gone from
  // the header.
  for (const auto& p : pages) EXPECT_NE(p.header("Authorization"), "Bearer old");
  EXPECT_EQ(u->Token.load(), stored);
  ASSERT_TRUE(u->TwitchFollowers.load());
  EXPECT_EQ(u->TwitchFollowers.load()->Data->size(), 60u);
}

TEST(Helix, ExpiredTokenWithoutRefreshTokenSendsNothing) {
  HelixEnv env;
  LogCapture logs;
  auto t = std::make_shared<OAuthToken>();
  t->AccessToken = "old";
  // Five seconds ahead counts as expired because of the 10 s margin, although the token is still
  // valid at this moment.
  t->Expiry = TimePoint::now().plusSecondsLocal(5);
  auto u = test::makeUser("1234", t);
  getStreams(*u, env.ctx());
  // getUser reports the failure in its status, while getStreams above shows it just in the log.
  EXPECT_FALSE(getUser(*u, env.ctx()).ok());
  // The list covers the token endpoint too: without a refresh token there is nothing to ask for
  // there either.
  EXPECT_TRUE(env.mock.requests().empty());
  auto r = logs.withMessage("Unable to get twitch stream data");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(test::fieldOf(r[0], "error").find("refresh token is not set"), std::string::npos);
  EXPECT_TRUE(logs.has("Unable to get twitch user data"));
}

TEST(Helix, FollowersStayOnTheLegacyEndpointWhileItAnswers) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  env.mock.setPaged("/helix/users/follows", test::followRecords(30), 20, "\"total\":30,");
  getFollows(*u, -1, env.ctx());
  // The second call shows that a successful first one leaves the choice of endpoint unchanged.
  getFollows(*u, -1, env.ctx());
  EXPECT_TRUE(env.mock.requestsTo("/helix/channels/followers").empty());
  // Thirty records at 20 a page take two requests, and there were two calls.
  EXPECT_EQ(env.mock.requestsTo("/helix/users/follows").size(), 4u);
  EXPECT_FALSE(followersFallbackActive());
  EXPECT_FALSE(logs.has("Followers: using /helix/channels/followers"));
  EXPECT_EQ(u->TwitchFollowers.load()->Data->size(), 30u);
}

// Records as "/helix/channels/followers" sends them.
std::vector<std::string> channelFollowerRecords(size_t n) {
  std::vector<std::string> out;
  // Record 0 has the id "u0", the login "login0" and the name "Name0". Login and name differ, so a
  // test notices if the wrong one is stored.
  for (size_t i = 0; i < n; ++i)
    out.push_back(R"({"user_id":"u)" + std::to_string(i) + R"(","user_login":"login)" +
                  std::to_string(i) + R"(","user_name":"Name)" + std::to_string(i) +
                  R"(","followed_at":"2023-09-01T10:00:00.5+02:00"})");
  return out;
}

TEST(Helix, GoneLegacyEndpointSwitchesToChannelFollowersForGood) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  env.mock.setRoute("/helix/users/follows", jsonReply(kGone, 410));
  env.mock.setPaged("/helix/channels/followers", channelFollowerRecords(200), 20,
                    "\"total\":200,");
  // With max 30 the limit is applied on the new endpoint just as on the old one: two pages and 40
  // records out of 200.
  getFollows(*u, 30, env.ctx());
  // One request means that the 410 is taken as final and not retried.
  EXPECT_EQ(env.mock.requestsTo("/helix/users/follows").size(), 1u);
  auto pages = env.mock.requestsTo("/helix/channels/followers");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].target, "/helix/channels/followers?broadcaster_id=1234");
  EXPECT_EQ(pages[1].target, "/helix/channels/followers?broadcaster_id=1234&after=cursor20");
  EXPECT_EQ(pages[1].header("Client-ID"), "client-id");
  EXPECT_EQ(pages[1].header("Authorization"), "Bearer tok");

  auto f = u->TwitchFollowers.load();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Data->size(), 40u);
  EXPECT_EQ(f->Total, 200);
  const TwitchFollower& first = *f->Data->front();
  EXPECT_EQ(first.FromID, "u0");
  EXPECT_EQ(first.FromName, "Name0");
  // The served records describe just the follower, so the receiving side has to be filled in from
  // the user the call was made for.
  EXPECT_EQ(first.ToID, "1234");
  EXPECT_EQ(first.ToName, "Streamer");
  // The half second and the +02:00 offset survive decoding and formatting; the time is not turned
  // into UTC.
  EXPECT_EQ(formatRfc3339(first.FollowedAt).value(), "2023-09-01T10:00:00.5+02:00");
  EXPECT_TRUE(followersFallbackActive());
  EXPECT_FALSE(logs.has("No followers"));

  // The next call goes straight to the current endpoint; the switch is logged once.
  env.mock.clearLog();
  getFollows(*u, -1, env.ctx());
  EXPECT_TRUE(env.mock.requestsTo("/helix/users/follows").empty());
  // Without a limit, 200 records at 20 a page take ten requests.
  EXPECT_EQ(env.mock.requestsTo("/helix/channels/followers").size(), 10u);
  EXPECT_EQ(u->TwitchFollowers.load()->Data->size(), 200u);
  // The capture spans both calls, so a second switch message from the later call would be counted
  // here.
  auto switched = logs.withMessage("Followers: using /helix/channels/followers");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].level, log::Level::Info);
}

TEST(Helix, GoneOnlyCountsOnTheFirstPage) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  env.mock.setRouteSequence(
      "/helix/users/follows",
      {jsonReply(R"({"total":1,"data":[{"from_name":"a"}],"pagination":{"cursor":"x"}})"),
       jsonReply(kGone, 410)});
  // Page one is decoded and page two is refused. A reply that cannot be decoded keeps the earlier
  // pages, as BadPageDecodeKeepsWhatWasDecoded shows; a refused status does not.
  getFollows(*u, -1, env.ctx());
  // The endpoint had just answered page one, so a 410 after that must not move later calls to the
  // other endpoint.
  EXPECT_FALSE(followersFallbackActive());
  EXPECT_TRUE(env.mock.requestsTo("/helix/channels/followers").empty());
  // A later page that is refused fails the request: the first page alone is no list.
  EXPECT_FALSE(u->TwitchFollowers.load());
  EXPECT_NE(test::onlyError(logs, "Unable to get twitch follower data").find("410 Gone"),
            std::string::npos);
}

TEST(Helix, TotalWithoutListIsStoredWithAnEmptyList) {
  HelixEnv env;
  LogCapture logs;
  auto u = test::makeUser();
  env.mock.setRoute("/helix/users/follows", jsonReply(kGone, 410));
  env.mock.setRoute("/helix/channels/followers",
                    jsonReply(R"({"total":42,"data":[],"pagination":{}})"));
  // The old endpoint answers 410, so the stored total comes from the channel followers route.
  getFollows(*u, -1, env.ctx());
  auto f = u->TwitchFollowers.load();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Total, 42);
  // The list has to exist even when empty, so that readers can go through it without a null check.
  ASSERT_TRUE(f->Data);
  EXPECT_TRUE(f->Data->empty());
  EXPECT_FALSE(logs.has("No followers"));

  // Nothing at all (total 0): nothing to store.
  auto kept = f;
  env.mock.setRoute("/helix/channels/followers", jsonReply(R"({"total":0,"data":[],"pagination":{}})"));
  getFollows(*u, -1, env.ctx());
  // Same pointer as before, so the total of 42 stays; a zero total with no records counts as
  // nothing collected.
  EXPECT_EQ(u->TwitchFollowers.load(), kept);
  EXPECT_TRUE(logs.has("No followers"));
}

TEST(Helix, PageSizeIsAskedOfFollowersOnBothEndpointsAndOfSubscriptions) {
  for (int64_t size : {0, 1, 100}) {
    SCOPED_TRACE(size);
    // The previous round ended with the old endpoint gone. This round expects to start on the old
    // endpoint again, so the switch must be off once the new environment is up.
    HelixEnv env;
    Settings s;
    s.HelixPageSize = size;
    env.publish(s);
    auto u = test::makeUser();
    // The 20 is the page length when the request names none; a "first" parameter in the request
    // takes its place.
    env.mock.setPaged("/helix/users/follows", test::followRecords(150), 20);
    env.mock.setPaged("/helix/subscriptions", {R"({"user_id":"a"})", R"({"user_id":"b"})"}, 20);
    env.mock.setRoute("/helix/streams", jsonReply(R"({"data":[{"id":"s"}]})"));
    // Max 2 is reached after one page at sizes 0 and 100, but takes two pages at size 1.
    getFollows(*u, 2, env.ctx());
    getSubs(*u, -1, env.ctx());
    getStreams(*u, env.ctx());
    // Replacing the route makes the next getFollows meet a 410, so one round covers both
    // endpoints.
    env.mock.setRoute("/helix/users/follows", jsonReply(kGone, 410));
    env.mock.setPaged("/helix/channels/followers", channelFollowerRecords(150), 20);
    getFollows(*u, 2, env.ctx());

    // Size 0 leaves the parameter out altogether; it is not sent as "first=0".
    const std::string first = size ? "&first=" + std::to_string(size) : "";
    auto legacy = env.mock.requestsTo("/helix/users/follows");
    auto current = env.mock.requestsTo("/helix/channels/followers");
    auto subs = env.mock.requestsTo("/helix/subscriptions");
    ASSERT_FALSE(legacy.empty());
    ASSERT_FALSE(current.empty());
    // The two subscriptions fit on one page unless the page size is 1.
    ASSERT_EQ(subs.size(), size == 1 ? 2u : 1u);
    EXPECT_EQ(legacy[0].target, "/helix/users/follows?to_id=1234" + first);
    EXPECT_EQ(current[0].target, "/helix/channels/followers?broadcaster_id=1234" + first);
    EXPECT_EQ(subs[0].target, "/helix/subscriptions?broadcaster_id=1234" + first);
    if (size == 1) {
      // Later pages keep the size, and the max rule still counts whole pages.
      ASSERT_EQ(legacy.size(), 3u);  // the last is the 410 of the second call
      EXPECT_EQ(legacy[1].target, "/helix/users/follows?to_id=1234&first=1&after=cursor1");
      EXPECT_EQ(current.size(), 2u);
      EXPECT_EQ(u->TwitchFollowers.load()->Data->size(), 2u);
    } else {
      // Of 150 records, one page is kept whole although max is 2: 100 records at size 100, and 20
      // when no size is sent.
      EXPECT_EQ(u->TwitchFollowers.load()->Data->size(), size ? 100u : 20u);
    }
    // The streams request has no page size, whatever the setting says.
    EXPECT_EQ(env.mock.requestsTo("/helix/streams")[0].target, "/helix/streams?user_id=1234");
  }
}

// Answers in turn (the last one repeats) without a socket, and keeps what it was asked.
class ScriptedSender : public HttpSender {
 public:
  explicit ScriptedSender(std::vector<Result<HttpResponse>> answers) : answers_(std::move(answers)) {}
  Result<HttpResponse> send(const HttpRequest& request) override {
    // A copy is stored, so a test can look at the request after the caller has let go of it.
    sent.push_back(request);
    // The index stops at the last answer: two answers are used as 0, 1, 1 and so on. The list
    // needs at least one entry. The answer is returned as a copy, so a repeated one is still
    // whole.
    return answers_[std::min(next_++, answers_.size() - 1)];
  }
  std::vector<HttpRequest> sent;

 private:
  std::vector<Result<HttpResponse>> answers_;
  size_t next_ = 0;
};

// The status line is just the number, with no phrase, so an expected error text ends in "401" and
// not in "401 Unauthorized".
HttpResponse answer(int status, std::string body, HttpHeaders headers = {}) {
  HttpResponse r;
  r.status = status;
  r.statusLine = std::to_string(status);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string headerOf(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

// A context of its own: nothing of the process-wide references is read.
struct ScriptedContext {
  explicit ScriptedContext(std::vector<Result<HttpResponse>> answers) : http(std::move(answers)) {
    auto s = std::make_shared<Settings>();
    s->TwitchApiURL = "https://helix.test";
    s->TwitchIdURL = "https://id.test";
    s->ClientID = "cid";
    s->ClientSecret = "secret";
    // The context points at members of this struct and one lambda captures this, so the object
    // must stay where it was built and outlive the calls made with it.
    ctx.http = &http;
    ctx.settings = [s] { return s; };
    ctx.oauthConfig = [s] { return std::make_shared<const OAuthConfig>(makeOAuthConfig(*s)); };
    // The token is read at the time of the call, so a test can replace it after construction.
    ctx.token = [this](const User&) { return token; };
    ctx.rateLimit = &bucket;
    // Waits go to the test clock, which records their lengths for the checks.
    test::pacedBy(ctx, clock);
  }
  ScriptedSender http;
  HelixRateLimit bucket;
  test::TestClock clock;
  std::shared_ptr<const OAuthToken> token = test::lastingToken("tok");
  HelixContext ctx;
};

TEST(HelixContext, FetchesReturnRecordAndOutcomeAndStoreNothing) {
  struct Case {
    Result<HttpResponse> reply;
    HelixOutcome outcome;
    std::string text;    // outcomeText
    const char* logged;  // the one record logged, or nullptr
  } cases[] = {
      {answer(200, R"({"data":[{"id":"s1"}]})"), HelixOutcome::Ok, "ok", nullptr},
      {answer(200, R"({"data":[]})"), HelixOutcome::NothingCollected, "nothing collected",
       "No streams"},
      {Error{"Get \"https://helix.test/helix/streams?user_id=1234\": EOF"}, HelixOutcome::Failed,
       "Get \"https://helix.test/helix/streams?user_id=1234\": EOF",
       "Unable to get twitch stream data"},
      {answer(401, R"({"error":"Unauthorized","status":401})"), HelixOutcome::Failed,
       "Get \"https://helix.test/helix/streams?user_id=1234\": 401", "No streams"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A single answer repeats, so a retried send meets the same failure again.
    ScriptedContext sc({c.reply});
    LogCapture logs;
    auto u = test::makeUser("1234");
    HelixResult<TwitchStream> r = fetchStreams(sc.ctx, *u);
    // The 401 and the empty list both log "No streams"; the outcome is what tells a caller which
    // of the two it was.
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(outcomeText(r), c.text);
    EXPECT_EQ(r.record != nullptr, c.outcome == HelixOutcome::Ok);
    if (r.record) EXPECT_EQ(r.record->ID, "s1");
    EXPECT_FALSE(u->TwitchStream.load());  // the caller stores
    ASSERT_EQ(logs.records().size(), c.logged ? 1u : 0u) << logs.text();
    if (c.logged) EXPECT_EQ(logs.records()[0].message, c.logged);
    // Not an exact count, because a failed send can be tried again.
    ASSERT_GE(sc.http.sent.size(), 1u);
    const HttpRequest& sent = sc.http.sent[0];
    EXPECT_EQ(sent.url, "https://helix.test/helix/streams?user_id=1234");
    EXPECT_EQ(headerOf(sent, "Client-ID"), "cid");
    EXPECT_EQ(headerOf(sent, "Authorization"), "Bearer tok");
  }
}

TEST(HelixContext, AuthorisedRequestCarriesJsonAndRefreshesAnExpiredToken) {
  auto expired = std::make_shared<OAuthToken>();
  expired->AccessToken = "old";
  expired->RefreshToken = "r1";
  expired->Expiry = TimePoint::now().plusSecondsLocal(5);
  // The order matters: the expired token makes the refresh the first request, so the token reply
  // has to come first and the reply to the POST second.
  ScriptedContext sc({answer(200, R"({"access_token":"fresh","token_type":"bearer"})"),
                      answer(202, R"({"data":[{"id":"sub1"}]})")});
  sc.token = expired;
  auto u = test::makeUser();
  Result<HttpResponse> r =
      helixRequest(sc.ctx, *u, "POST", "/helix/eventsub/subscriptions", R"({"type":"x"})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The status and body come back as received, without being decoded.
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, R"({"data":[{"id":"sub1"}]})");
  ASSERT_EQ(sc.http.sent.size(), 2u);
  // The refresh goes to the address in TwitchIdURL, while the request itself goes to TwitchApiURL.
  EXPECT_EQ(sc.http.sent[0].url, "https://id.test/oauth2/token");
  const HttpRequest& post = sc.http.sent[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://helix.test/helix/eventsub/subscriptions");
  EXPECT_EQ(post.body, R"({"type":"x"})");
  EXPECT_EQ(headerOf(post, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(post, "Client-ID"), "cid");
  EXPECT_EQ(headerOf(post, "Authorization"), "Bearer fresh");
}

TEST(HelixContext, AuthorisedRequestWaitsOutA429ButNeverResendsAfterA503) {
  // Thirty seconds after the start of the test clock, which gives the exact wait checked below.
  const int64_t reset = test::TestClock::kStart + 30;
  ScriptedContext sc({answer(429, "", {{"Ratelimit-Remaining", "0"},
                                       {"Ratelimit-Reset", std::to_string(reset)}}),
                      answer(202, "{}", {{"Ratelimit-Remaining", "799"}})});
  LogCapture logs;
  auto u = test::makeUser();
  Result<HttpResponse> r = helixRequest(sc.ctx, *u, "POST", "/helix/eventsub/subscriptions", "{}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 202);
  // The 429 leads to one resend, and the caller sees just the final 202.
  EXPECT_EQ(sc.http.sent.size(), 2u);
  EXPECT_EQ(sc.clock.sleeps(), std::vector<Duration>{std::chrono::seconds(30)});
  auto waits = logs.withMessage("Helix rate limit reached");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].level, log::Level::Warning);
  EXPECT_EQ(test::fieldOf(waits[0], "wait"), "30s");
  EXPECT_EQ(test::fieldOf(waits[0], "url"), "https://helix.test/helix/eventsub/subscriptions");
  // The count comes from the second answer; the 0 sent with the 429 has been overwritten.
  EXPECT_EQ(sc.bucket.state().remaining, 799);

  // A context of its own, so the sleeps and requests above are not counted. Its one answer
  // repeats, so a resend would show up as a second request.
  ScriptedContext busy({answer(503, "busy")});
  Result<HttpResponse> once = helixRequest(busy.ctx, *u, "POST", "/helix/eventsub/subscriptions", "{}");
  // A 503 is still an answer: the result is ok and the caller has to look at the status.
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once->status, 503);
  EXPECT_EQ(busy.http.sent.size(), 1u);
  EXPECT_TRUE(busy.clock.sleeps().empty());
}

}  // namespace
}  // namespace of
