/*
 * Turns EventSub frames into typed messages, keeps one WebSocket open on a thread of its own, and
 * creates a session's subscriptions over Helix. The constructor queues run(), which splits the
 * URL, builds a plain or TLS stream and hands it to session(); that opens the connection and then
 * reads frame after frame, passing each text frame through parseEventSubMessage and the outcome to
 * the handler. The io thread owns the connection's state, so close() only posts to it and the
 * destructor joins it. The session id from a Welcome message is what createSubscription needs to
 * attach subscriptions to this connection.
 */
#include "twitch/eventsub.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "log/log.h"

namespace of {

// ---- Messages ----

namespace {

// The Es records mirror the JSON envelope for decoding only; parseEventSubMessage copies what it
// needs into an EventSubMessage. A string the message leaves out stays empty, and the parser tests
// for that instead of a separate presence flag.
struct EsMetadata {
  std::string MessageID, MessageType, MessageTimestamp, SubscriptionType;
};
struct EsSession {
  std::string ID, Status;
  int64_t KeepaliveTimeoutSeconds = 0;
  std::string ReconnectURL;
};
struct EsSubscription {
  std::string ID, Status, Type;
};
// Either pointer can be null, so both are checked before use. The event object has no field here,
// because its shape depends on the subscription type; it is taken from the raw text later.
struct EsPayload {
  std::shared_ptr<const EsSession> Session;
  std::shared_ptr<const EsSubscription> Subscription;
};
struct EsEnvelope {
  std::shared_ptr<const EsMetadata> Metadata;
  std::shared_ptr<const EsPayload> Payload;
};

}  // namespace

// The specialisations stand outside the unnamed namespace, since a template can only be
// specialised in a namespace that encloses it. They must also come before parseEventSubMessage,
// whose decodeJson call needs the tables. Each table is a function-local static, built once on
// first use even when several threads parse at the same time.
template <>
const RecordTable& tableOf<EsMetadata>() {
  static const RecordTable t = makeTable<EsMetadata>(
      "EventSubMetadata", {field<&EsMetadata::MessageID>("MessageID", "message_id"),
                           field<&EsMetadata::MessageType>("MessageType", "message_type"),
                           field<&EsMetadata::MessageTimestamp>("MessageTimestamp",
                                                                "message_timestamp"),
                           field<&EsMetadata::SubscriptionType>("SubscriptionType",
                                                                "subscription_type")});
  return t;
}
template <>
const RecordTable& tableOf<EsSession>() {
  static const RecordTable t = makeTable<EsSession>(
      "EventSubSession",
      {field<&EsSession::ID>("ID", "id"), field<&EsSession::Status>("Status", "status"),
       field<&EsSession::KeepaliveTimeoutSeconds>("KeepaliveTimeoutSeconds",
                                                  "keepalive_timeout_seconds"),
       field<&EsSession::ReconnectURL>("ReconnectURL", "reconnect_url")});
  return t;
}
template <>
const RecordTable& tableOf<EsSubscription>() {
  static const RecordTable t = makeTable<EsSubscription>(
      "EventSubSubscription",
      {field<&EsSubscription::ID>("ID", "id"), field<&EsSubscription::Status>("Status", "status"),
       field<&EsSubscription::Type>("Type", "type")});
  return t;
}
template <>
const RecordTable& tableOf<EsPayload>() {
  static const RecordTable t = makeTable<EsPayload>(
      "EventSubPayload", {field<&EsPayload::Session>("Session", "session"),
                          field<&EsPayload::Subscription>("Subscription", "subscription")});
  return t;
}
template <>
const RecordTable& tableOf<EsEnvelope>() {
  static const RecordTable t = makeTable<EsEnvelope>(
      "EventSubMessage", {field<&EsEnvelope::Metadata>("Metadata", "metadata"),
                          field<&EsEnvelope::Payload>("Payload", "payload")});
  return t;
}

// Works in two passes: the envelope is decoded into the Es records, and for a notification the
// event object is then cut out of the same text. In the connection an error from here becomes an
// Invalid report and reading goes on, so one odd frame does not end the session.
Result<EventSubMessage> parseEventSubMessage(std::string_view text) {
  EsEnvelope env;
  if (Status s = decodeJson(text, env, JsonMode::WholeDocument); !s) {
    return Error{"message is not valid: " + s.error().message};
  }
  // The id is required of every kind, keepalives included, and is checked before the type. For a
  // notification it also becomes the id of the event draft.
  if (!env.Metadata || env.Metadata->MessageID.empty()) {
    return Error{"message has no metadata.message_id"};
  }
  const EsMetadata& meta = *env.Metadata;
  EventSubMessage m;
  m.messageId = meta.MessageID;
  m.timestamp = meta.MessageTimestamp;
  // Both pointers borrow from env, which lives until the function returns; null stands for a
  // missing payload as well as for a missing member of it.
  const EsSession* session = env.Payload ? env.Payload->Session.get() : nullptr;
  const EsSubscription* sub = env.Payload ? env.Payload->Subscription.get() : nullptr;
  const std::string& type = meta.MessageType;
  if (type == "session_welcome" || type == "session_reconnect") {
    m.kind = type == "session_welcome" ? EventSubKind::Welcome : EventSubKind::Reconnect;
    if (!session || session->ID.empty()) return Error{type + " has no payload.session.id"};
    m.sessionId = session->ID;
    // A missing or negative timeout both come out as 0, the value that means none was named: -5
    // gives 0, 10 stays 10.
    m.keepaliveSeconds = std::max<int64_t>(0, session->KeepaliveTimeoutSeconds);
    m.reconnectUrl = session->ReconnectURL;
    if (m.kind == EventSubKind::Reconnect && m.reconnectUrl.empty()) {
      return Error{"session_reconnect has no reconnect_url"};
    }
    return m;
  }
  if (type == "session_keepalive") {
    m.kind = EventSubKind::Keepalive;
    return m;
  }
  if (type == "notification" || type == "revocation") {
    m.kind = type == "notification" ? EventSubKind::Notification : EventSubKind::Revocation;
    // The metadata's type wins and payload.subscription is the fallback: an empty
    // subscription_type with a payload type of "channel.cheer" gives "channel.cheer". The frame is
    // refused only when both are empty. A missing payload.subscription alone is no error; the
    // status then stays empty.
    m.subscriptionType = !meta.SubscriptionType.empty() ? meta.SubscriptionType
                         : sub                         ? sub->Type
                                                       : std::string();
    if (m.subscriptionType.empty()) return Error{type + " has no subscription type"};
    if (sub) m.subscriptionStatus = sub->Status;
    // A revocation ends here because it needs no event object; going on would refuse it for
    // lacking one.
    if (m.kind == EventSubKind::Revocation) return m;
    std::optional<std::string> event = jsonObjectAt(text, {"payload", "event"});
    if (!event) return Error{"notification has no payload.event object"};
    Result<EventDraft> draft = eventDraftFromJson(m.subscriptionType, m.messageId, "eventsub", *event);
    if (!draft) return Error{"notification event: " + draft.error().message};
    m.event = std::move(draft).value();
    return m;
  }
  if (type.empty()) return Error{"message has no metadata.message_type"};
  return Error{"unknown message_type " + log::quote(type)};
}

// ---- The connection ----

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The state shared by the owner's handle and the io thread. The callbacks hold a plain pointer to
// it, which works because the destructor joins the thread before impl_ is released.
struct EventSubConnection::Impl : std::enable_shared_from_this<EventSubConnection::Impl> {
  std::string url;
  EventSubConnectOptions options;
  Handler handler;
  asio::io_context ioc;
  std::thread thread;
  bool stopping = false;        // on the io thread only
  std::function<void()> abort;  // closes the socket; on the io thread only

  // Opened, Message and Invalid reports pass through here and are dropped once close() has taken
  // effect; closed() goes around this check.
  void report(EventSubReport r) {
    if (!stopping) handler(std::move(r));
  }

  void closed(std::string error, int code, bool opened) {
    EventSubReport r;
    r.what = EventSubReport::What::Closed;
    r.error = std::move(error);
    r.closeCode = code;
    r.opened = opened;
    // The last report comes even after close(), so that an owner waiting for it sees it.
    handler(std::move(r));
  }

  template <class NextLayer>
  asio::awaitable<void> session(websocket::stream<NextLayer>& ws, const std::string& host,
                                const std::string& port, const std::string& hostHeader,
                                const std::string& target);

  asio::awaitable<void> run();
};

namespace {

// Makes each awaited operation return its error code as a value instead of throwing, so a
// cancelled or failed step reaches the check right after it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool isIpAddress(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Reaches the TCP socket under either kind of stream, with or without TLS, so that abort and the
// watchdog can close it the same way.
template <class NextLayer>
tcp::socket& socketOf(websocket::stream<NextLayer>& ws) {
  return beast::get_lowest_layer(ws).socket();
}

}  // namespace

// Runs one connection from name lookup to its end and makes the Closed report itself on each
// normal way out. The string parameters and ws are references into run()'s frame, which stays
// alive because run() awaits this coroutine.
template <class NextLayer>
asio::awaitable<void> EventSubConnection::Impl::session(websocket::stream<NextLayer>& ws,
                                                        const std::string& host,
                                                        const std::string& port,
                                                        const std::string& hostHeader,
                                                        const std::string& target) {
  tcp::resolver resolver(ioc);
  asio::steady_timer watchdog(ioc);
  bool timedOut = false;
  // `abort` reaches into this frame: it is cleared on every way out.
  struct ClearOnExit {
    std::function<void()>& f;
    ~ClearOnExit() { f = nullptr; }
  } clearAbort{abort};
  // Ends whichever step is waiting: cancelling the resolver covers the lookup, closing the socket
  // covers the later steps. The waiting step then completes with an error, and the code after it
  // sees `stopping`.
  abort = [&] {
    resolver.cancel();
    watchdog.cancel();
    beast::error_code ignored;
    socketOf(ws).close(ignored);
  };
  // The whole opening (name lookup included) is bounded by one deadline.
  watchdog.expires_after(options.openTimeout);
  // timedOut is set before anything is cancelled, so that fail() can say "timed out" instead of
  // the text of the cancellation this causes. A cancelled wait arrives with an error and returns
  // without touching the connection.
  watchdog.async_wait([&](beast::error_code ec) {
    if (ec) return;
    timedOut = true;
    resolver.cancel();
    beast::error_code ignored;
    socketOf(ws).close(ignored);
  });
  auto fail = [&](const std::string& step, beast::error_code ec) {
    watchdog.cancel();
    std::string why = timedOut ? "timed out" : ec.message();
    closed(step + " " + log::quote(url) + ": " + why, 0, false);
  };

  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  // `stopping` is tested after each opening step as well, because close() may take effect just
  // when a step succeeds, or before `abort` was set.
  if (rec || stopping) co_return fail("lookup", rec);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  if (cec || stopping) co_return fail("connect", cec);
  // Compiled only for the TLS stream; a plain tcp_stream has no handshake of its own.
  if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
    auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec || stopping) co_return fail("TLS handshake", hec);
  }
  websocket::stream_base::timeout t;
  t.handshake_timeout = options.openTimeout;
  // Silence never ends the connection here. An owner that wants to notice a dead session has to
  // time it, using keepaliveSeconds from the Welcome message.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;  // Twitch closes a connection that sends anything but Pongs
  ws.set_option(t);
  beast::get_lowest_layer(ws).expires_never();
  // A larger message makes async_read fail, which ends the session with a Closed report whose
  // `opened` is true.
  ws.read_message_max(options.maxMessageBytes);
  auto [wec] = co_await ws.async_handshake(hostHeader, target, kTuple);
  if (wec || stopping) co_return fail("WebSocket handshake", wec);
  // The deadline covers the opening only. Left running, it would close a healthy connection once
  // openTimeout had passed, 10 seconds after the start by default.
  watchdog.cancel();
  EventSubReport opened;
  opened.what = EventSubReport::What::Opened;
  report(std::move(opened));

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    // Tested before the error code, so that a close asked for by the owner reads "closed" and not
    // as the socket error it provoked. A frame that arrived at the same moment is dropped.
    if (stopping) co_return closed("closed", 0, true);
    // Only this path carries a close code, for example 4004, which eventSubCloseMeaning can put
    // into words; a lost connection reports 0.
    if (ec == websocket::error::closed) {
      const websocket::close_reason& why = ws.reason();
      std::string text = "closed by the server";
      if (!why.reason.empty()) text += ": " + std::string(why.reason.data(), why.reason.size());
      co_return closed(text, why.code, true);
    }
    if (ec) co_return closed(ec.message(), 0, true);
    EventSubReport r;
    if (!ws.got_text()) {
      r.what = EventSubReport::What::Invalid;
      r.error = "binary frame of " + std::to_string(n) + " bytes";
    } else {
      // A flat_buffer keeps its bytes in one contiguous block, so the whole message can be viewed
      // as a single string.
      auto data = buffer.cdata();
      Result<EventSubMessage> m = parseEventSubMessage(
          std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (m) {
        r.what = EventSubReport::What::Message;
        r.message = std::move(m).value();
      } else {
        r.what = EventSubReport::What::Invalid;
        r.error = m.error().message;
      }
    }
    // async_read appends to the buffer, so without this the next frame would be parsed with the
    // previous one still in front of it.
    buffer.consume(buffer.size());
    report(std::move(r));
  }
}

asio::awaitable<void> EventSubConnection::Impl::run() {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    closed("parse " + log::quote(url) + ": " + parsed.error().message(), 0, false);
    co_return;
  }
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  bool tls = scheme == "wss";
  if (!tls && scheme != "ws") {
    closed("parse " + log::quote(url) + ": unsupported scheme " + log::quote(scheme), 0, false);
    co_return;
  }
  std::string host = u.host_address();
  if (host.empty()) {
    closed("parse " + log::quote(url) + ": no host", 0, false);
    co_return;
  }
  std::string port = u.has_port() ? std::string(u.port()) : tls ? "443" : "80";
  std::string hostHeader(u.encoded_host_and_port());
  // The target goes out as written: a reconnect URL must be used exactly as given.
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  if (!tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    co_await session(ws, host, port, hostHeader, target);
    co_return;
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // A given caFile replaces the system's authorities; it does not add to them.
  if (options.caFile.empty()) {
    ctx.set_default_verify_paths(ec);
  } else {
    ctx.load_verify_file(options.caFile, ec);
  }
  if (ec) {
    closed("TLS " + log::quote(url) + ": trusted authorities: " + ec.message(), 0, false);
    co_return;
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  // verify_peer alone checks the certificate chain; this callback also ties the certificate to the
  // host. It has to be in place before session() starts the handshake.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
  // Server Name Indication is for names only, never for an address.
  if (!isIpAddress(host) && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
    closed("TLS " + log::quote(url) + ": cannot set the server name", 0, false);
    co_return;
  }
  co_await session(ws, host, port, hostHeader, target);
}

EventSubConnection::EventSubConnection(std::string url, EventSubConnectOptions options,
                                       Handler handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->url = std::move(url);
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  // The coroutine is queued before the thread starts; otherwise ioc.run() could find no work and
  // return at once. An exception that escapes run() still produces a Closed report, so the owner
  // is not left waiting.
  asio::co_spawn(impl->ioc, impl->run(), [impl](std::exception_ptr e) {
    if (e) impl->closed("internal error in the WebSocket client", 0, false);
  });
  // The handler can be called before the constructor has returned, so it must not rely on the
  // finished object. The thread ends by itself when run() is over and no work is left.
  impl_->thread = std::thread([impl] {
    try {
      impl->ioc.run();
    } catch (...) {
      impl->closed("internal error in the WebSocket client", 0, false);
    }
  });
}

// Waits for a handler call still in progress. It must not run inside the handler, because a thread
// cannot join itself.
EventSubConnection::~EventSubConnection() {
  close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Only posts, so it returns at once and may be called from the handler too. Once the connection is
// over nothing runs the posted step, and a further call has no effect.
void EventSubConnection::close() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->stopping = true;
    if (impl->abort) impl->abort();
  });
}

std::string_view eventSubCloseMeaning(int code) {
  switch (code) {
    case 4000: return "internal server error";
    case 4001: return "client sent inbound traffic";
    case 4002: return "client failed ping-pong";
    case 4003: return "connection unused";
    case 4004: return "reconnect grace time expired";
    case 4005: return "network timeout";
    case 4006: return "network error";
    case 4007: return "invalid reconnect";
    default: return "";
  }
}

// ---- Subscriptions ----

const std::vector<EventSubType>& eventSubTypes() {
  // Type, version and condition belong together: subscriptionBody picks the condition fields by
  // type name, so an entry that needs other fields needs a branch there as well.
  static const std::vector<EventSubType> types = {
      {"channel.follow", "2", "moderator:read:followers"},
      {"channel.subscribe", "1", "channel:read:subscriptions"},
      {"channel.subscription.gift", "1", "channel:read:subscriptions"},
      {"channel.subscription.message", "1", "channel:read:subscriptions"},
      {"channel.cheer", "1", "bits:read"},
      {"channel.raid", "1", ""},
      {"stream.online", "1", ""},
      {"stream.offline", "1", ""},
      {"channel.update", "2", ""},
  };
  return types;
}

// For "channel.raid", broadcaster "123" and session "abc", the condition holds only
// to_broadcaster_user_id "123" and the transport holds method "websocket" and session_id "abc".
// For "channel.follow" the condition names "123" twice, as broadcaster and as moderator.
std::string subscriptionBody(const EventSubType& type, std::string_view broadcasterId,
                             std::string_view sessionId) {
  JsonWriter w;
  w.beginObject();
  w.key("type");
  w.string(type.type);
  w.key("version");
  w.string(type.version);
  w.key("condition");
  w.beginObject();
  if (type.type == "channel.raid") {
    // Raids into the channel, not out of it.
    w.key("to_broadcaster_user_id");
    w.string(broadcasterId);
  } else {
    w.key("broadcaster_user_id");
    w.string(broadcasterId);
  }
  if (type.type == "channel.follow") {
    // Version 2 asks for a moderator; the broadcaster is one of their own channel.
    w.key("moderator_user_id");
    w.string(broadcasterId);
  }
  w.endObject();
  w.key("transport");
  w.beginObject();
  w.key("method");
  w.string("websocket");
  w.key("session_id");
  w.string(sessionId);
  w.endObject();
  w.endObject();
  return w.take();
}

// May block while helixRequest waits for the rate limit. That request does not repeat server
// faults, so a 503 comes back at once as Failed, and so does a 429 that outlasts its retries.
SubscribeOutcome createSubscription(const HelixContext& ctx, const User& user,
                                    const EventSubType& type, std::string_view sessionId) {
  Result<HttpResponse> res = helixRequest(ctx, user, "POST", "/helix/eventsub/subscriptions",
                                          subscriptionBody(type, user.ID, sessionId));
  SubscribeOutcome out;
  // Without an answer the outcome keeps its defaults, Failed and status 0, which tells a transport
  // failure from a refusal.
  if (!res) {
    out.error = res.error().message;
    return out;
  }
  out.status = res->status;
  if (res->status == 202 || res->status == 409) {
    out.result = SubscribeOutcome::Result::Subscribed;
  } else if (res->status == 403) {
    out.result = SubscribeOutcome::Result::MissingScope;
  } else {
    // The result stays at its default, Failed. The body is cut to 300 bytes to keep the error text
    // short.
    out.error = res->statusLine + ": " + res->body.substr(0, 300);
  }
  return out;
}

}  // namespace of
