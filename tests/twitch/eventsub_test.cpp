/*
 * Checks how EventSub frames are parsed, how subscription requests are built and answered, and how
 * a connection behaves from handshake to close, all against a local mock server. A connection
 * hands its reports to a handler that queues them in Reports, and the test thread takes them out
 * in order with a time limit. The usual path is to connect, wait for the Welcome message, pass its
 * session id to createSubscription and then let the mock deliver or revoke. Reports is declared
 * before the connection that feeds it, so that it is destroyed after it.
 */
#include "twitch/eventsub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "support/eventually.h"
#include "support/helix_env.h"
#include "support/mock_eventsub.h"
#include "support/mock_twitch.h"
#include "support/temp_dir.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::MockEventSub;
using test::MockTwitch;
using What = EventSubReport::What;

TEST(ParseEventSubMessage, ReadsEveryKindOfMessage) {
  auto welcome = parseEventSubMessage(
      R"({"metadata":{"message_id":"m1","message_type":"session_welcome","message_timestamp":"2024-05-01T12:00:00.123456789Z"},)"
      R"("payload":{"session":{"id":"s1","status":"connected","keepalive_timeout_seconds":10,"reconnect_url":null,"connected_at":"2024-05-01T12:00:00Z"}}})");
  ASSERT_TRUE(welcome.ok()) << welcome.error().message;
  EXPECT_EQ(welcome->kind, EventSubKind::Welcome);
  EXPECT_EQ(welcome->messageId, "m1");
  EXPECT_EQ(welcome->sessionId, "s1");
  EXPECT_EQ(welcome->keepaliveSeconds, 10);
  EXPECT_EQ(welcome->reconnectUrl, "");

  auto reconnect = parseEventSubMessage(
      R"({"metadata":{"message_id":"m2","message_type":"session_reconnect"},)"
      R"("payload":{"session":{"id":"s1","status":"reconnecting","keepalive_timeout_seconds":null,"reconnect_url":"wss://x.test/ws?id=a%2Fb"}}})");
  ASSERT_TRUE(reconnect.ok()) << reconnect.error().message;
  EXPECT_EQ(reconnect->kind, EventSubKind::Reconnect);
  // A JSON null for the keepalive time is accepted and reads as 0, unlike a string, which the
  // refusal test below expects to fail.
  EXPECT_EQ(reconnect->keepaliveSeconds, 0);
  // The URL is kept exactly as sent: %2F must not be decoded to a slash, because the client
  // connects to this text again.
  EXPECT_EQ(reconnect->reconnectUrl, "wss://x.test/ws?id=a%2Fb");

  auto keepalive = parseEventSubMessage(
      R"({"metadata":{"message_id":"m3","message_type":"session_keepalive"},"payload":{}})");
  ASSERT_TRUE(keepalive.ok());
  EXPECT_EQ(keepalive->kind, EventSubKind::Keepalive);

  // The event is handed on re-encoded by the house writer and flattened.
  auto note = parseEventSubMessage(
      R"({"metadata":{"message_id":"m4","message_type":"notification","subscription_type":"channel.cheer","subscription_version":"1"},)"
      R"("payload":{"subscription":{"id":"x","status":"enabled","type":"channel.cheer","condition":{"broadcaster_user_id":"1"}},)"
      R"("event":{"is_anonymous":false,"user_name":"<Ada>","bits":100,"message":"hi","user_id":null}}})");
  ASSERT_TRUE(note.ok()) << note.error().message;
  EXPECT_EQ(note->kind, EventSubKind::Notification);
  EXPECT_EQ(note->subscriptionType, "channel.cheer");
  ASSERT_TRUE(note->event.has_value());
  EXPECT_EQ(note->event->type, "channel.cheer");
  // The event takes its id from the metadata's message_id, not from the subscription, whose id
  // here is x.
  EXPECT_EQ(note->event->id, "m4");
  EXPECT_EQ(note->event->source, "eventsub");
  EXPECT_EQ(note->event->json,
            R"({"is_anonymous":false,"user_name":"\u003cAda\u003e","bits":100,"message":"hi","user_id":null})");
  // Flattening turns values into text, so the number 100 becomes the string 100.
  EXPECT_EQ(note->event->fields.at("bits"), "100");
  // A null member gets no entry at all, so a lookup with at() would throw for it; the JSON above
  // still shows it.
  EXPECT_EQ(note->event->fields.count("user_id"), 0u);

  auto revoked = parseEventSubMessage(
      R"({"metadata":{"message_id":"m5","message_type":"revocation","subscription_type":"channel.follow"},)"
      R"("payload":{"subscription":{"id":"x","status":"authorization_revoked","type":"channel.follow"}}})");
  ASSERT_TRUE(revoked.ok()) << revoked.error().message;
  EXPECT_EQ(revoked->kind, EventSubKind::Revocation);
  EXPECT_EQ(revoked->subscriptionType, "channel.follow");
  EXPECT_EQ(revoked->subscriptionStatus, "authorization_revoked");
}

TEST(ParseEventSubMessage, RefusesWhatItCannotUse) {
  // Stops right after the message_type key, so each case that uses it supplies the value and
  // closes the metadata object itself.
  const std::string meta = R"("metadata":{"message_id":"m","message_type":)";
  for (std::string bad : {
           // The first three are broken as JSON: no object at all, one that is cut off, and a
           // complete one with stray text behind it. The rest parse as JSON but lack something the
           // message needs or have it in the wrong form.
           std::string("not json"),
           std::string("{\"metadata\":{\"message_id\":\"m\""),
           std::string(R"({"metadata":{"message_id":"m","message_type":"session_keepalive"}} x)"),
           std::string("[]"),
           std::string(R"({"payload":{}})"),
           std::string(R"({"metadata":{"message_type":"session_keepalive"}})"),
           "{" + meta + R"("session_party"},"payload":{}})",
           "{" + meta + R"(""},"payload":{}})",
           "{" + meta + R"("session_welcome"},"payload":{}})",
           "{" + meta + R"("session_reconnect"},"payload":{"session":{"id":"s"}}})",
           "{" + meta + R"("notification","subscription_type":"channel.follow"},"payload":{}})",
           "{" + meta + R"("notification","subscription_type":"channel.follow"},"payload":{"event":[1]}})",
           "{" + meta + R"("notification"},"payload":{"event":{}}})",
           // A field of the wrong kind.
           "{" + meta + R"("session_welcome"},"payload":{"session":{"id":"s","keepalive_timeout_seconds":"10"}}})",
       }) {
    EXPECT_FALSE(parseEventSubMessage(bad).ok()) << bad;
  }
}

TEST(SubscriptionBody, ConditionsPerType) {
  // Looks the type up by name and builds its body for user 1234. An unknown name gives a plain
  // text that equals none of the expected bodies, so the comparison fails with a readable message.
  // The angle brackets in the session id show that it is escaped on its way into the JSON.
  auto body = [](std::string_view type) {
    for (const EventSubType& t : eventSubTypes()) {
      if (t.type == type) return subscriptionBody(t, "1234", "sess<1>");
    }
    return std::string("no such type");
  };
  // Follows need two conditions, and the same user id fills both the broadcaster and the
  // moderator.
  EXPECT_EQ(body("channel.follow"),
            R"({"type":"channel.follow","version":"2","condition":{"broadcaster_user_id":"1234","moderator_user_id":"1234"},"transport":{"method":"websocket","session_id":"sess\u003c1\u003e"}})");
  // Raids are matched on the receiving side, hence the to_ prefix on the condition's key.
  EXPECT_EQ(body("channel.raid"),
            R"({"type":"channel.raid","version":"1","condition":{"to_broadcaster_user_id":"1234"},"transport":{"method":"websocket","session_id":"sess\u003c1\u003e"}})");
  EXPECT_EQ(body("channel.update"),
            R"({"type":"channel.update","version":"2","condition":{"broadcaster_user_id":"1234"},"transport":{"method":"websocket","session_id":"sess\u003c1\u003e"}})");
  // Pins the size of the table, so adding or removing a type fails here until the number is
  // changed too.
  EXPECT_EQ(eventSubTypes().size(), 9u);
}

// Collects a connection's reports for the test thread.
class Reports {
 public:
  // The returned function holds a bare pointer to this object, so the Reports must outlive the
  // connection it is given to. The lock lets the connection deliver from a different thread than
  // the one that waits in next().
  EventSubConnection::Handler handler() {
    return [this](EventSubReport r) {
      std::lock_guard lock(m_);
      q_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // The next report, waiting up to `limit`.
  std::optional<EventSubReport> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    // The condition is checked under the lock before waiting, so a report that came earlier is
    // returned at once and a spurious wakeup is ignored. An empty result means that the limit ran
    // out, not that the connection ended.
    if (!cv_.wait_for(lock, limit, [&] { return !q_.empty(); })) return std::nullopt;
    EventSubReport r = std::move(q_.front());
    q_.pop_front();
    return r;
  }
  // Skips reports until one of kind `what` comes.
  std::optional<EventSubReport> until(What what) {
    // The time limit applies to each report, not to the whole search. A Closed report is skipped
    // like the others unless it is the one asked for, so waiting for a Message on a dead
    // connection ends in a timeout and an empty result.
    for (;;) {
      auto r = next();
      if (!r || r->what == what) return r;
    }
  }
  // The next message or the end (Opened and skipped frames passed over).
  std::optional<EventSubReport> nextMessage() {
    for (;;) {
      auto r = next();
      // Stopping at Closed as well lets a test see an early end at once instead of waiting out the
      // limit. Invalid reports are passed over, so tests that care about them call next().
      if (!r || r->what == What::Message || r->what == What::Closed) return r;
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<EventSubReport> q_;
};

// An empty optional, meaning a timeout, counts as no match, so callers can pass the result of
// nextMessage() straight in.
bool isMessage(const std::optional<EventSubReport>& r, EventSubKind kind) {
  return r && r->what == What::Message && r->message.kind == kind;
}

// Takes the very next report, so an Opened report has to be consumed first. It uses EXPECT because
// gtest's ASSERT macros need a function returning void; on a timeout the caller gets a default
// message and its own checks go on.
EventSubMessage expectMessage(Reports& reports) {
  auto r = reports.next();
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->what, What::Message) << r->error;
  return r->message;
}

TEST(EventSubConnection, ReadsFramesAnswersPingsAndSendsNothingElse) {
  MockTwitch helix;
  MockEventSub es(helix);
  Reports reports;
  // The query asks for a keepalive time of 30 seconds, which the mock echoes in its welcome; the
  // target check below shows that the query reached the server unchanged.
  EventSubConnection conn(es.url() + "?keepalive_timeout_seconds=30", {}, reports.handler());
  auto opened = reports.next();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->what, What::Opened) << opened->error;
  EventSubMessage welcome = expectMessage(reports);
  EXPECT_EQ(welcome.kind, EventSubKind::Welcome);
  EXPECT_EQ(welcome.sessionId, "mock-session-1");
  EXPECT_EQ(welcome.keepaliveSeconds, 30);
  // The mock's send calls number connections from 1, while this list is indexed from 0, so
  // connection 1 is at(0).
  EXPECT_EQ(es.connections().at(0).target, "/ws?keepalive_timeout_seconds=30");

  // Garbage and binary frames are reported and skipped; reading goes on.
  ASSERT_TRUE(es.sendText(1, "{not json"));
  // The length is given because the data starts with a NUL byte; built from the bare literal, the
  // string would be empty.
  ASSERT_TRUE(es.sendBinary(1, std::string("\0\1\2", 3)));
  ASSERT_TRUE(es.ping(1));
  // Sent to the connection by number, so no subscription is needed. It comes last to prove that
  // the two bad frames and the ping did not stop the reading.
  ASSERT_TRUE(es.notifyOn(1, "channel.follow", test::followEventJson("77"), "n1"));
  auto garbage = reports.next();
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->what, What::Invalid);
  auto binary = reports.next();
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->what, What::Invalid);
  EXPECT_EQ(binary->error, "binary frame of 3 bytes");
  EventSubMessage note = expectMessage(reports);
  EXPECT_EQ(note.kind, EventSubKind::Notification);
  ASSERT_TRUE(note.event);
  EXPECT_EQ(note.event->fields.at("user_id"), "77");

  // The pong is counted on the mock's side at a moment the test does not control, so the count is
  // polled.
  EXPECT_TRUE(test::eventually([&] { return es.connections().at(0).pongs == 1; }));
  // A close frame from the server ends it with its code.
  ASSERT_TRUE(es.close(1, 4006, "network error"));
  auto closed = reports.until(What::Closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->closeCode, 4006);
  // The closing report still says that the connection had been opened, which tells a lost session
  // from a failed connect.
  EXPECT_TRUE(closed->opened);
  // The pong is counted apart, so zero here means that the client sent no frames of its own.
  EXPECT_EQ(es.connections().at(0).clientFrames, 0u);
}

TEST(EventSubConnection, EndsOnDropsOversizeMessagesAndFailedConnects) {
  MockTwitch helix;
  MockEventSub es(helix);
  {
    Reports reports;
    EventSubConnection conn(es.url(), {}, reports.handler());
    // Waiting for the welcome makes sure that the drop hits an established session and not the
    // handshake.
    ASSERT_TRUE(reports.until(What::Message));
    es.dropAll();
    auto closed = reports.until(What::Closed);
    ASSERT_TRUE(closed);
    // No close frame arrived, so there is no code to pass on and 0 stands for that.
    EXPECT_EQ(closed->closeCode, 0);
    EXPECT_TRUE(closed->opened);
  }
  {
    Reports reports;
    EventSubConnectOptions small;
    // Large enough for the welcome, which must still get through, but below the 4000 characters of
    // the user id sent next.
    small.maxMessageBytes = 2048;
    EventSubConnection conn(es.url(), small, reports.handler());
    ASSERT_TRUE(reports.until(What::Message));
    // This is connection 2 because the block above already used number 1 on the same mock.
    ASSERT_TRUE(es.notifyOn(2, "channel.follow", test::followEventJson(std::string(4000, 'x')), "big"));
    // Uses next() and not until(), so an Invalid or Message report for the oversize frame would
    // fail the test: the connection has to end instead of skipping it.
    auto closed = reports.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->what, What::Closed);
  }
  {
    // Nothing listens there any more.
    uint16_t port = 0;
    {
      // The inner scope destroys this server, which leaves a port number that was valid a moment
      // ago and now has no listener.
      MockTwitch gone;
      port = gone.port();
    }
    Reports reports;
    EventSubConnection conn("ws://127.0.0.1:" + std::to_string(port) + "/ws", {},
                            reports.handler());
    auto closed = reports.next();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->what, What::Closed);
    EXPECT_FALSE(closed->opened);
    EXPECT_NE(closed->error.find("connect"), std::string::npos) << closed->error;
  }
  // A wrong scheme, a missing host and text that is no URL. The constructor must not throw for
  // them; the failure arrives as a Closed report like that of a failed connect.
  for (std::string bad : {"http://127.0.0.1/ws", "ws://", "not a url"}) {
    Reports reports;
    EventSubConnection conn(bad, {}, reports.handler());
    auto closed = reports.next();
    ASSERT_TRUE(closed) << bad;
    EXPECT_EQ(closed->what, What::Closed) << bad;
    EXPECT_FALSE(closed->opened) << bad;
  }
}

TEST(EventSubConnection, ClosingFromTheOwnerEndsAtOnce) {
  MockTwitch helix;
  MockEventSub es(helix);
  Reports reports;
  // Held by pointer so that the test can destroy the connection at a chosen moment while the mock
  // and the reports live on.
  auto conn = std::make_unique<EventSubConnection>(es.url(), EventSubConnectOptions{},
                                                   reports.handler());
  ASSERT_TRUE(reports.until(What::Message));
  conn.reset();
  // The mock notices the end in its own time, so its count of open connections is polled.
  EXPECT_TRUE(test::eventually([&] { return es.openConnections() == 0; }));
  EXPECT_EQ(es.connections().at(0).clientFrames, 0u);
}

// A certificate for a name other than 127.0.0.1.
std::optional<test::TestCertificate> certificateFor(const std::string& dir, const std::string& name) {
  test::TestCertificate c{dir + "/" + name + "-cert.pem", dir + "/" + name + "-key.pem"};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=" + name + " -addext subjectAltName=DNS:" + name + " -keyout '" + c.keyFile +
      "' -out '" + c.certFile + "' >/dev/null 2>&1";
  // A non-zero status, for instance when openssl is not installed, gives an empty result, which
  // the caller has to check before use.
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return c;
}

// A wss connection trusting `caFile` is refused in the TLS handshake.
void expectRefused(const std::string& url, const std::string& caFile) {
  Reports refused;
  EventSubConnectOptions trust;
  trust.caFile = caFile;
  EventSubConnection bad(url, trust, refused.handler());
  // Closed must be the first report: an Opened before it would mean that the handshake had been
  // accepted.
  auto closed = refused.next();
  // A failed ASSERT leaves this helper but not the calling test, which carries on with its next
  // line.
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->what, What::Closed);
  EXPECT_FALSE(closed->opened);
  EXPECT_NE(closed->error.find("TLS handshake"), std::string::npos) << closed->error;
}

TEST(EventSubConnection, TlsVerifiesTheCertificateAndTheHostName) {
  test::TempDir dir;
  // Two separate certificates: the server presents the first, and trusting the second must not be
  // enough to accept it.
  auto cert = test::makeTestCertificate(dir.path().string(), "server");
  auto other = test::makeTestCertificate(dir.path().string(), "other");
  auto wrongName = certificateFor(dir.path().string(), "other.test");
  ASSERT_TRUE(cert && other && wrongName);
  MockTwitch helix;
  {
    MockEventSub es(helix, MockEventSub::Options{cert});
    // Confirms that the mock really serves TLS and that the client dials by address, which is what
    // the certificate's name is compared with.
    ASSERT_EQ(es.url().rfind("wss://127.0.0.1:", 0), 0u);
    Reports reports;
    EventSubConnectOptions trust;
    // Trusting the right certificate has to work first; otherwise the refusals below could come
    // from a TLS setup that never connects.
    trust.caFile = cert->certFile;
    EventSubConnection conn(es.url(), trust, reports.handler());
    auto opened = reports.next();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->what, What::Opened) << opened->error;
    EXPECT_EQ(expectMessage(reports).kind, EventSubKind::Welcome);
    // Another authority.
    expectRefused(es.url(), other->certFile);
  }
  // A trusted certificate for another name.
  MockEventSub es(helix, MockEventSub::Options{wrongName});
  // The server's own certificate is trusted here, so the name is the one thing left to refuse.
  expectRefused(es.url(), wrongName->certFile);
}

// A welcomed session on the mock, and a user to subscribe for.
struct EventSubSubscribe : ::testing::Test {
  // The order of these members matters. The mock EventSub server is built on env.mock and so comes
  // after env, and conn comes after reports so that it is destroyed first, while its handler's
  // target still exists.
  test::HelixEnv env;
  MockEventSub es{env.mock};
  Reports reports;
  std::unique_ptr<EventSubConnection> conn;
  std::string session;

  void SetUp() override {
    conn = std::make_unique<EventSubConnection>(es.url(), EventSubConnectOptions{},
                                                reports.handler());
    // Passes over the Opened report; the session id is known only from the welcome, and
    // subscriptions are tied to it.
    auto welcome = reports.until(What::Message);
    ASSERT_TRUE(welcome);
    session = welcome->message.sessionId;
  }
  static const EventSubType& type(std::string_view name) {
    for (const EventSubType& t : eventSubTypes()) {
      if (t.type == name) return t;
    }
    // Throws because a function that returns a reference has nothing to give back for a misspelled
    // name.
    throw std::logic_error("no type");
  }
};

TEST_F(EventSubSubscribe, OutcomesByAnswer) {
  // The token gets a single scope, enough for channel.subscribe but not for channel.follow, which
  // leads to MissingScope below.
  es.addToken("tok", "1234", {"channel:read:subscriptions"});
  auto user = test::makeUser("1234", test::lastingToken("tok"));
  HelixContext ctx = env.ctx();
  using R = SubscribeOutcome::Result;
  auto sub = createSubscription(ctx, *user, type("channel.subscribe"), session);
  EXPECT_EQ(sub.result, R::Subscribed) << sub.error;
  EXPECT_EQ(sub.status, 202);
  // The same again is a conflict, which still means subscribed.
  auto again = createSubscription(ctx, *user, type("channel.subscribe"), session);
  EXPECT_EQ(again.result, R::Subscribed);
  EXPECT_EQ(again.status, 409);
  auto scope = createSubscription(ctx, *user, type("channel.follow"), session);
  EXPECT_EQ(scope.result, R::MissingScope);
  auto unknownSession = createSubscription(ctx, *user, type("stream.online"), "nope");
  // An unknown session is a plain failure whose error text carries the status line, so that a log
  // can show why.
  EXPECT_EQ(unknownSession.result, R::Failed);
  EXPECT_EQ(unknownSession.status, 400);
  EXPECT_NE(unknownSession.error.find("400 Bad Request: "), std::string::npos)
      << unknownSession.error;
  // Same user id, but its token was never added to the mock, so the answer is 401 and not a scope
  // error.
  auto stranger = test::makeUser("1234", test::lastingToken("other"));
  auto refused = createSubscription(ctx, *stranger, type("stream.online"), session);
  EXPECT_EQ(refused.result, R::Failed);
  EXPECT_EQ(refused.status, 401);

  auto log = env.mock.requestsTo("/helix/eventsub/subscriptions");
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].header("Client-Id"), "client-id");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, subscriptionBody(type("channel.subscribe"), "1234", session));
  // Of the five attempts one subscription exists: the repeated one added no duplicate and the
  // refused ones left nothing behind.
  ASSERT_EQ(es.subscriptions().size(), 1u);
  EXPECT_EQ(es.subscriptions()[0].type, "channel.subscribe");
}

TEST_F(EventSubSubscribe, AnExpiredTokenIsRefreshedForTheRequest) {
  auto expired = std::make_shared<OAuthToken>();
  expired->AccessToken = "old";
  expired->RefreshToken = "refresh";
  expired->Expiry.seconds = 1000;  // long ago
  auto user = test::makeUser("1234", expired);
  auto out = createSubscription(env.ctx(), *user, type("stream.online"), session);
  EXPECT_EQ(out.result, SubscribeOutcome::Result::Subscribed) << out.error;
  auto log = env.mock.requestsTo("/helix/eventsub/subscriptions");
  // A single request shows that the token was refreshed before sending, not after a first attempt
  // with the old one was refused.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer mock-access-1");
  // The user's own token is left as it was.
  EXPECT_EQ(user->Token.load()->AccessToken, "old");
}

// ---- The mock's own behaviour, seen through the client ----

SubscribeOutcome::Result subscribeFollows(test::HelixEnv& env, const std::string& session) {
  auto user = test::makeUser("1234");
  // Relies on the first entry of the table being channel.follow, since the callers go on to notify
  // and revoke that type. Reordering the table breaks them.
  return createSubscription(env.ctx(), *user, eventSubTypes()[0], session).result;
}

TEST(MockEventSub, KeepalivesAndTheSubscribeDeadline) {
  test::HelixEnv env;
  MockEventSub es(env.mock);
  // One second keeps the wait for the first keepalive short; the welcome must announce the same
  // value.
  es.setKeepaliveSeconds(1);
  {
    Reports inbox;
    EventSubConnection conn(es.url(), {}, inbox.handler());
    auto welcome = inbox.nextMessage();
    ASSERT_TRUE(isMessage(welcome, EventSubKind::Welcome));
    EXPECT_EQ(welcome->message.keepaliveSeconds, 1);
    EXPECT_TRUE(isMessage(inbox.nextMessage(), EventSubKind::Keepalive));
  }
  // Nothing subscribed in time: 4003.
  es.setSubscribeDeadline(100ms);
  // Without keepalives, the next message report after the welcome can only be the close that the
  // test waits for.
  es.setKeepalives(false);
  Reports inbox;
  EventSubConnection conn(es.url(), {}, inbox.handler());
  ASSERT_TRUE(isMessage(inbox.nextMessage(), EventSubKind::Welcome));
  auto closed = inbox.nextMessage();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->what, What::Closed);
  EXPECT_EQ(closed->closeCode, 4003);
}

TEST(MockEventSub, ReconnectMovesTheSubscriptionsToTheNewConnection) {
  test::HelixEnv env;
  MockEventSub es(env.mock);
  // Leaves time to open the second connection and check delivery before the mock closes the first.
  es.setReconnectGrace(2s);
  Reports first;
  EventSubConnection old(es.url(), {}, first.handler());
  auto welcome = first.nextMessage();
  ASSERT_TRUE(isMessage(welcome, EventSubKind::Welcome));
  ASSERT_EQ(subscribeFollows(env, welcome->message.sessionId), SubscribeOutcome::Result::Subscribed);

  // Returns the same URL that the mock sends to the client, so the two can be compared.
  std::string url = es.reconnect();
  auto reconnect = first.nextMessage();
  ASSERT_TRUE(isMessage(reconnect, EventSubKind::Reconnect));
  EXPECT_EQ(reconnect->message.reconnectUrl, url);
  Reports second;
  EventSubConnection next(url, {}, second.handler());
  ASSERT_TRUE(isMessage(second.nextMessage(), EventSubKind::Welcome));
  // The second connection is at index 1, and its target must be the URL from /ws onwards, query
  // included, because that is how the mock finds the waiting session.
  EXPECT_EQ(es.connections().at(1).target, url.substr(url.find("/ws")));
  // The subscription now delivers on the new connection, without subscribing again.
  ASSERT_EQ(es.subscriptions().size(), 1u);
  EXPECT_EQ(es.subscriptions()[0].connection, 2u);
  // A non-empty result means that the mock had a subscription to deliver to; the next line checks
  // that it arrived on the new connection.
  EXPECT_FALSE(es.notify("channel.follow", test::followEventJson("9")).empty());
  EXPECT_TRUE(isMessage(second.nextMessage(), EventSubKind::Notification));
  // The old one is closed after the grace time.
  auto closed = first.nextMessage();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->what, What::Closed);
  EXPECT_EQ(closed->closeCode, 4004);

  // A reconnect URL for no waiting session is refused with 4007.
  Reports third;
  // The id matches no session that is being moved, so the mock ends the connection with a close
  // code instead of a welcome.
  EventSubConnection bad(es.url() + "/reconnect?id=nobody", {}, third.handler());
  auto refused = third.nextMessage();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->closeCode, 4007);
}

TEST(MockEventSub, RevocationStopsDelivery) {
  test::HelixEnv env;
  MockEventSub es(env.mock);
  Reports inbox;
  EventSubConnection conn(es.url(), {}, inbox.handler());
  auto welcome = inbox.nextMessage();
  ASSERT_TRUE(isMessage(welcome, EventSubKind::Welcome));
  ASSERT_EQ(subscribeFollows(env, welcome->message.sessionId), SubscribeOutcome::Result::Subscribed);
  // Revoking both tells the client, with the reason as the subscription's status, and drops the
  // subscription on the mock, so a later notify has no receiver.
  ASSERT_TRUE(es.revoke("channel.follow", "authorization_revoked"));
  auto revoked = inbox.nextMessage();
  ASSERT_TRUE(isMessage(revoked, EventSubKind::Revocation));
  EXPECT_EQ(revoked->message.subscriptionStatus, "authorization_revoked");
  EXPECT_EQ(es.notify("channel.follow", test::followEventJson("9")), "");
}

}  // namespace
}  // namespace of
