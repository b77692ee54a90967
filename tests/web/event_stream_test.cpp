// "/events" and "/events/test" over real sockets, on a feed of the test's own.
#include "web/events.h"

#include <gtest/gtest.h>

#include "raw_http.h"
#include "support/eventually.h"
#include "web/router.h"
#include "web/server.h"

namespace of::web {
namespace {

using test::eventually;
using test::get;
using test::RawConnection;
using test::rawRequest;

// The id comes last here but second in eventDraftFromJson. The check is an EXPECT because gtest's
// ASSERT macros work only in functions that return void.
EventDraft draft(std::string type, std::string json, std::string id = "") {
  auto d = eventDraftFromJson(std::move(type), std::move(id), "eventsub", json);
  EXPECT_TRUE(d.ok());
  return std::move(d).value();
}

std::string rfc3339(const TimePoint& t) { return formatRfc3339(t).value(); }

// Tests call start themselves instead of relying on SetUp, so each can choose its keepalive period
// or queue size first. Events are then published straight into feed_ and read back through
// sockets.
class EventsRoute : public ::testing::Test {
 protected:
  void start(EventStreamOptions options = {}) {
    // Overrides whatever feed the caller's options name, so the tests do not share events through
    // a common one.
    options.feed = &feed_;
    streams_ = std::make_unique<EventStreams>(options);
    router_.exact("/events", streams_->eventsHandler())
        .exact("/events/test", streams_->testHandler())
        .exact("/", handleRoot);
    ServerOptions server;
    server.address = "127.0.0.1";
    server.threads = 2;
    server.planner = router_.planner();
    server_ = std::make_unique<Server>(router_.handler(), server);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
    port_ = server_->port();
  }
  void TearDown() override {
    // The server is still null if a test ended before start created it.
    if (server_) server_->stop();
  }
  // Opens a stream and waits until the server has it.
  std::unique_ptr<RawConnection> open(const std::string& request, int receiveBuffer = 0) {
    // The count is taken before connecting so that its rise can be seen. Without the wait, an
    // event published right after open could come before the subscription, and a stream that asks
    // for no replay would miss it.
    size_t before = streams_->openStreams();
    auto c = std::make_unique<RawConnection>(port_, receiveBuffer);
    c->send(request);
    EXPECT_TRUE(eventually([&] { return streams_->openStreams() > before; }));
    return c;
  }
  EventFeed::EventPtr publish(std::string type, std::string json, std::string id = "") {
    return feed_.publish(draft(std::move(type), std::move(json), std::move(id)));
  }

  EventFeed feed_;
  std::unique_ptr<EventStreams> streams_;  // outlives the server, which calls into it
  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(EventsRoute, HeadersAndFramingByteForByte) {
  start();
  auto c = open(get("/events"));
  std::string head;
  ASSERT_TRUE(c->readUntil("\r\n\r\n", &head));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (const char* line : {"\r\nContent-Type: text/event-stream\r\n", "\r\nCache-Control: no-cache\r\n",
                           "\r\nAccess-Control-Allow-Headers: *\r\n", "\r\nConnection: close\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(head.find("Allow-Origin"), std::string::npos);
  // A stream has no length known in advance; closing the connection marks its end, which is why
  // Connection: close is expected above.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);

  auto e = publish("channel.follow", R"({"user_name":"Ada <3 & co","followed_at":"2024-01-02T03:04:05Z"})",
                   "msg-1");
  // Two ids are involved: the id line has the feed's own number, 1, while the JSON carries the
  // message id, msg-1. The time is read from the published event, as the test cannot know it
  // beforehand.
  std::string want = "id: 1\nevent: channel.follow\ndata: "
                     R"({"id":"msg-1","type":"channel.follow","source":"eventsub","time":")" +
                     rfc3339(e->time) +
                     R"(","event":{"user_name":"Ada \u003c3 \u0026 co","followed_at":"2024-01-02T03:04:05Z"}})"
                     "\n\n";
  std::string got;
  ASSERT_TRUE(c->readUntil("\n\n", &got));
  EXPECT_EQ(got, want);
  EXPECT_EQ(eventFrame(*e), want);
}

TEST_F(EventsRoute, ReplayAfterLastEventIdOrSinceThenLive) {
  start();
  // The feed numbers its events from 1, so here the bits value equals the event's number.
  for (int i = 1; i <= 3; ++i) publish("channel.cheer", R"({"bits":)" + std::to_string(i) + "}");
  struct Case {
    std::string extra;
    std::string target;
    std::vector<int> replayed;
  } cases[] = {
      {"Last-Event-ID: 1\r\n", "/events", {2, 3}},
      {"", "/events?since=2", {3}},
      {"Last-Event-ID: 2\r\n", "/events?since=0", {3}},  // the header is the later word
      {"Last-Event-ID: 99\r\n", "/events", {1, 2, 3}},  // an earlier process's number
      {"", "/events", {}},                             // no number: only what comes
      {"Last-Event-ID: junk\r\n", "/events", {}},
  };
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (const auto& c : cases) clients.push_back(open(get(c.target, c.extra)));
  // This fourth event shows that live delivery follows the replay, and it also ends the reading
  // loop below, even for clients that had nothing replayed.
  auto live = publish("channel.cheer", R"({"bits":4})");
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<int> seqs;
    std::string frame;
    while (clients[i]->readUntil("\n\n", &frame)) {
      // The number is searched for because other text can come before it: the head ends in
      // \r\n\r\n, which does not contain \n\n, so it can arrive in one piece with the first frame.
      // stoi then stops at the end of the line.
      size_t at = frame.find("id: ");
      if (at == std::string::npos) continue;  // the head
      int seq = std::stoi(frame.substr(at + 4));
      seqs.push_back(seq);
      if (seq == int(live->seq)) break;
    }
    std::vector<int> want = cases[i].replayed;
    want.push_back(4);
    EXPECT_EQ(seqs, want) << cases[i].extra << cases[i].target;
  }
}

TEST_F(EventsRoute, KeepaliveCommentsOnTheSetPeriod) {
  start({.keepalive = std::chrono::milliseconds(20)});
  auto c = open(get("/events"));
  ASSERT_TRUE(c->readUntil("\r\n\r\n"));
  ASSERT_TRUE(c->readUntil(": keepalive\n\n"));
  // The second wait shows that the comment repeats and is not sent just once after the head.
  ASSERT_TRUE(c->readUntil(": keepalive\n\n"));
}

// The slow client is not read while events are published, so its small receive buffer fills and
// events pile up in the server's queue until the limit ends the stream. The other client must not
// notice.
TEST_F(EventsRoute, ASlowReaderIsDroppedWhileAFastOneReceivesEverything) {
  start({.queueBytes = 64 * 1024});
  auto slow = open(get("/events"), 4096);
  auto fast = open(get("/events"));
  ASSERT_TRUE(fast->readUntil("\r\n\r\n"));
  std::string padding(2000, 'p');
  int published = 0;
  // The fast client reads each event before the next is published, so its own backlog stays small
  // and only the slow stream can bring the count down to 1.
  while (streams_->openStreams() == 2) {
    publish("channel.cheer", R"({"message":")" + padding + R"(","n":)" + std::to_string(++published) + "}");
    std::string frame;
    ASSERT_TRUE(fast->readUntil("\n\n", &frame));
    ASSERT_NE(frame.find(R"("n":)" + std::to_string(published) + "}"), std::string::npos);
    ASSERT_LT(published, 10000) << "the slow reader was never dropped";
  }
  // Ten events of a little over 2000 bytes are about 20 KB, well below the 65536-byte limit, so a
  // drop by then would have come too early.
  EXPECT_GT(published, 10);
  EXPECT_TRUE(slow->endedByPeer());
  publish("channel.cheer", R"({"after":true})");
  std::string frame;
  ASSERT_TRUE(fast->readUntil("\n\n", &frame));
  EXPECT_NE(frame.find(R"("after":true)"), std::string::npos);
}

TEST_F(EventsRoute, HeadAnswersTheHeadAndOtherMethods405) {
  start();
  RawConnection c(port_);
  c.send("HEAD /events HTTP/1.1\r\nHost: t\r\n\r\n" + get("/"));
  auto head = c.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(head->header("access-control-allow-headers"), "*");
  auto next = c.read();  // the connection stays usable
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "Hi!");
  // HEAD answers with the stream's headers but must not register a stream, which would otherwise
  // remain open with nobody reading it.
  EXPECT_EQ(streams_->openStreams(), 0u);
  auto post = rawRequest(port_, "POST /events HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");
}

TEST_F(EventsRoute, TestAlertsFromThisMachineOnly) {
  start();
  auto post = [&](const std::string& query) {
    return rawRequest(port_, "POST /events/test" + query + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  };
  auto r = post("?type=raid&name=Ada");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Numbers start at 1, so asking for everything after 0 returns all that the feed has kept.
  auto kept = feed_.since(0);
  ASSERT_EQ(kept.size(), 1u);
  // The event itself is of type "test"; the kind it imitates is in its type field. The 42 viewers
  // are a default, since the query gives only a type and a name.
  EXPECT_EQ(kept[0]->type, "test");
  EXPECT_EQ(kept[0]->source, "test");
  EXPECT_EQ(kept[0]->field("type"), "channel.raid");
  EXPECT_EQ(kept[0]->field("from_broadcaster_user_name"), "Ada");
  EXPECT_EQ(kept[0]->field("viewers"), "42");

  EXPECT_EQ(post("?type=nonsense").status, 400);
  auto wrongMethod = rawRequest(port_, get("/events/test?type=follow"));
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("allow"), "POST");

  // Another machine on the network, as the server would name it.
  for (const char* stranger : {"192.168.1.20", "10.0.0.7", "2001:db8::1", ""}) {
    // The request is built by hand and given straight to the handler, because a socket opened by
    // the test would come from the loopback address.
    Request req;
    req.method = "POST";
    req.path = "/events/test";
    req.rawQuery = "type=follow&name=Mallory";
    req.remoteAddress = stranger;
    Response res;
    streams_->handleTest(req, res);
    EXPECT_EQ(res.status, 403) << stranger;
  }
  // Still only the raid: the 400, the 405 and the refused requests must not have published
  // anything.
  EXPECT_EQ(feed_.since(0).size(), 1u);
}

// Pins the field that carries the name for each kind: a raid uses from_broadcaster_user_name, the
// others user_name. Nested values are reached by a dotted key, as in reward.title, and the login
// is the name in lower case.
TEST(TestEventDraft, EveryKindInTheFieldNamesOfItsEvent) {
  struct Case {
    const char* kind;
    const char* type;
    const char* nameKey;
    const char* otherKey;
    const char* otherValue;
  } cases[] = {
      {"follow", "channel.follow", "user_name", "user_login", "ada"},
      {"sub", "channel.subscribe", "user_name", "tier", "1000"},
      {"gift", "channel.subscription.gift", "user_name", "total", "5"},
      {"resub", "channel.subscription.message", "user_name", "cumulative_months", "12"},
      {"cheer", "channel.cheer", "user_name", "bits", "100"},
      {"raid", "channel.raid", "from_broadcaster_user_name", "viewers", "42"},
      {"redemption", "channel.channel_points_custom_reward_redemption.add", "user_name",
       "reward.title", "Hydrate"},
  };
  for (const auto& c : cases) {
    auto d = testEventDraft(c.kind, "Ada");
    ASSERT_TRUE(d.ok()) << c.kind;
    EXPECT_EQ(d->type, "test");
    EXPECT_EQ(d->source, "test");
    EXPECT_EQ(d->fields.at("type"), c.type) << c.kind;
    EXPECT_EQ(d->fields.at(c.nameKey), "Ada") << c.kind;
    EXPECT_EQ(d->fields.at(c.otherKey), c.otherValue) << c.kind;
  }
  // A kind outside the table gives an error instead of a draft with a made-up type.
  EXPECT_FALSE(testEventDraft("host", "Ada").ok());
}

TEST(IsLoopback, OnlyThisMachine) {
  for (const char* yes : {"127.0.0.1", "127.0.0.2", "127.255.0.1", "::1"}) EXPECT_TRUE(isLoopback(yes)) << yes;
  for (const char* no : {"128.0.0.1", "192.168.1.2", "10.0.0.1", "::2", "::ffff:10.0.0.1", "", "localhost"}) {
    EXPECT_FALSE(isLoopback(no)) << no;
  }
}

}  // namespace
}  // namespace of::web
