#include "support/mock_eventsub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "support/helix_env.h"
#include "twitch/eventsub.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::MockEventSub;
using What = EventSubReport::What;

// Reports of one connection, waited for on the test thread.
class Inbox {
 public:
  EventSubConnection::Handler handler() {
    return [this](EventSubReport r) {
      std::lock_guard lock(m_);
      q_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // The next message or Closed report (Opened and skipped frames are passed over).
  std::optional<EventSubReport> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    for (;;) {
      if (!cv_.wait_for(lock, limit, [&] { return !q_.empty(); })) return std::nullopt;
      EventSubReport r = std::move(q_.front());
      q_.pop_front();
      if (r.what == What::Message || r.what == What::Closed) return r;
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<EventSubReport> q_;
};

bool isMessage(const std::optional<EventSubReport>& r, EventSubKind kind) {
  return r && r->what == What::Message && r->message.kind == kind;
}

SubscribeOutcome::Result subscribeFollows(test::HelixEnv& env, const std::string& session) {
  auto user = test::makeUser("1234");
  return createSubscription(env.ctx(), *user, eventSubTypes()[0], session).result;
}

TEST(MockEventSub, KeepalivesAndTheSubscribeDeadline) {
  test::HelixEnv env;
  MockEventSub es(env.mock);
  es.setKeepaliveSeconds(1);
  {
    Inbox inbox;
    EventSubConnection conn(es.url(), {}, inbox.handler());
    auto welcome = inbox.next();
    ASSERT_TRUE(isMessage(welcome, EventSubKind::Welcome));
    EXPECT_EQ(welcome->message.keepaliveSeconds, 1);
    EXPECT_TRUE(isMessage(inbox.next(), EventSubKind::Keepalive));
  }
  // Nothing subscribed in time: 4003.
  es.setSubscribeDeadline(100ms);
  es.setKeepalives(false);
  Inbox inbox;
  EventSubConnection conn(es.url(), {}, inbox.handler());
  ASSERT_TRUE(isMessage(inbox.next(), EventSubKind::Welcome));
  auto closed = inbox.next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->what, What::Closed);
  EXPECT_EQ(closed->closeCode, 4003);
}

TEST(MockEventSub, ReconnectMovesTheSubscriptionsToTheNewConnection) {
  test::HelixEnv env;
  MockEventSub es(env.mock);
  es.setReconnectGrace(2s);
  Inbox first;
  EventSubConnection old(es.url(), {}, first.handler());
  auto welcome = first.next();
  ASSERT_TRUE(isMessage(welcome, EventSubKind::Welcome));
  ASSERT_EQ(subscribeFollows(env, welcome->message.sessionId),
            SubscribeOutcome::Result::Subscribed);

  std::string url = es.reconnect();
  auto reconnect = first.next();
  ASSERT_TRUE(isMessage(reconnect, EventSubKind::Reconnect));
  EXPECT_EQ(reconnect->message.reconnectUrl, url);
  Inbox second;
  EventSubConnection next(url, {}, second.handler());
  auto welcome2 = second.next();
  ASSERT_TRUE(isMessage(welcome2, EventSubKind::Welcome));
  EXPECT_EQ(es.connections().at(1).target, url.substr(url.find("/ws")));
  // The subscription now delivers on the new connection, without subscribing again.
  ASSERT_EQ(es.subscriptions().size(), 1u);
  EXPECT_EQ(es.subscriptions()[0].connection, 2u);
  EXPECT_FALSE(es.notify("channel.follow", test::followEventJson("9")).empty());
  EXPECT_TRUE(isMessage(second.next(), EventSubKind::Notification));
  // The old one is closed after the grace time.
  auto closed = first.next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->what, What::Closed);
  EXPECT_EQ(closed->closeCode, 4004);

  // A reconnect URL for no waiting session is refused with 4007.
  Inbox third;
  EventSubConnection bad(es.url() + "/reconnect?id=nobody", {}, third.handler());
  auto refused = third.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->closeCode, 4007);
}

TEST(MockEventSub, RevocationStopsDelivery) {
  test::HelixEnv env;
  MockEventSub es(env.mock);
  Inbox inbox;
  EventSubConnection conn(es.url(), {}, inbox.handler());
  auto welcome = inbox.next();
  ASSERT_TRUE(isMessage(welcome, EventSubKind::Welcome));
  ASSERT_EQ(subscribeFollows(env, welcome->message.sessionId),
            SubscribeOutcome::Result::Subscribed);
  ASSERT_TRUE(es.revoke("channel.follow", "authorization_revoked"));
  auto revoked = inbox.next();
  ASSERT_TRUE(isMessage(revoked, EventSubKind::Revocation));
  EXPECT_EQ(revoked->message.subscriptionStatus, "authorization_revoked");
  EXPECT_EQ(es.notify("channel.follow", test::followEventJson("9")), "");
}

}  // namespace
}  // namespace of
