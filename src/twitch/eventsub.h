// EventSub over WebSocket: the messages Twitch sends on a session, one connection to its
// WebSocket (ws, or wss with certificate and host name checks), and the requests that create
// a session's subscriptions. It returns what it received and stores nothing. The free
// functions are pure or use only their arguments and are thread-safe; an EventSubConnection
// is driven by one owner thread and reports on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "model/events.h"
#include "model/user.h"
#include "twitch/helix.h"

namespace of {

// ---- Messages ----

enum class EventSubKind { Welcome, Keepalive, Notification, Reconnect, Revocation };

struct EventSubMessage {
  EventSubKind kind = EventSubKind::Keepalive;
  std::string messageId;
  std::string timestamp;  // message_timestamp as sent
  // Welcome and Reconnect: payload.session.
  std::string sessionId;
  int64_t keepaliveSeconds = 0;  // 0 when the message names none
  std::string reconnectUrl;
  // Notification and Revocation: the subscription's type and status.
  std::string subscriptionType;
  std::string subscriptionStatus;
  // Notification: payload.event as a feed draft (source "eventsub", id = message id).
  std::optional<EventDraft> event;
};

// One text frame. Fails, with a text saying why, on anything that is not one JSON document
// with metadata.message_id and a known metadata.message_type, a welcome or reconnect without
// its session, a notification without an event object or a subscription type.
Result<EventSubMessage> parseEventSubMessage(std::string_view text);

// ---- The connection ----

struct EventSubConnectOptions {
  std::string caFile;  // trusted authorities for wss (PEM); empty: the system's
  std::chrono::milliseconds openTimeout{10000};  // resolve, connect, TLS and WebSocket handshakes
  size_t maxMessageBytes = 1 << 20;              // a larger message ends the connection
};

// What a connection reports, in order, ending with exactly one Closed.
struct EventSubReport {
  enum class What {
    Opened,   // the WebSocket handshake succeeded
    Message,  // `message` holds one parsed frame
    Invalid,  // a frame was skipped; `error` says why
    Closed,   // the connection is over; `error` says why, `closeCode` the server's close code
  };
  What what = What::Closed;
  EventSubMessage message;
  std::string error;
  int closeCode = 0;    // Closed by a close frame: its code; else 0
  bool opened = false;  // Closed: whether the handshake had succeeded
};

// One WebSocket to `url` (ws:// or wss://, used exactly as given). It starts connecting at
// construction and reads on a thread of its own; `handler` runs on that thread and may block
// (reading waits for it). The connection sends nothing but the Pong frames that answer
// Pings: closing drops the TCP connection without a close frame.
class EventSubConnection {
 public:
  using Handler = std::function<void(EventSubReport)>;
  EventSubConnection(std::string url, EventSubConnectOptions options, Handler handler);
  // Closes and waits for the reading thread; no report is made once this returns.
  ~EventSubConnection();
  EventSubConnection(const EventSubConnection&) = delete;
  EventSubConnection& operator=(const EventSubConnection&) = delete;

  // Ends the connection soon, from any thread; the last report is Closed.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "internal server error" for 4000 ... "invalid reconnect" for 4007; "" for other codes.
std::string_view eventSubCloseMeaning(int code);

// ---- Subscriptions ----

struct EventSubType {
  std::string_view type;
  std::string_view version;
  std::string_view scope;  // the scope it needs; "" when none
};

// The subscriptions this daemon creates on every new session, in order.
const std::vector<EventSubType>& eventSubTypes();

// The request body for one subscription of the broadcaster's channel on a session.
std::string subscriptionBody(const EventSubType& type, std::string_view broadcasterId,
                             std::string_view sessionId);

struct SubscribeOutcome {
  enum class Result { Subscribed, MissingScope, Failed };
  Result result = Result::Failed;
  int status = 0;     // the answer's status; 0 when none came
  std::string error;  // Failed: the transport failure or "<status line>: <body>"
};

// POST /helix/eventsub/subscriptions for one type on the user's own channel, through the one
// authorised Helix request (bucket, 429 waits, an expired token refreshed for the request).
// 202 and 409 (already there) count as subscribed, 403 as a missing scope; anything else
// fails.
SubscribeOutcome createSubscription(const HelixContext& ctx, const User& user,
                                    const EventSubType& type, std::string_view sessionId);

}  // namespace of
