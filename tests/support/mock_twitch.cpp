/*
 * Runs a small HTTP or HTTPS server on loopback whose answers are scripted by tests. The accept
 * loop gives each connection a Session, which reads a request, asks Impl::answer what to do,
 * writes the reply and reads again while keep-alive holds. The answer is chosen in a fixed order:
 * rate limit, one-shot drops and replacements, scripted routes, the built-in token and authorize
 * endpoints, then 404. The public setters change that script from the test's threads while the
 * server threads read it, so both sides go through the mutex in Impl. The listener and TLS context
 * must be set up before the threads start, and the threads joined before Impl is destroyed.
 */
#include "support/mock_twitch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/form.h"
#include "core/json_writer.h"
#include "text/ascii.h"
#include "support/mock_listen.h"

namespace of::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Base64 for reading Basic credentials.
std::string base64Decode(std::string_view in) {
  // Maps a character to its 6-bit value. The -1 covers '=' padding as well as any foreign
  // character, and either one ends the decoding with what has been gathered so far.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) break;
    // Each character adds 6 bits, and a byte leaves as soon as 8 are waiting. For "YTpi" the
    // values are 24, 19, 41, 34: after the second there are 12 bits, the top 8 give 'a' and 4
    // stay, and the rest yields ":b". The 0xff mask cuts off bits already written out.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string LoggedRequest::path() const { return target.substr(0, target.find('?')); }

std::string LoggedRequest::query(std::string_view name) const {
  size_t q = target.find('?');
  // A target without '?' and a query that does not parse both give "", so callers cannot tell them
  // from an absent parameter.
  if (q == std::string::npos) return {};
  auto params = parseForm(std::string_view(target).substr(q + 1));
  return params.ok() ? formValue(*params, name) : std::string{};
}

std::string LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool LoggedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// Runs openssl through the shell and judges success by its exit status alone, as its output is
// discarded. The subjectAltName lists both the address and localhost, so a client that checks the
// host name can connect by either. The certificate lasts two days, so it is meant to be made anew
// for a run.
std::optional<TestCertificate> makeTestCertificate(const std::string& dir,
                                                   const std::string& name) {
  TestCertificate c{dir + "/" + name + "-cert.pem", dir + "/" + name + "-key.pem"};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      c.keyFile + "' -out '" + c.certFile + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return c;
}

// State shared by the public methods, the accept loop and all sessions. The acceptor is built on
// ioc, so ioc has to stay declared before it: members are destroyed in reverse order.
struct MockTwitch::Impl {
  // What a scripted path answers. A handler takes precedence over the sequence; `next` keeps
  // counting past the end and is clamped when used.
  struct Route {
    std::vector<MockReply> sequence;
    size_t next = 0;
    std::function<MockReply(const LoggedRequest&)> handler;
  };
  // A one-shot exception for a single request, removed from the list when that request arrives.
  struct Drop {
    std::string path;
    size_t at;  // the per-path request count at which to drop
    std::optional<MockReply> instead;  // answer this instead of dropping
  };

  std::optional<asio::ssl::context> ssl;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t port = 0;

  // Guards the members below it, except `connections`, which is atomic. It is not recursive, so
  // code that holds it must not call a method that locks it again.
  mutable std::mutex m;
  std::map<std::string, Route> routes;
  std::map<std::string, size_t> counts;  // requests per path
  std::vector<Drop> drops;
  std::vector<LoggedRequest> log;
  TokenPolicy policy;
  size_t tokensIssued = 0;
  std::string authorizeCode = "mock-code";
  std::atomic<size_t> connections{0};
  std::optional<RateLimitPolicy> limit;
  int64_t points = 0;
  std::chrono::system_clock::time_point refillAt{};
  size_t limited = 0;
  std::chrono::milliseconds latency{0};

  // Takes one point for a Helix request: the headers to send, and whether it is refused.
  // Called under `m`.
  std::pair<MockHeaders, bool> takePoint() {
    auto now = limit->clock();
    // The bucket refills in one step rather than gradually. With size 2 and a 60 s refill,
    // requests at 0 s and 10 s pass, one at 20 s is refused, and one at 60 s finds 2 points again.
    // refillAt starts at the epoch, so the first request also passes through here.
    if (now >= refillAt) points = limit->size;
    bool refused = points <= 0;
    if (!refused) {
      // The first point taken from a full bucket starts the period.
      if (points == limit->size) refillAt = now + limit->refill;
      --points;
    }
    // Rounding up keeps the announced second from falling before the real refill: a refill at
    // 100.2 s is sent as 101, so a client that waits until then finds a full bucket.
    auto secs = std::chrono::ceil<std::chrono::seconds>(refillAt.time_since_epoch()).count();
    if (refused) ++limited;
    return {{{"Ratelimit-Limit", std::to_string(limit->size)},
             {"Ratelimit-Remaining", std::to_string(points)},
             {"Ratelimit-Reset", std::to_string(secs)}},
            refused};
  }

  // Logs the request and decides its answer; nullopt: drop the connection.
  std::optional<MockReply> answer(const LoggedRequest& req) {
    // Filled under the lock and called after it is released, which is why the handler is copied
    // rather than referenced: another thread may replace the route meanwhile.
    std::function<MockReply(const LoggedRequest&)> handler;
    std::optional<MockReply> scripted;
    std::string path = req.path();
    MockHeaders limitHeaders;
    {
      std::lock_guard lock(m);
      log.push_back(req);
      // Counted before anything else is decided, so requests refused by the rate limit also
      // advance the number that drops are matched against.
      size_t n = ++counts[path];
      // The limit comes before drops and routes, so a refused request neither runs a handler nor
      // uses up a step of a scripted sequence.
      if (limit && path.rfind("/helix/", 0) == 0) {
        auto [headers, refused] = takePoint();
        if (refused) {
          MockReply r = jsonReply(
              R"({"error":"Too Many Requests","status":429,"message":"Request limit exceeded"})",
              429);
          r.headers = std::move(headers);
          return r;
        }
        limitHeaders = std::move(headers);
      }
      auto d = std::find_if(drops.begin(), drops.end(),
                            [&](const Drop& x) { return x.path == path && x.at == n; });
      if (d != drops.end()) {
        // The reply is moved out first because erasing the entry destroys it. An empty one means
        // the connection is to be dropped, and returning it as nullopt says exactly that.
        std::optional<MockReply> instead = std::move(d->instead);
        drops.erase(d);
        if (instead && instead->dropConnection) return std::nullopt;
        if (instead) instead->headers.insert(instead->headers.end(), limitHeaders.begin(),
                                             limitHeaders.end());
        return instead;
      }
      auto it = routes.find(path);
      if (it != routes.end()) {
        Route& r = it->second;
        if (r.handler) {
          handler = r.handler;
        } else if (!r.sequence.empty()) {
          // With two replies the index runs 0, 1, 1 and so on, so the last one repeats.
          scripted = r.sequence[std::min(r.next, r.sequence.size() - 1)];
          ++r.next;
        }
      }
    }
    // Runs without the mutex, so a handler may call the mock's own methods without deadlock. Two
    // server threads can be inside the same handler at once, so any state it shares needs its own
    // protection.
    if (handler) scripted = handler(req);
    if (scripted) {
      if (scripted->dropConnection) return std::nullopt;
      scripted->headers.insert(scripted->headers.end(), limitHeaders.begin(), limitHeaders.end());
      return scripted;
    }
    // Reached only when no script answered. These two paths lie outside "/helix/", so there are no
    // rate limit headers to add to them.
    if (path == "/oauth2/token") return token(req);
    if (path == "/oauth2/authorize") return authorize(req);
    MockReply notFound = jsonReply(R"({"error":"Not Found","status":404,"message":""})", 404);
    notFound.headers = std::move(limitHeaders);
    return notFound;
  }

  // Takes the mutex itself, so it must be called after answer() has released it. Holding it
  // throughout gives the reply and its delay the same policy even if setTokenPolicy runs at that
  // moment.
  MockReply token(const LoggedRequest& req) {
    std::lock_guard lock(m);
    MockReply r = answerToken(req);
    r.delay = policy.delay;
    return r;
  }

  // The token endpoint's answer under the current policy; called with `m` held.
  MockReply answerToken(const LoggedRequest& req) {
    if (policy.refuse) return jsonReply(R"({"status":400,"message":"Invalid refresh token"})", 400);
    auto form = parseForm(req.body);
    // A body that does not parse counts as having no parameters, so a request with Basic
    // credentials can still succeed.
    FormParams params = form.ok() ? *form : FormParams{};
    std::string auth = req.header("Authorization");
    // Credentials are checked for form only: the decoded text must contain a colon, whatever
    // stands around it.
    bool basic = auth.rfind("Basic ", 0) == 0 && base64Decode(auth.substr(6)).find(':') !=
                                                     std::string::npos;
    bool inBody = !formValue(params, "client_id").empty();
    // Each way of sending credentials counts only if the policy accepts it. With acceptBasic off,
    // a request carrying both is still served on the strength of its body.
    if (!((basic && policy.acceptBasic) || (inBody && policy.acceptBody)))
      return jsonReply(R"({"status":400,"message":"missing client id"})", 400);
    // Advances for every token handed out, also when the policy fixes the text, so generated names
    // may skip numbers after a policy change. Refused requests do not count.
    ++tokensIssued;
    std::string access = policy.accessToken.empty()
                             ? "mock-access-" + std::to_string(tokensIssued)
                             : policy.accessToken;
    if (policy.formAnswer) {
      FormParams out{{"access_token", access}, {"token_type", policy.tokenType}};
      if (policy.refreshToken) out.emplace_back("refresh_token", *policy.refreshToken);
      if (policy.expiresIn) out.emplace_back("expires_in", *policy.expiresIn);
      MockReply r;
      r.contentType = "application/x-www-form-urlencoded";
      r.body = encodeForm(out);
      return r;
    }
    // expires_in is raw JSON text (a number, a string, null), so the body is joined by hand.
    std::string body = "{\"access_token\":";
    appendJsonString(body, access);
    if (policy.expiresIn) body += ",\"expires_in\":" + *policy.expiresIn;
    if (policy.refreshToken) {
      body += ",\"refresh_token\":";
      appendJsonString(body, *policy.refreshToken);
    }
    body += R"(,"scope":["channel:read:subscriptions"],"token_type":)";
    appendJsonString(body, policy.tokenType);
    body += '}';
    return jsonReply(std::move(body));
  }

  // Plays a user who consents at once: the answer is a redirect carrying the code, with scope and
  // state echoed from the request.
  MockReply authorize(const LoggedRequest& req) {
    std::string code;
    {
      std::lock_guard lock(m);
      code = authorizeCode;
    }
    std::string redirect = req.query("redirect_uri");
    if (redirect.empty()) return jsonReply(R"({"status":400,"message":"missing redirect_uri"})", 400);
    // A redirect_uri that already has a query is extended with '&': one ending in "cb?x=1" becomes
    // "cb?x=1&code=...", while "cb" becomes "cb?code=...".
    std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                           encodeForm({{"code", code},
                                       {"scope", req.query("scope")},
                                       {"state", req.query("state")}});
    MockReply r;
    r.status = 302;
    r.contentType = "text/html; charset=utf-8";
    r.headers.emplace_back("Location", location);
    r.body = "<a href=\"" + location + "\">Found</a>.\n";
    return r;
  }
};

namespace {

// One connection: reads requests one after another and answers each as the mock decides.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The timer takes the stream's executor, which is the connection's strand, so timer and socket
  // callbacks of one session never run at the same time and its members need no lock. This relies
  // on stream_ being declared before timer_.
  template <class... Args>
  Session(MockTwitch::Impl& mock, size_t id, Args&&... args)
      : mock_(mock), id_(id), stream_(std::forward<Args>(args)...),
        timer_(stream_.get_executor()) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // session. After a failed handshake no further operation is started, so the last reference goes
  // and the session is destroyed.
  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  // Each pending operation holds a shared_ptr to the session, and that is all that keeps it alive.
  // The request is reset so that fields of the previous one do not linger, but buffer_ is kept
  // because it may already hold the start of the next request.
  void read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->onRequest();
                     });
  }

  void onRequest() {
    LoggedRequest lr;
    lr.method = std::string(req_.method_string());
    lr.target = std::string(req_.target());
    for (const auto& f : req_) lr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    lr.body = req_.body();
    lr.connection = id_;
    // A scripted handler runs right here on a server thread, so a slow one occupies that thread
    // for as long as it takes.
    auto reply = mock_.answer(lr);
    if (!reply) return close();
    reply_ = std::move(*reply);
    {
      std::lock_guard lock(mock_.m);
      // Latency is added to the reply's own delay and waited for on the timer, which leaves the
      // thread free for other connections.
      reply_.delay += mock_.latency;
    }
    if (reply_.delay.count() > 0) {
      timer_.expires_after(reply_.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->write(); });
    } else {
      write();
    }
  }

  void write() {
    if (reply_.trickle.count() > 0) return trickle();
    if (!reply_.raw.empty()) {
      asio::async_write(stream_, asio::buffer(reply_.raw),
                        [self = this->shared_from_this()](beast::error_code, size_t) {
                          self->close();
                        });
      return;
    }
    // The response is a member because the asynchronous write refers to it until it completes.
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(reply_.status));
    if (!reply_.reason.empty()) res_.reason(reply_.reason);
    if (!reply_.contentType.empty()) res_.set(http::field::content_type, reply_.contentType);
    // insert rather than set, so a reply can carry the same header several times.
    for (const auto& [n, v] : reply_.headers) res_.insert(n, v);
    res_.body() = reply_.body;
    res_.keep_alive(req_.keep_alive());
    // Derives Content-Length from the body, so it must come after the body is assigned.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->close();
      self->read();
    });
  }

  // The head at once, then the body a byte at a time; the connection is closed after it.
  void trickle() {
    // The head is written by hand so that it can go out ahead of the body. It still announces the
    // full body length, so the client knows to wait for the remaining bytes.
    std::string head = "HTTP/1.1 " + std::to_string(reply_.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply_.status))) +
                       "\r\n";
    if (!reply_.contentType.empty()) head += "Content-Type: " + reply_.contentType + "\r\n";
    for (const auto& [n, v] : reply_.headers) head += n + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\nConnection: close\r\n\r\n";
    // reply_.raw serves as storage for the head, which must outlive the asynchronous write.
    reply_.raw = std::move(head);
    sent_ = 0;
    asio::async_write(stream_, asio::buffer(reply_.raw),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->trickleByte();
                      });
  }

  void trickleByte() {
    // With body "ok" and a 50 ms interval, 'o' leaves after about 50 ms, 'k' after about 100, and
    // then the connection closes. An empty body closes right after the head.
    if (sent_ >= reply_.body.size()) return close();
    timer_.expires_after(reply_.trickle);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      // The buffer points into reply_.body, which stays untouched until the write completes; sent_
      // moves on only after success.
      asio::async_write(self->stream_, asio::buffer(&self->reply_.body[self->sent_], 1),
                        [self](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          ++self->sent_;
                          self->trickleByte();
                        });
    });
  }

  // Errors are ignored because the peer may have gone already. With TLS this acts on the TCP
  // socket beneath, so the client sees the connection end without a TLS closing message.
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

  MockTwitch::Impl& mock_;
  size_t id_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  MockReply reply_;
  size_t sent_ = 0;
};

// Keeps one accept pending and starts the next from its callback, so connections are numbered in
// the order accepted. The callback holds a plain reference to the mock, which must therefore
// outlive the running threads.
void accept(MockTwitch::Impl& mock) {
  // Each socket gets its own strand: connections are served in parallel across the threads, while
  // the callbacks of any one of them run in sequence.
  mock.acceptor.async_accept(asio::make_strand(mock.ioc), [&mock](beast::error_code ec,
                                                                  tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    size_t id = ++mock.connections;
    if (mock.ssl) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(mock, id, std::move(socket),
                                                                      *mock.ssl)
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(mock, id, std::move(socket))->start();
    }
    accept(mock);
  });
}

}  // namespace

MockTwitch::MockTwitch() : MockTwitch(Options{}) {}

// The order matters. The first accept must be queued before the threads start, since run() returns
// at once when there is no work. The port is bound by the time the constructor returns, so clients
// can connect immediately. A thread count below 1 is raised to 1.
MockTwitch::MockTwitch(Options options) : impl_(std::make_unique<Impl>()) {
  serveTls(impl_->ssl, options.tls);
  impl_->port = listenOnLoopback(impl_->acceptor, options.port);
  accept(*impl_);
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
}

// stop() abandons pending operations, but a callback already running is finished first; the joins
// wait for it, so no thread touches impl_ when it is freed.
MockTwitch::~MockTwitch() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string MockTwitch::baseUrl() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

uint16_t MockTwitch::port() const { return impl_->port; }

void MockTwitch::setRoute(const std::string& path, MockReply reply) {
  setRouteSequence(path, {std::move(reply)});
}

void MockTwitch::setRouteSequence(const std::string& path, std::vector<MockReply> replies) {
  std::lock_guard lock(impl_->m);
  // Replaces whatever the path had, handler included, and starts the sequence from its first
  // reply.
  impl_->routes[path] = Impl::Route{std::move(replies), 0, {}};
}

void MockTwitch::setHandler(const std::string& path,
                            std::function<MockReply(const LoggedRequest&)> handler) {
  std::lock_guard lock(impl_->m);
  impl_->routes[path] = Impl::Route{{}, 0, std::move(handler)};
}

// The path then falls back to the built-in endpoint of that name, or to 404.
void MockTwitch::clearRoute(const std::string& path) {
  std::lock_guard lock(impl_->m);
  impl_->routes.erase(path);
}

void MockTwitch::setPaged(const std::string& path, std::vector<std::string> records,
                          size_t pageSize, std::string extraMembers) {
  // Shared because answer() copies the handler for every request: only the pointer is copied, not
  // the records. Being const, they can be read by several threads at once.
  auto data = std::make_shared<const std::vector<std::string>>(std::move(records));
  // A page size of 0 would send the same cursor for ever, so it becomes 1.
  pageSize = std::max<size_t>(1, pageSize);
  setHandler(path, [data, pageSize, extraMembers](const LoggedRequest& req) {
    size_t size = pageSize;
    std::string first = req.query("first");
    if (!first.empty()) {
      // The checks run left to right: length and digits are settled before std::stoul sees the
      // text, so it can neither throw nor overflow.
      if (first.size() > 3 || !std::all_of(first.begin(), first.end(), ::isdigit) ||
          std::stoul(first) < 1 || std::stoul(first) > 100) {
        return jsonReply(R"({"error":"Bad Request","status":400,"message":"invalid first"})", 400);
      }
      size = std::stoul(first);
    }
    size_t offset = 0;
    std::string after = req.query("after");
    if (!after.empty()) {
      // A cursor is the word "cursor", 6 characters, followed by at least one digit: the index of
      // the next record.
      if (after.rfind("cursor", 0) != 0 || after.size() == 6 ||
          !std::all_of(after.begin() + 6, after.end(), ::isdigit)) {
        return jsonReply(R"({"error":"Bad Request","status":400,"message":"invalid cursor"})", 400);
      }
      offset = std::stoul(after.substr(6));
    }
    // Five records in pages of 2 give "cursor2", then "cursor4", then a last page with one record
    // and no cursor. An offset past the end yields empty data, also without a cursor.
    size_t end = std::min(data->size(), offset + size);
    std::string body = "{" + extraMembers + "\"data\":[";
    for (size_t i = offset; i < end; ++i) {
      if (i > offset) body += ',';
      body += (*data)[i];
    }
    body += "],\"pagination\":{";
    if (end < data->size()) body += "\"cursor\":\"cursor" + std::to_string(end) + "\"";
    body += "}}";
    return jsonReply(std::move(body));
  });
}

void MockTwitch::setTokenPolicy(TokenPolicy policy) {
  std::lock_guard lock(impl_->m);
  impl_->policy = std::move(policy);
}

TokenPolicy MockTwitch::tokenPolicy() const {
  std::lock_guard lock(impl_->m);
  return impl_->policy;
}

void MockTwitch::setAuthorizeCode(std::string code) {
  std::lock_guard lock(impl_->m);
  impl_->authorizeCode = std::move(code);
}

void MockTwitch::dropRequest(const std::string& path, size_t nth, size_t count) {
  std::lock_guard lock(impl_->m);
  // Turns "from now on" into an absolute request number: after 3 requests to the path, nth 1 and
  // count 2 mark numbers 4 and 5. A path not seen yet starts at 0.
  size_t first = impl_->counts[path] + nth;
  for (size_t i = 0; i < count; ++i) impl_->drops.push_back({path, first + i, std::nullopt});
}

void MockTwitch::replaceRequest(const std::string& path, size_t nth, MockReply reply,
                                size_t count) {
  std::lock_guard lock(impl_->m);
  size_t first = impl_->counts[path] + nth;
  // When several entries name the same request, the one added first is used.
  for (size_t i = 0; i < count; ++i) impl_->drops.push_back({path, first + i, reply});
}

// Read once an answer has been decided, so replies already waiting on their timer keep the old
// latency.
void MockTwitch::setLatency(std::chrono::milliseconds extra) {
  std::lock_guard lock(impl_->m);
  impl_->latency = extra;
}

void MockTwitch::setRateLimit(RateLimitPolicy policy) {
  std::lock_guard lock(impl_->m);
  // Taken from the policy before it is moved away below. The count of refused requests carries on
  // across policies.
  impl_->points = policy.size;
  impl_->refillAt = {};
  impl_->limit = std::move(policy);
}

size_t MockTwitch::rateLimited() const {
  std::lock_guard lock(impl_->m);
  return impl_->limited;
}

// Returns a copy, so the caller can walk through it while the server keeps logging.
std::vector<LoggedRequest> MockTwitch::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->log;
}

std::vector<LoggedRequest> MockTwitch::requestsTo(std::string_view path) const {
  std::lock_guard lock(impl_->m);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

// Empties only the log. The per-path counts stay, so drops and replacements already planned still
// hit the intended requests.
void MockTwitch::clearLog() {
  std::lock_guard lock(impl_->m);
  impl_->log.clear();
}

size_t MockTwitch::connectionCount() const { return impl_->connections.load(); }

MockReply jsonReply(std::string body, int status) {
  MockReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace of::test
