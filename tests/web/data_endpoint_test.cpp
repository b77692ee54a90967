// "/data" through the real server: the document, its headers, and the 404 and 500 replies.
#include "web/data_endpoint.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/time_point.h"
#include "model/globals.h"
#include "raw_http.h"
#include "support/log_capture.h"
#include "web/router.h"
#include "web/server.h"

namespace of::web {
namespace {

using test::get;
using test::rawRequest;

// Runs the handlers behind a real server on the loopback address. A test publishes its user after
// the server has started, so the handler has to read the slot at request time rather than when the
// route is added.
class DataEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared at the start as well as the end, so the 404 test does not depend on what ran before
    // it.
    user.store(nullptr);
    router_.exact("/data", handleData).exact("/", handleRoot);
    ServerOptions options;
    options.address = "127.0.0.1";
    options.threads = 2;
    server_ = std::make_unique<Server>(router_.handler(), options);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
    // The port is taken from the running server rather than fixed here, so listen and start have
    // to come first.
    port_ = server_->port();
  }
  void TearDown() override {
    server_->stop();
    user.store(nullptr);
  }

  // Declared before the server so that it is destroyed after it; the server holds a handler
  // obtained from this router.
  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TimePoint utc(const char* text) { return parseRfc3339(text).value(); }

// A user as a few refresh cycles leave it, with texts that need escaping.
std::shared_ptr<User> fullUser() {
  auto u = std::make_shared<User>();
  u->ID = "141981764";
  u->Name = "twitchdev";
  u->DisplayName = "Dev <&>";
  // Both tokens contain the word "secret", which lets a test search the reply for either of them.
  // The document must not show a token in any form.
  u->Token.store(std::make_shared<OAuthToken>(
      OAuthToken{"access-secret-1", "bearer", "refresh-secret-1", {}}));

  auto tu = std::make_shared<TwitchUser>();
  tu->ID = "141981764";
  tu->Login = "twitchdev";
  tu->DisplayName = "TwitchDev";
  tu->Description = "line\nbreak \"quoted\"";
  tu->ViewCount = 5980557;
  u->TwitchUser.store(tu);

  auto ch = std::make_shared<TwitchChannel>();
  ch->BroadcasterID = "141981764";
  ch->Title = "Tom & <Jerry>";
  // Zero is a real value here and is written as "delay":0 instead of being left out.
  ch->Delay = 0;
  u->TwitchChannel.store(ch);

  auto f1 = std::make_shared<TwitchFollower>();
  f1->FromID = "1";
  f1->FromName = "a";
  // The trailing zero of the fraction is dropped on output, giving 18:30:07.12Z.
  f1->FollowedAt = utc("2021-03-10T18:30:07.120Z");
  auto fs = std::make_shared<TwitchFollowers>();
  fs->Total = 1;
  // The arguments go to the vector's constructor: one element, a copy of the pointer f1. The 1 is
  // a count, not the follower's ID.
  fs->Data.emplace(1, f1);
  u->TwitchFollowers.store(fs);

  auto subs = std::make_shared<TwitchSubscriptions>();
  // An engaged but empty list is written as [], while a list that was not set is written as null.
  // The two must stay distinct for readers of the document.
  subs->Data.emplace();  // fetched, no subscribers
  subs->Total = 0;
  subs->Points = 0;
  u->TwitchSubscriptions.store(subs);

  auto st = std::make_shared<TwitchStream>();
  st->ID = "9";
  st->StartedAt = utc("2021-03-10T18:30:07Z");
  st->TagIDs.emplace();  // Twitch sent []
  st->ViewerCount = 42;
  u->TwitchStream.store(st);
  return u;
}

// The order of the keys is part of the expectation, as are the empty strings and the final
// newline. The slots appear under shorter names, such as User for TwitchUser, and there is no
// Token key.
constexpr const char* kFullDocument =
    R"({"ID":"141981764","Name":"twitchdev","DisplayName":"Dev \u003c\u0026\u003e",)"
    R"("User":{"id":"141981764","login":"twitchdev","display_name":"TwitchDev","type":"",)"
    R"("broadcaster_type":"","description":"line\nbreak \"quoted\"","profile_image_url":"",)"
    R"("offline_image_url":"","view_count":5980557},)"
    R"("Channel":{"broadcaster_id":"141981764","broadcaster_login":"","broadcaster_name":"",)"
    R"("broadcaster_language":"","game_id":"","game_name":"","title":"Tom \u0026 \u003cJerry\u003e",)"
    R"("delay":0},)"
    R"("Followers":{"total":1,"data":[{"from_id":"1","from_name":"a","to_id":"","to_name":"",)"
    R"("followed_at":"2021-03-10T18:30:07.12Z"}],"pagination":null},)"
    R"("Subscriptions":{"data":[],"pagination":null,"total":0,"points":0},)"
    R"("Stream":{"game_id":"","id":"9","language":"","started_at":"2021-03-10T18:30:07Z",)"
    R"("tag_ids":[],"thumbnail_url":"","title":"","type":"","user_id":"","user_name":"",)"
    R"("viewer_count":42}})"
    "\n";

// With no user stored, the reply lacks the Access-Control-Allow-Headers header that both the 200
// and the 500 replies carry, and POST is answered like GET.
TEST_F(DataEndpoint, WithoutUserIsThePlain404) {
  for (const char* method : {"GET", "POST"}) {
    auto r = rawRequest(port_, std::string(method) + " /data HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(r.has("access-control-allow-headers"));
  }
}

TEST_F(DataEndpoint, FullDocumentByteForByte) {
  user.store(fullUser());
  auto r = rawRequest(port_, get("/data"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kFullDocument);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(r.has("access-control-allow-origin"));
  EXPECT_FALSE(r.has("x-content-type-options"));
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

// Slots that were not filled come out as null. A default stream shows how unset fields look
// instead: empty strings, a zero count, the zero time as 0001-01-01T00:00:00Z, and null for
// tag_ids.
TEST_F(DataEndpoint, FreshSignInHasOnlyTheUserRecord) {
  auto u = std::make_shared<User>();
  u->ID = "7";
  u->Name = "n";
  u->DisplayName = "N";
  auto tu = std::make_shared<TwitchUser>();
  tu->ID = "7";
  u->TwitchUser.store(tu);
  auto st = std::make_shared<TwitchStream>();  // tag_ids null stays null
  u->TwitchStream.store(st);
  user.store(u);
  auto r = rawRequest(port_, get("/data"));
  EXPECT_EQ(r.body,
            R"({"ID":"7","Name":"n","DisplayName":"N","User":{"id":"7","login":"",)"
            R"("display_name":"","type":"","broadcaster_type":"","description":"",)"
            R"("profile_image_url":"","offline_image_url":"","view_count":0},)"
            R"("Channel":null,"Followers":null,"Subscriptions":null,)"
            R"("Stream":{"game_id":"","id":"","language":"","started_at":"0001-01-01T00:00:00Z",)"
            R"("tag_ids":null,"thumbnail_url":"","title":"","type":"","user_id":"","user_name":"",)"
            R"("viewer_count":0}})"
            "\n");
}

TEST_F(DataEndpoint, EveryMethodAnswersAlikeAndHeadHasNoBody) {
  user.store(fullUser());
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    // The query must not stop the exact route from matching. The body a=b is the 3 bytes announced
    // in Content-Length, so the request is complete and the handler can ignore it.
    auto r = rawRequest(port_, std::string(method) +
                                   " /data?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\na=b");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, kFullDocument) << method;
    EXPECT_EQ(r.header("access-control-allow-headers"), "*") << method;
  }
  // The last argument tells the reader that no body follows; otherwise it would wait for the bytes
  // that Content-Length announces.
  auto head = rawRequest(port_, "HEAD /data HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("access-control-allow-headers"), "*");
  EXPECT_EQ(head.header("content-type"), "text/plain; charset=utf-8");
  // HEAD reports the length that the body of a GET would have, although it sends none.
  EXPECT_EQ(head.header("content-length"), std::to_string(std::string(kFullDocument).size()));
  // Nothing follows the head: the next reply on the same connection is the next request's.
  test::RawConnection c(port_);
  // Both requests go out in one write. Had the server sent the document after the HEAD reply, the
  // second read would start inside that JSON and not find the reply to "/".
  c.send("HEAD /data HTTP/1.1\r\nHost: t\r\n\r\n" + get("/"));
  ASSERT_TRUE(c.read(true).has_value());
  auto next = c.read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "Hi!");
}

// One field that cannot be encoded fails the whole reply. The client gets a clean 500 and no
// partial document with status 200, so encoding has to finish before the status is sent.
TEST_F(DataEndpoint, TimeOutsideFourDigitYearsIs500WithTheHeader) {
  auto u = fullUser();
  auto st = std::make_shared<TwitchStream>();
  st->StartedAt.seconds = 253402300800;  // 10000-01-01T00:00:00Z
  u->TwitchStream.store(st);
  user.store(u);
  test::LogCapture logs;
  auto r = rawRequest(port_, get("/data"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Unable to encode user data\n");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  // Set on the error reply too, unlike the 404 for a missing user.
  EXPECT_EQ(r.header("access-control-allow-headers"), "*");
  auto recs = logs.withMessage("Unable to encode user data");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::Error);
  EXPECT_FALSE(test::fieldOf(recs[0], "error").empty());
}

}  // namespace
}  // namespace of::web
