// MockEventSub: Twitch's EventSub over WebSocket, for tests, benchmarks and the demo. A
// WebSocket endpoint on 127.0.0.1 (ws, or wss with a test certificate) served by its own
// threads, and "POST /helix/eventsub/subscriptions" installed on a MockTwitch. It behaves as
// Twitch does: a welcome on connect, keepalives when quiet, notifications only to the
// session that holds an enabled subscription of their type, session_reconnect to a second
// URL that takes the subscriptions along, revocations, close codes, 4003 when nothing is
// subscribed in time, 4001 when the client sends anything but Pong frames. Every method is
// thread-safe and may be called while connections are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/mock_twitch.h"

namespace of::test {

class MockEventSub {
 public:
  struct Options {
    std::optional<TestCertificate> tls;  // serve wss with this certificate
    uint16_t port = 0;                   // 0: ephemeral
    int threads = 2;
  };
  // Installs the subscriptions endpoint on `helix`; once this mock is gone it answers 503.
  explicit MockEventSub(MockTwitch& helix);
  MockEventSub(MockTwitch& helix, Options options);
  ~MockEventSub();
  MockEventSub(const MockEventSub&) = delete;
  MockEventSub& operator=(const MockEventSub&) = delete;

  // "ws://127.0.0.1:<port>/ws" (or wss): the daemon's twitch_eventsub_url.
  std::string url() const;
  uint16_t port() const;

  // --- Behaviour (applies to what happens from now on) ---
  // The welcome's keepalive_timeout_seconds when the URL names none (10 by default). A
  // keepalive_timeout_seconds query is clamped to 10..600 as Twitch does.
  void setKeepaliveSeconds(int seconds);
  // false: no session_keepalive messages at all, so a quiet connection looks dead.
  void setKeepalives(bool send);
  // A connection that has no subscription this long after its welcome is closed with 4003
  // (10 s by default). Connections opened through a reconnect URL are exempt.
  void setSubscribeDeadline(std::chrono::milliseconds deadline);
  // After a session_reconnect the old connection is closed with 4004 this long after (30 s).
  void setReconnectGrace(std::chrono::milliseconds grace);
  // true: new connections are accepted but get their welcome only at holdWelcomes(false).
  void holdWelcomes(bool hold);
  // Registers a user access token: the user it belongs to and its scopes. While none is
  // registered every non-empty bearer token is accepted for any user with every scope; once
  // one is, other tokens get 401 and a condition naming another user 403.
  void addToken(const std::string& token, const std::string& userId,
                std::vector<std::string> scopes);
  // Every request to the subscriptions endpoint gets this answer instead (nullopt: normal).
  void setSubscribeOverride(std::optional<MockReply> reply);

  // --- Scripted messages ---
  // A notification of `type` with `eventJson` as payload.event to the open connection that
  // holds an enabled subscription of that type. Returns the message_id used (`messageId`,
  // or a fresh one when empty), or "" when no connection holds such a subscription.
  std::string notify(const std::string& type, const std::string& eventJson,
                     const std::string& messageId = "");
  // The same on connection `number` (1-based, in the order accepted) whatever it holds.
  bool notifyOn(size_t number, const std::string& type, const std::string& eventJson,
                const std::string& messageId);
  // A text (or binary) frame as given, on connection `number`.
  bool sendText(size_t number, const std::string& text);
  bool sendBinary(size_t number, const std::string& bytes);
  bool ping(size_t number);
  // session_reconnect on the newest welcomed open connection; returns the reconnect_url sent
  // ("" when no connection is open).
  std::string reconnect();
  // A revocation of the subscription of `type` (status e.g. "authorization_revoked"); it
  // delivers nothing afterwards. False when no open connection holds one.
  bool revoke(const std::string& type, const std::string& status);
  // A close frame with `code` on every open connection, or on one; or the TCP connection
  // closed without any frame.
  void closeAll(int code, const std::string& reason = "");
  bool close(size_t number, int code, const std::string& reason = "");
  void dropAll();

  // --- What happened ---
  struct Connection {
    size_t number = 0;    // 1-based, in the order accepted
    std::string target;   // path and query of the WebSocket handshake
    std::string sessionId;
    bool welcomed = false;
    bool open = false;    // false once either side closed it
    int closedWith = 0;   // the close code the mock sent, 0 when none
    size_t clientFrames = 0;  // text or binary frames the client sent (it must send none)
    size_t pongs = 0;
  };
  std::vector<Connection> connections() const;
  size_t openConnections() const;
  struct Subscription {
    std::string id, type, version, condition, sessionId;
    size_t connection = 0;
    std::string status = "enabled";
  };
  // Enabled subscriptions of open sessions.
  std::vector<Subscription> subscriptions() const;
  // Notifications queued for a socket so far.
  size_t notificationsSent() const;

  struct Impl;  // private to mock_eventsub.cpp

 private:
  std::shared_ptr<Impl> impl_;  // shared with the subscriptions endpoint's handler
};

// The event object of a channel.follow (v2) from `userId` ("name<userId>") to the broadcaster.
std::string followEventJson(const std::string& userId, const std::string& broadcasterId = "1234",
                            const std::string& followedAt = "2024-05-01T12:00:00.123456789Z");

}  // namespace of::test
