/*
 * Runs a WebSocket server on loopback that plays the event side of Twitch EventSub, plus the HTTP
 * handler that creates subscriptions. An accepted socket becomes a link on its own strand; after
 * the upgrade it registers with the shared state, gets a number and session id, and is welcomed
 * unless welcomes are held. The test's calls and the subscribe handler look up connections under
 * one mutex and hand frames to the links, which queue them. Links report client frames, pongs,
 * timeouts and their end by number, taking the same mutex.
 */
#include "support/mock_eventsub.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "core/json_writer.h"
#include "core/time_point.h"
#include "support/mock_listen.h"

namespace of::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bjson = boost::json;
using tcp = asio::ip::tcp;

namespace {

// What a subscribe request must satisfy for one type. The condition keys listed are both required
// and the only ones accepted.
struct TypeRule {
  const char* type;
  const char* version;
  const char* scope;  // "" when none is needed
  std::vector<const char*> condition;
};

const std::vector<TypeRule>& typeRules() {
  // Built once on first use and not changed afterwards, so the pointers findRule() returns stay
  // valid and can be read from several threads without a lock.
  static const std::vector<TypeRule> rules = {
      {"channel.follow", "2", "moderator:read:followers",
       {"broadcaster_user_id", "moderator_user_id"}},
      {"channel.subscribe", "1", "channel:read:subscriptions", {"broadcaster_user_id"}},
      {"channel.subscription.gift", "1", "channel:read:subscriptions", {"broadcaster_user_id"}},
      {"channel.subscription.message", "1", "channel:read:subscriptions", {"broadcaster_user_id"}},
      {"channel.cheer", "1", "bits:read", {"broadcaster_user_id"}},
      {"channel.raid", "1", "", {"to_broadcaster_user_id"}},
      {"stream.online", "1", "", {"broadcaster_user_id"}},
      {"stream.offline", "1", "", {"broadcaster_user_id"}},
      {"channel.update", "2", "", {"broadcaster_user_id"}},
      {"channel.channel_points_custom_reward_redemption.add", "1", "channel:read:redemptions",
       {"broadcaster_user_id"}},
  };
  return rules;
}

const TypeRule* findRule(std::string_view type) {
  for (const TypeRule& r : typeRules()) {
    if (type == r.type) return &r;
  }
  return nullptr;
}

// The result brings its own quotation marks, so the frame builders add none around it.
std::string quoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string nowText() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  TimePoint t;
  // Splits the nanoseconds since the epoch: 1'500'000'000 becomes seconds 1 and nanos 500'000'000.
  t.seconds = ns / 1'000'000'000;
  t.nanos = static_cast<int32_t>(ns % 1'000'000'000);
  std::string out;
  appendRfc3339(out, t);
  return out;
}

MockReply helixError(int status, const std::string& error, const std::string& message) {
  return jsonReply("{\"error\":" + quoted(error) + ",\"status\":" + std::to_string(status) +
                       ",\"message\":" + quoted(message) + "}",
                   status);
}

// One WebSocket connection of the mock, whatever its stream; runs on its own strand.
class Link {
 public:
  virtual ~Link() = default;
  // The state calls these methods with its mutex held, so an implementation must post its work
  // rather than run it in place: callbacks such as ended() lock that mutex.
  virtual void send(std::string frame, bool binary) = 0;
  virtual void closeWith(int code, std::string reason) = 0;
  virtual void drop() = 0;
  virtual void ping() = 0;
  virtual void startSubscribeDeadline(std::chrono::milliseconds d) = 0;
  virtual void startReconnectGrace(std::chrono::milliseconds d) = 0;
};

}  // namespace

// State shared by the links, the test's calls and the subscribe handler. Members are destroyed in
// reverse order, so conns lets go of its links while ioc, on which their sockets and timers
// depend, still exists.
struct MockEventSub::Impl : std::enable_shared_from_this<MockEventSub::Impl> {
  struct Conn {
    Connection info;
    std::shared_ptr<Link> link;
    int keepalive = 10;
    bool reconnectTarget = false;  // opened through a reconnect URL
    std::string movesFrom;         // the session whose subscriptions it takes over
    bool everSubscribed = false;
  };

  std::optional<asio::ssl::context> ssl;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t port = 0;

  // Guards the members below it. ssl and port are set before the threads start and are read
  // without it.
  mutable std::mutex m;
  // Entries stay after a connection ends, so numbers remain valid. An insertion may move the
  // elements, so a Conn pointer or reference is good only while m is held.
  std::vector<Conn> conns;  // index = number - 1
  std::vector<Subscription> subs;
  std::vector<size_t> heldWelcomes;
  int keepaliveSeconds = 10;
  bool keepalives = true;
  bool hold = false;
  std::chrono::milliseconds subscribeDeadline{10000};
  std::chrono::milliseconds reconnectGrace{30000};
  // Token to its user id and granted scopes. While the map is empty, any non-empty bearer token is
  // accepted.
  std::map<std::string, std::pair<std::string, std::set<std::string>>> tokens;
  std::optional<MockReply> subscribeOverride;
  size_t messages = 0;
  size_t subscriptionsMade = 0;
  size_t notifications = 0;

  std::string scheme() const { return ssl ? "wss" : "ws"; }
  std::string base() const { return scheme() + "://127.0.0.1:" + std::to_string(port); }

  // Under m.
  std::string nextMessageId() { return "mock-message-" + std::to_string(++messages); }
  // Numbers start at 1: with two connections, 2 gives conns[1], while 0 and 3 give null. A link
  // has number 0 until it is registered, so an early callback finds nothing.
  Conn* conn(size_t number) {
    return number >= 1 && number <= conns.size() ? &conns[number - 1] : nullptr;
  }

  std::string metadata(const std::string& id, const std::string& type,
                       const Subscription* sub = nullptr) {
    std::string out = "{\"message_id\":" + quoted(id) + ",\"message_type\":" + quoted(type) +
                      ",\"message_timestamp\":" + quoted(nowText());
    if (sub) {
      out += ",\"subscription_type\":" + quoted(sub->type) +
             ",\"subscription_version\":" + quoted(sub->version);
    }
    return out + "}";
  }

  std::string sessionJson(const Conn& c, const std::string& status, bool withKeepalive,
                          const std::string& reconnectUrl) {
    return "{\"id\":" + quoted(c.info.sessionId) + ",\"status\":" + quoted(status) +
           ",\"connected_at\":" + quoted(nowText()) + ",\"keepalive_timeout_seconds\":" +
           (withKeepalive ? std::to_string(c.keepalive) : std::string("null")) +
           ",\"reconnect_url\":" + (reconnectUrl.empty() ? "null" : quoted(reconnectUrl)) + "}";
  }

  // The condition is pasted in unquoted, so it must already be JSON, like the serialized object
  // from subscribe() or the "{}" of notifyOn().
  std::string subscriptionJson(const Subscription& s) {
    return "{\"id\":" + quoted(s.id) + ",\"status\":" + quoted(s.status) +
           ",\"type\":" + quoted(s.type) + ",\"version\":" + quoted(s.version) +
           ",\"cost\":0,\"condition\":" + s.condition +
           ",\"transport\":{\"method\":\"websocket\",\"session_id\":" + quoted(s.sessionId) +
           "},\"created_at\":\"2024-05-01T12:00:00.000000000Z\"}";
  }

  void sendOn(Conn& c, std::string frame) {
    // A frame for an ended connection is dropped without telling the caller.
    if (!c.info.open || !c.link) return;
    c.link->send(std::move(frame), false);
  }

  // A new connection, its handshake done. Returns its number.
  size_t opened(std::shared_ptr<Link> link, std::string target) {
    std::lock_guard lock(m);
    Conn c;
    c.info.number = conns.size() + 1;
    c.info.target = target;
    c.info.sessionId = "mock-session-" + std::to_string(c.info.number);
    c.info.open = true;
    c.link = std::move(link);
    // The default is taken as it is; only a value from the query is clamped below, so a test can
    // set less than 10 seconds.
    c.keepalive = keepaliveSeconds;
    std::string path = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    if (path == "/ws/reconnect") {
      c.reconnectTarget = true;
      const std::string key = "id=";
      size_t at = query.find(key);
      if (at != std::string::npos) {
        // For "id=mock-session-1&sig=a%2Fb", `at` is 0 and the '&' is at 17, so 14 characters from
        // position 3 are taken: mock-session-1. Without an '&' the count is huge and substr stops
        // at the end.
        c.movesFrom = query.substr(at + key.size(), query.find('&', at) - at - key.size());
      }
    } else {
      const std::string key = "keepalive_timeout_seconds=";
      size_t at = query.find(key);
      if (at != std::string::npos) {
        // atoi stops at the first non-digit and gives 0 when there is no number, so "5" and "abc"
        // both end up as 10, and "900" as 600.
        int v = std::atoi(query.c_str() + at + key.size());
        c.keepalive = std::clamp(v, 10, 600);
      }
    }
    conns.push_back(std::move(c));
    size_t number = conns.size();
    if (hold) {
      heldWelcomes.push_back(number);
    } else {
      welcome(conns.back());
    }
    return number;
  }

  // Under m.
  void welcome(Conn& c) {
    // A connection held back by holdWelcomes() may have ended in the meantime.
    if (!c.info.open) return;
    if (c.reconnectTarget) {
      // The old session must exist and be waiting for its reconnect.
      auto from = std::find_if(conns.begin(), conns.end(), [&](const Conn& o) {
        return o.info.sessionId == c.movesFrom && o.info.open;
      });
      if (c.movesFrom.empty() || from == conns.end()) {
        c.info.closedWith = 4007;
        c.link->closeWith(4007, "invalid reconnect");
        return;
      }
      // The subscriptions move at the welcome, so from here on notify() finds the new connection
      // although the old one is still open. When connection 2 takes over from connection 1, each
      // entry changes from mock-session-1 to mock-session-2.
      for (Subscription& s : subs) {
        if (s.sessionId == c.movesFrom) {
          s.sessionId = c.info.sessionId;
          s.connection = c.info.number;
        }
      }
      c.everSubscribed = true;
    }
    c.info.welcomed = true;
    sendOn(c, "{\"metadata\":" + metadata(nextMessageId(), "session_welcome") +
                  ",\"payload\":{\"session\":" + sessionJson(c, "connected", true, "") + "}}");
    // The countdown starts at the welcome, so time spent held back does not count. A reconnect
    // target gets no deadline, since it takes over from a session already in use.
    if (!c.reconnectTarget) c.link->startSubscribeDeadline(subscribeDeadline);
  }

  // The connection ended (either side).
  void ended(size_t number) {
    std::lock_guard lock(m);
    Conn* c = conn(number);
    if (!c) return;
    // Only the flag changes. Subscriptions keep pointing at this entry, and holderOf() and
    // subscriptions() skip them because of the flag.
    c->info.open = false;
  }

  void clientFrame(size_t number) {
    std::lock_guard lock(m);
    Conn* c = conn(number);
    if (!c) return;
    ++c->info.clientFrames;
    // Each client message is counted, but only the first one on a connection not already being
    // closed starts the 4001 close.
    if (c->info.open && c->info.closedWith == 0) {
      c->info.closedWith = 4001;
      c->link->closeWith(4001, "client sent inbound traffic");
    }
  }

  void pong(size_t number) {
    std::lock_guard lock(m);
    if (Conn* c = conn(number)) ++c->info.pongs;
  }

  void subscribeDeadlinePassed(size_t number) {
    std::lock_guard lock(m);
    Conn* c = conn(number);
    // A subscription does not cancel the timer, so its expiry has to check whether one was ever
    // made and whether a close with another code is under way.
    if (!c || !c->info.open || c->everSubscribed || c->info.closedWith) return;
    c->info.closedWith = 4003;
    c->link->closeWith(4003, "connection unused");
  }

  // Ends the old connection when the client has not closed it in time after reconnect(), whether
  // or not a new one was opened.
  void reconnectGracePassed(size_t number) {
    std::lock_guard lock(m);
    Conn* c = conn(number);
    if (!c || !c->info.open || c->info.closedWith) return;
    c->info.closedWith = 4004;
    c->link->closeWith(4004, "reconnect grace time expired");
  }

  bool keepalivesOn() {
    std::lock_guard lock(m);
    return keepalives;
  }
  std::string keepaliveFrame() {
    // The lock is needed for the message counter, which is shared by the connections.
    std::lock_guard lock(m);
    return "{\"metadata\":" + metadata(nextMessageId(), "session_keepalive") + ",\"payload\":{}}";
  }
  int keepaliveOf(size_t number) {
    std::lock_guard lock(m);
    Conn* c = conn(number);
    return c ? c->keepalive : 10;
  }

  // Checks run from the headers to the body, then to the session and the token's rights, and the
  // first failure decides the reply. State changes only after the last check, so a refused request
  // leaves nothing behind.
  MockReply subscribe(const LoggedRequest& req) {
    std::lock_guard lock(m);
    // While set, the override answers even requests that would fail, and no subscription is
    // recorded.
    if (subscribeOverride) return *subscribeOverride;
    if (req.method != "POST") return helixError(405, "Method Not Allowed", "");
    if (req.header("Client-Id").empty()) {
      return helixError(401, "Unauthorized", "Client-Id header required");
    }
    std::string auth = req.header("Authorization");
    // "Bearer " has 7 characters, so a size of 7 means that no token follows it.
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) {
      return helixError(401, "Unauthorized", "OAuth token is missing");
    }
    std::string token = auth.substr(7);
    const std::pair<std::string, std::set<std::string>>* owner = nullptr;
    // With no tokens registered, `owner` stays null, which also skips the user and scope checks
    // further down.
    if (!tokens.empty()) {
      auto it = tokens.find(token);
      if (it == tokens.end()) return helixError(401, "Unauthorized", "Invalid OAuth token");
      owner = &it->second;
    }
    // Tests only the prefix, so "application/json; charset=utf-8" passes too.
    if (req.header("Content-Type").rfind("application/json", 0) != 0) {
      return helixError(400, "Bad Request", "Content-Type must be application/json");
    }
    bjson::error_code ec;
    bjson::value doc = bjson::parse(req.body, ec);
    if (ec || !doc.is_object()) return helixError(400, "Bad Request", "invalid JSON body");
    const bjson::object& o = doc.as_object();
    // Missing members and non-string ones both give "", so the checks below treat them alike.
    auto text = [](const bjson::object& obj, const char* key) -> std::string {
      auto it = obj.find(key);
      return it != obj.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                        : std::string();
    };
    const TypeRule* rule = findRule(text(o, "type"));
    if (!rule) return helixError(400, "Bad Request", "unknown subscription type");
    if (text(o, "version") != rule->version) {
      return helixError(400, "Bad Request", "unsupported version");
    }
    auto cond = o.find("condition");
    auto transport = o.find("transport");
    if (cond == o.end() || !cond->value().is_object() || transport == o.end() ||
        !transport->value().is_object()) {
      return helixError(400, "Bad Request", "condition and transport required");
    }
    const bjson::object& c = cond->value().as_object();
    std::string user;
    for (const char* key : rule->condition) {
      std::string v = text(c, key);
      if (v.empty()) return helixError(400, "Bad Request", std::string("missing ") + key);
      // The ids must all name one user: channel.follow with broadcaster "42" and moderator "42"
      // passes, with "42" and "43" it does not.
      if (!user.empty() && v != user) return helixError(400, "Bad Request", "condition mismatch");
      user = v;
    }
    // Each required key was found above, so a different size means extra members, such as a third
    // one for channel.follow.
    if (c.size() != rule->condition.size()) {
      return helixError(400, "Bad Request", "unexpected condition member");
    }
    const bjson::object& t = transport->value().as_object();
    std::string session = text(t, "session_id");
    if (text(t, "method") != "websocket") return helixError(400, "Bad Request", "bad transport");
    // The session must have been welcomed, so a connection held by holdWelcomes() cannot be
    // subscribed on yet.
    auto holder = std::find_if(conns.begin(), conns.end(), [&](const Conn& x) {
      return x.info.sessionId == session && x.info.open && x.info.welcomed;
    });
    if (session.empty() || holder == conns.end()) {
      return helixError(400, "Bad Request", "websocket transport session does not exist or has already disconnected");
    }
    if (owner) {
      if (owner->first != user) return helixError(403, "Forbidden", "not authorized for this user");
      // An empty scope begins with its terminator, so types such as stream.online skip this check.
      if (*rule->scope && !owner->second.count(rule->scope)) {
        return helixError(403, "Forbidden", "subscription missing proper authorization");
      }
    }
    std::string condition = bjson::serialize(cond->value());
    for (const Subscription& s : subs) {
      if (s.sessionId == session && s.type == rule->type && s.condition == condition) {
        return helixError(409, "Conflict", "subscription already exists");
      }
    }
    Subscription s;
    s.id = "mock-sub-" + std::to_string(++subscriptionsMade);
    s.type = rule->type;
    s.version = rule->version;
    s.condition = condition;
    s.sessionId = session;
    s.connection = holder->info.number;
    // Exempts the connection from the subscribe deadline for good, even if the subscription is
    // revoked later.
    holder->everSubscribed = true;
    subs.push_back(s);
    std::string body = "{\"data\":[{\"id\":" + quoted(s.id) +
                       ",\"status\":\"enabled\",\"type\":" + quoted(s.type) +
                       ",\"version\":" + quoted(s.version) + ",\"condition\":" + condition +
                       ",\"created_at\":" + quoted(nowText()) +
                       ",\"transport\":{\"method\":\"websocket\",\"session_id\":" +
                       quoted(session) + ",\"connected_at\":" + quoted(nowText()) +
                       "},\"cost\":0}],\"total\":" + std::to_string(subs.size()) +
                       ",\"total_cost\":0,\"max_total_cost\":10}";
    return jsonReply(std::move(body), 202);
  }

  // Under m: the open connection holding an enabled subscription of `type`.
  std::pair<Conn*, Subscription*> holderOf(const std::string& type) {
    // Searches from the back, so of two usable subscriptions of the type the one made later wins.
    // The returned pointers reach into conns and subs and are good only while m stays locked.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
      if (it->type != type || it->status != "enabled") continue;
      Conn* c = conn(it->connection);
      if (c && c->info.open && c->info.welcomed) return {c, &*it};
    }
    return {nullptr, nullptr};
  }

  // The event goes in without parsing or escaping, so it must be a complete JSON value for the
  // frame to be valid.
  std::string notificationFrame(const Subscription& sub, const std::string& id,
                                const std::string& eventJson) {
    return "{\"metadata\":" + metadata(id, "notification", &sub) +
           ",\"payload\":{\"subscription\":" + subscriptionJson(sub) + ",\"event\":" + eventJson +
           "}}";
  }
};

namespace {

// Links run on the mock's threads, which end before the state does.
using ImplPtr = MockEventSub::Impl*;

// The server side of one connection, over plain TCP or TLS depending on Stream. Its handlers run
// on the socket's strand and so need no lock for the members. Each pending operation holds a
// shared_ptr to the link, which keeps it alive until the handler has run.
template <class Stream>
class WsLink : public Link, public std::enable_shared_from_this<WsLink<Stream>> {
 public:
  template <class... Args>
  WsLink(ImplPtr mock, Args&&... args)
      : mock_(std::move(mock)), ws_(std::forward<Args>(args)...),
        keepalive_(ws_.get_executor()), deadline_(ws_.get_executor()),
        grace_(ws_.get_executor()) {}

  void start() {
    auto self = this->shared_from_this();
    // Plain TCP has no handshake below the WebSocket, so the HTTP request is read at once. If the
    // TLS handshake fails, the last reference goes and the link disappears without having had a
    // number.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      readRequest();
    } else {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self](beast::error_code ec) {
                                         if (!ec) self->readRequest();
                                       });
    }
  }

  void send(std::string frame, bool binary) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame),
                                    binary]() mutable {
      self->queue_.push_back({std::move(frame), binary});
      // Beast allows one write at a time. A size of 1 means that none is running; otherwise the
      // running one moves on to this frame when it completes.
      if (self->queue_.size() == 1) self->writeNext();
    });
  }

  void closeWith(int code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code,
                                    reason = std::move(reason)] {
      self->closeCode_ = code;
      self->closeReason_ = reason;
      // With frames still queued the close waits and writeNext() starts it after the last of them,
      // so a notification sent just before a close goes out first.
      if (self->queue_.empty()) self->startClose();
    });
  }

  void drop() override {
    // No close frame is sent, and frames still queued are lost.
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->shut(); });
  }

  void ping() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->closed_) return;
      // The pong does not arrive here but in the control callback, which runs as part of read().
      self->ws_.async_ping({}, [self](beast::error_code) {});
    });
  }

  void startSubscribeDeadline(std::chrono::milliseconds d) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), d] {
      self->deadline_.expires_after(d);
      self->deadline_.async_wait([self](beast::error_code ec) {
        // shut() cancels this wait, which then completes with an error and is ignored.
        if (!ec) self->mock_->subscribeDeadlinePassed(self->number_);
      });
    });
  }

  void startReconnectGrace(std::chrono::milliseconds d) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), d] {
      self->grace_.expires_after(d);
      self->grace_.async_wait([self](beast::error_code ec) {
        if (!ec) self->mock_->reconnectGracePassed(self->number_);
      });
    });
  }

 private:
  void readRequest() {
    // The request is read into req_ before the WebSocket stream takes over, because opened() needs
    // its target with the query.
    http::async_read(ws_.next_layer(), buffer_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->shut();
                       self->accept();
                     });
  }

  void accept() {
    // A plain HTTP request gets no reply; the socket is just closed.
    if (!websocket::is_upgrade(req_)) return shut();
    auto self = this->shared_from_this();
    // The stream keeps the callback: a raw `this` (reads run only while the link is held),
    // since a shared one would keep the link alive for ever.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) mock_->pong(number_);
    });
    ws_.async_accept(req_, [self](beast::error_code ec) {
      if (ec) return self->shut();
      // opened() may already have sent the welcome, but that was posted to this same strand and so
      // runs after number_ is set.
      self->number_ = self->mock_->opened(self, std::string(self->req_.target()));
      self->armKeepalive();
      self->read();
    });
  }

  void read() {
    // One read is kept pending while the link is open. It also makes Beast process pings, pongs
    // and the client's close frame, and its error is how the end of the connection is noticed.
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->shut();
      // Only the arrival of a message matters, not its content; without this the buffer would grow
      // with each one.
      self->in_.consume(self->in_.size());
      self->mock_->clientFrame(self->number_);
      self->read();
    });
  }

  void writeNext() {
    if (closed_) {
      queue_.clear();
      return;
    }
    ws_.binary(queue_.front().second);
    // The buffer refers to the string at the front of queue_, which must stay there until the
    // handler pops it. Adding to the back of a deque does not move its elements.
    ws_.async_write(asio::buffer(queue_.front().first),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      self->queue_.pop_front();
                      if (ec) return self->shut();
                      self->armKeepalive();
                      if (!self->queue_.empty()) return self->writeNext();
                      if (self->closeCode_) self->startClose();
                    });
  }

  // A session_keepalive once nothing went out for the keepalive time.
  void armKeepalive() {
    // Setting the expiry cancels the earlier wait, whose handler gets an error and returns. Each
    // written frame thus starts the time anew: with 10 seconds and a notification after 7, the
    // keepalive is due at 17.
    keepalive_.expires_after(std::chrono::seconds(mock_->keepaliveOf(number_)));
    keepalive_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (self->mock_->keepalivesOn()) {
        self->send(self->mock_->keepaliveFrame(), false);
      } else {
        // With keepalives off the timer keeps running, so switching them on takes effect at its
        // next expiry. In the other branch the completed write sets it again.
        self->armKeepalive();
      }
    });
  }

  void startClose() {
    // Only one close may be pending, and closing_ stays set while the first waits for the client's
    // answer.
    if (closed_ || closing_) return;
    closing_ = true;
    websocket::close_reason why(static_cast<uint16_t>(closeCode_));
    why.reason = closeReason_;
    ws_.async_close(why, [self = this->shared_from_this()](beast::error_code) { self->shut(); });
  }

  void shut() {
    // The read, write and close handlers may all fail over the same event, so only the first call
    // has an effect.
    if (closed_) return;
    closed_ = true;
    keepalive_.cancel();
    deadline_.cancel();
    grace_.cancel();
    beast::error_code ec;
    // The overloads with an error code do not throw when the peer has already gone.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Number 0 means that the upgrade did not finish, so there is no entry to mark.
    if (number_) mock_->ended(number_);
  }

  ImplPtr mock_;
  websocket::stream<Stream> ws_;
  asio::steady_timer keepalive_, deadline_, grace_;
  beast::flat_buffer buffer_;
  beast::flat_buffer in_;
  http::request<http::string_body> req_;
  std::deque<std::pair<std::string, bool>> queue_;
  size_t number_ = 0;
  int closeCode_ = 0;
  std::string closeReason_;
  bool closing_ = false;
  bool closed_ = false;
};

// Waits for one connection and then calls itself for the next. Each socket gets its own strand, so
// the handlers of one link do not overlap although several threads may run the context.
void accept(const ImplPtr& mock) {
  mock->acceptor.async_accept(asio::make_strand(mock->ioc), [mock](beast::error_code ec,
                                                                   tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    if (mock->ssl) {
      std::make_shared<WsLink<beast::ssl_stream<beast::tcp_stream>>>(mock, std::move(socket),
                                                                    *mock->ssl)
          ->start();
    } else {
      std::make_shared<WsLink<beast::tcp_stream>>(mock, std::move(socket))->start();
    }
    accept(mock);
  });
}

}  // namespace

MockEventSub::MockEventSub(MockTwitch& helix) : MockEventSub(helix, Options{}) {}

MockEventSub::MockEventSub(MockTwitch& helix, Options options)
    : impl_(std::make_shared<Impl>()) {
  serveTls(impl_->ssl, options.tls);
  impl_->port = listenOnLoopback(impl_->acceptor, options.port);
  // Comes after the TLS setup, because the link type is chosen by ssl, and before the threads,
  // because run() returns at once when the context has no work.
  accept(impl_.get());
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
  // The route may outlive this mock (and this mock the route): it holds only a weak reference.
  std::weak_ptr<Impl> weak = impl_;
  helix.setHandler("/helix/eventsub/subscriptions", [weak](const LoggedRequest& req) {
    // The locked pointer keeps the state alive for the length of the request, even if the mock is
    // destroyed meanwhile.
    if (auto impl = weak.lock()) return impl->subscribe(req);
    return helixError(503, "Service Unavailable", "");
  });
}

MockEventSub::~MockEventSub() {
  // Stops the context without closing the connections first. The joins must come before impl_ is
  // released, because the links hold a raw pointer to it.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string MockEventSub::url() const { return impl_->base() + "/ws"; }
uint16_t MockEventSub::port() const { return impl_->port; }

void MockEventSub::setKeepaliveSeconds(int seconds) {
  std::lock_guard lock(impl_->m);
  // Copied into a connection when it opens, so those already open keep their time.
  impl_->keepaliveSeconds = seconds;
}

void MockEventSub::setKeepalives(bool send) {
  std::lock_guard lock(impl_->m);
  // Read whenever a link's timer expires, so this affects open connections too.
  impl_->keepalives = send;
}

void MockEventSub::setSubscribeDeadline(std::chrono::milliseconds deadline) {
  std::lock_guard lock(impl_->m);
  // Used from the next welcome on; deadlines already running keep their length.
  impl_->subscribeDeadline = deadline;
}

void MockEventSub::setReconnectGrace(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->m);
  impl_->reconnectGrace = grace;
}

void MockEventSub::holdWelcomes(bool hold) {
  std::lock_guard lock(impl_->m);
  impl_->hold = hold;
  if (hold) return;
  // Welcomes go out in order of arrival. A held reconnect target is checked only now, so its old
  // session must still be open at this point.
  for (size_t n : impl_->heldWelcomes) {
    if (Impl::Conn* c = impl_->conn(n)) impl_->welcome(*c);
  }
  impl_->heldWelcomes.clear();
}

void MockEventSub::addToken(const std::string& token, const std::string& userId,
                            std::vector<std::string> scopes) {
  std::lock_guard lock(impl_->m);
  // From the first token on, subscribe() refuses unknown ones. Adding the same token again
  // replaces its user and scopes.
  impl_->tokens[token] = {userId, std::set<std::string>(scopes.begin(), scopes.end())};
}

void MockEventSub::setSubscribeOverride(std::optional<MockReply> reply) {
  std::lock_guard lock(impl_->m);
  impl_->subscribeOverride = std::move(reply);
}

std::string MockEventSub::notify(const std::string& type, const std::string& eventJson,
                                 const std::string& messageId) {
  std::lock_guard lock(impl_->m);
  auto [c, sub] = impl_->holderOf(type);
  if (!c) return "";
  // A given id is used as it is and does not advance the counter, so repeating it sends two frames
  // with the same id.
  std::string id = messageId.empty() ? impl_->nextMessageId() : messageId;
  impl_->sendOn(*c, impl_->notificationFrame(*sub, id, eventJson));
  ++impl_->notifications;
  return id;
}

bool MockEventSub::notifyOn(size_t number, const std::string& type, const std::string& eventJson,
                            const std::string& messageId) {
  std::lock_guard lock(impl_->m);
  Impl::Conn* c = impl_->conn(number);
  if (!c || !c->info.open) return false;
  // No real subscription is needed: this one exists only for the frame and is not stored in subs,
  // so subscriptions() does not list it. Types without a rule go out as version 1.
  Subscription sub;
  sub.id = "mock-sub-scripted";
  sub.type = type;
  const TypeRule* rule = findRule(type);
  sub.version = rule ? rule->version : "1";
  sub.condition = "{}";
  sub.sessionId = c->info.sessionId;
  std::string id = messageId.empty() ? impl_->nextMessageId() : messageId;
  impl_->sendOn(*c, impl_->notificationFrame(sub, id, eventJson));
  ++impl_->notifications;
  return true;
}

bool MockEventSub::sendText(size_t number, const std::string& text) {
  std::lock_guard lock(impl_->m);
  Impl::Conn* c = impl_->conn(number);
  if (!c || !c->info.open) return false;
  // The text goes out as given, with no envelope, so a test can deliver malformed frames. It does
  // not count as a notification.
  c->link->send(text, false);
  return true;
}

bool MockEventSub::sendBinary(size_t number, const std::string& bytes) {
  std::lock_guard lock(impl_->m);
  Impl::Conn* c = impl_->conn(number);
  if (!c || !c->info.open) return false;
  c->link->send(bytes, true);
  return true;
}

bool MockEventSub::ping(size_t number) {
  std::lock_guard lock(impl_->m);
  Impl::Conn* c = impl_->conn(number);
  if (!c || !c->info.open) return false;
  // Returning true means only that the ping was handed over; the answer shows later in the
  // connection's pongs.
  c->link->ping();
  return true;
}

std::string MockEventSub::reconnect() {
  std::lock_guard lock(impl_->m);
  // Picks the newest open, welcomed connection and leaves it open. The client has to connect to
  // the returned URL and close the old connection before the grace time ends.
  for (auto it = impl_->conns.rbegin(); it != impl_->conns.rend(); ++it) {
    if (!it->info.open || !it->info.welcomed) continue;
    // A query with an escape, which a client must send on exactly as given.
    std::string url = impl_->base() + "/ws/reconnect?id=" + it->info.sessionId + "&sig=a%2Fb";
    impl_->sendOn(*it, "{\"metadata\":" + impl_->metadata(impl_->nextMessageId(),
                                                          "session_reconnect") +
                           ",\"payload\":{\"session\":" +
                           impl_->sessionJson(*it, "reconnecting", false, url) + "}}");
    it->link->startReconnectGrace(impl_->reconnectGrace);
    return url;
  }
  return "";
}

bool MockEventSub::revoke(const std::string& type, const std::string& status) {
  std::lock_guard lock(impl_->m);
  auto [c, sub] = impl_->holderOf(type);
  if (!c) return false;
  // Set before the frame is built, so that the frame carries the new status. With any status but
  // "enabled", holderOf() no longer finds the subscription.
  sub->status = status;
  impl_->sendOn(*c, "{\"metadata\":" + impl_->metadata(impl_->nextMessageId(), "revocation", sub) +
                        ",\"payload\":{\"subscription\":" + impl_->subscriptionJson(*sub) + "}}");
  return true;
}

void MockEventSub::closeAll(int code, const std::string& reason) {
  std::lock_guard lock(impl_->m);
  for (Impl::Conn& c : impl_->conns) {
    if (!c.info.open || c.info.closedWith) continue;
    // Recorded before the close is posted, so a timer or client frame arriving in between does not
    // start another close with its own code.
    c.info.closedWith = code;
    c.link->closeWith(code, reason);
  }
}

bool MockEventSub::close(size_t number, int code, const std::string& reason) {
  std::lock_guard lock(impl_->m);
  Impl::Conn* c = impl_->conn(number);
  if (!c || !c->info.open) return false;
  c->info.closedWith = code;
  c->link->closeWith(code, reason);
  return true;
}

void MockEventSub::dropAll() {
  std::lock_guard lock(impl_->m);
  for (Impl::Conn& c : impl_->conns) {
    // The connection may still count as open when this returns, since the link marks its end later
    // on its own strand.
    if (c.info.open) c.link->drop();
  }
}

std::vector<MockEventSub::Connection> MockEventSub::connections() const {
  std::lock_guard lock(impl_->m);
  std::vector<Connection> out;
  for (const Impl::Conn& c : impl_->conns) out.push_back(c.info);
  return out;
}

size_t MockEventSub::openConnections() const {
  std::lock_guard lock(impl_->m);
  return static_cast<size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                           [](const Impl::Conn& c) { return c.info.open; }));
}

std::vector<MockEventSub::Subscription> MockEventSub::subscriptions() const {
  std::lock_guard lock(impl_->m);
  std::vector<Subscription> out;
  for (const Subscription& s : impl_->subs) {
    // The lookup of conn() is written out because that method is not const.
    const Impl::Conn* c = s.connection >= 1 && s.connection <= impl_->conns.size()
                              ? &impl_->conns[s.connection - 1]
                              : nullptr;
    // Entries are not erased from subs, so revoked ones and those of ended connections are
    // filtered out here.
    if (s.status == "enabled" && c && c->info.open) out.push_back(s);
  }
  return out;
}

size_t MockEventSub::notificationsSent() const {
  std::lock_guard lock(impl_->m);
  return impl_->notifications;
}

// Names derive from the id: user "42" gets the login name42 and the display name Name42.
std::string followEventJson(const std::string& userId, const std::string& broadcasterId,
                            const std::string& followedAt) {
  return "{\"user_id\":" + quoted(userId) + ",\"user_login\":" + quoted("name" + userId) +
         ",\"user_name\":" + quoted("Name" + userId) + ",\"broadcaster_user_id\":" +
         quoted(broadcasterId) + ",\"broadcaster_user_login\":\"streamer\"" +
         ",\"broadcaster_user_name\":\"Streamer\",\"followed_at\":" + quoted(followedAt) + "}";
}

}  // namespace of::test
