#include "web/session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"
#include "web/file_sender.h"
#include "web/http_date.h"
#include "web/reply.h"

namespace of::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes asked of the socket per read; the buffer grows in such steps while a head arrives.
constexpr size_t kReadChunk = 16 * 1024;
// Body bytes go through this per parse step, kept or dropped.
constexpr size_t kBodyStep = 16 * 1024;
// The most bytes of a string reply written in one turn before other connections run.
constexpr size_t kWriteTurn = 1024 * 1024;

// The Date header for this second; formatted once a second per thread.
const std::string& currentDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = formatHttpDate(now);
  }
  return text;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the request target into path and query; false for a target this server refuses
// (not origin or absolute form, or a bad %-escape in the path).
bool parseTarget(std::string_view target, Request& req) {
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (size_t scheme = target.find("://");
             scheme != std::string_view::npos && scheme > 0) {
    size_t start = target.find_first_of("/?", scheme + 3);
    rest = start == std::string_view::npos ? std::string_view{} : target.substr(start);
  } else if (target == "*") {
    req.path = "*";
    return true;
  } else {
    return false;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) req.rawQuery = std::string(rest.substr(q + 1));
  return unescapePath(rest.substr(0, q), req.path);
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Runs the handler; a handler's failure ends its own request only, with a 500.
Response callHandler(const Handler& handler, const Request& req, bool& failed) {
  Response res;
  try {
    handler(req, res);
  } catch (...) {
    log::error("HTTP handler failed",
               {{"error", exceptionText(std::current_exception())}, {"path", req.path}});
    res = Response{};
    standardError(res, 500, "500 Internal Server Error");
    failed = true;
  }
  return res;
}

class Session;

// The queue behind a streaming reply: fed from any thread, drained on the session's strand.
class SessionStream : public ReplyStream {
 public:
  SessionStream(std::weak_ptr<Session> session, size_t bound)
      : session_(std::move(session)), bound_(bound) {}

  bool write(std::string_view bytes) override;
  void end() override;
  bool open() const override {
    std::lock_guard lock(m_);
    return !ended_ && !dropped_;
  }
  void onEnd(std::function<void()> fn) override {
    {
      std::lock_guard lock(m_);
      if (!ended_) {
        onEnd_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // On the strand: takes what is queued into `inflight_`; false when nothing is.
  bool takeQueued() {
    std::lock_guard lock(m_);
    inflight_.clear();
    if (queued_.empty()) {
      draining_ = false;
      return false;
    }
    inflight_.swap(queued_);
    return true;
  }
  const std::string& inflight() const { return inflight_; }
  bool ending() const {
    std::lock_guard lock(m_);
    return ending_;
  }
  // The connection has ended: later writes fail, the end callbacks run (here, once).
  void finish() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(m_);
      if (ended_) return;
      ended_ = true;
      queued_.clear();
      callbacks.swap(onEnd_);
    }
    for (auto& fn : callbacks) fn();
  }

 private:
  std::weak_ptr<Session> session_;
  const size_t bound_;
  mutable std::mutex m_;
  std::string queued_;
  std::string inflight_;  // being written; touched only on the strand, sized under m_
  bool draining_ = false;
  bool ending_ = false;
  bool dropped_ = false;  // the queue overflowed; the connection is being closed
  bool ended_ = false;
  std::vector<std::function<void()>> onEnd_;
};

class Session : public Droppable, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const SessionContext& context)
      : socket_(std::move(socket)), ctx_(context), timer_(socket_.get_executor()) {}

  ~Session() override {
    releaseInput();
    if (slot_) ctx_.table->close(*slot_);
    if (stream_) stream_->finish();
  }

  void start(std::shared_ptr<ConnectionTable::Slot> slot) {
    slot_ = std::move(slot);
    safely([&] {
      beast::error_code ec;
      socket_.set_option(tcp::no_delay(true), ec);
      socket_.native_non_blocking(true, ec);
      auto peer = socket_.remote_endpoint(ec);
      if (!ec) {
        auto address = peer.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
          address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        remoteAddress_ = address.to_string();
      }
      nextRequest();
    });
  }

  void drop() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // On the strand: writes what the stream has queued, then waits for more.
  void drainStream() {
    if (closed_ || !stream_) return;
    if (!stream_->takeQueued()) {
      if (stream_->ending()) closeGracefully();
      return;
    }
    asio::async_write(socket_, asio::buffer(stream_->inflight()),
                      [self = shared_from_this()](beast::error_code ec, size_t n) {
                        self->safely([&] {
                          self->ctx_.table->removeUnsent(*self->slot_, n);
                          if (ec) return self->close();
                          self->drainStream();
                        });
                      });
  }

  ConnectionTable& table() { return *ctx_.table; }
  ConnectionTable::Slot& slot() { return *slot_; }

 private:
  // Every step of the session runs through here: nothing a parser or handler throws may
  // leave the io thread; the connection that met it is closed instead.
  template <class F>
  void safely(F&& f) {
    try {
      f();
    } catch (...) {
      log::error("HTTP connection failed", {{"error", exceptionText(std::current_exception())}});
      close();
    }
  }

  template <class F>
  auto bound(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      self->safely([&] { f(args...); });
    };
  }

  // ---- reading ------------------------------------------------------------------------

  void nextRequest() {
    req_.reset();
    headDone_ = false;
    parser_.emplace();
    parser_->eager(false);
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(ctx_.options->maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(ctx_.options->maxBodyBytes);
    if (inBegin_ < inEnd_) {
      // A pipelined request is already here.
      startHeadTimer();
      return parse();
    }
    // Idle: hold no buffer while waiting, and let the table close us first when full.
    releaseInput();
    ctx_.table->setIdle(*slot_, true);
    socket_.async_wait(tcp::socket::wait_read, bound([this](beast::error_code ec) {
                         ctx_.table->setIdle(*slot_, false);
                         if (ec) return close();
                         startHeadTimer();
                         readMore();
                       }));
  }

  void startHeadTimer() {
    uint64_t generation = ++headGeneration_;
    timer_.expires_after(ctx_.options->headTimeout);
    timer_.async_wait(bound([this, generation](beast::error_code ec) {
      if (ec || generation != headGeneration_ || headDone_) return;
      close();
    }));
  }

  void stopHeadTimer() {
    ++headGeneration_;
    timer_.cancel();
  }

  // Room for one more read at the end of the input buffer, counted against the shared
  // request budget; false when the budget refuses it.
  bool makeRoom() {
    if (inBegin_ > 0) {
      std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
      inEnd_ -= inBegin_;
      inBegin_ = 0;
    }
    if (inCap_ - inEnd_ >= kReadChunk) return true;
    size_t want = std::max(inCap_ * 2, inEnd_ + kReadChunk);
    if (!ctx_.table->takeRequestBytes(want - inCap_, inCap_ == 0)) return false;
    std::unique_ptr<char[]> bigger(new char[want]);
    if (inEnd_ > 0) std::memcpy(bigger.get(), in_.get(), inEnd_);
    in_ = std::move(bigger);
    inCap_ = want;
    return true;
  }

  void releaseInput() {
    if (inCap_ > 0 && ctx_.table) ctx_.table->releaseRequestBytes(inCap_);
    in_.reset();
    inCap_ = inBegin_ = inEnd_ = 0;
    releaseBody();
  }

  void releaseBody() {
    if (bodyCharged_ > 0 && ctx_.table) ctx_.table->releaseRequestBytes(bodyCharged_);
    bodyCharged_ = 0;
  }

  void readMore() {
    // Past the shared budget: this connection, the one asking for more, is closed.
    if (!makeRoom()) return close();
    socket_.async_read_some(asio::buffer(in_.get() + inEnd_, inCap_ - inEnd_),
                            bound([this](beast::error_code ec, size_t n) {
                              // The peer closed or the socket failed: nothing to answer.
                              if (ec) return close();
                              inEnd_ += n;
                              parse();
                            }));
  }

  void parse() {
    thread_local char step[kBodyStep];
    while (true) {
      if (parser_->is_done()) return onRequest();
      if (inBegin_ == inEnd_) return readMore();
      if (headDone_) {
        auto& body = parser_->get().body();
        body.data = step;
        body.size = sizeof step;
        body.more = true;
      }
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(asio::buffer(in_.get() + inBegin_, inEnd_ - inBegin_), ec);
      } catch (const std::length_error&) {
        // Beast's fields hold no name or value of 64 KiB or more: an oversized head.
        return refuse(400);
      }
      inBegin_ += used;
      if (headDone_) {
        size_t got = sizeof step - parser_->get().body().size;
        if (got > 0 && !keepBody(std::string_view(step, got))) return;
      }
      if (ec == http::error::need_buffer) continue;
      if (ec == http::error::need_more) return readMore();
      if (ec == http::error::body_limit) return refuse(413);
      if (ec) return refuse(400);
      if (!headDone_ && parser_->is_header_done()) {
        headDone_ = true;
        stopHeadTimer();
        if (!onHeader()) return;
      }
    }
  }

  // The head is complete: checks it and plans the body. False when the session goes on
  // elsewhere (a refusal, or the wait for "100 Continue" to be written).
  bool onHeader() {
    auto& msg = parser_->get();
    int version = msg.version();
    if (version < 10 || version >= 20) return refuse(400), false;
    // Framing must be unambiguous: one Host at most, and a transfer coding of exactly
    // "chunked", else the body could be read as the next request.
    int hosts = 0, codings = 0;
    for (const auto& field : msg) {
      if (field.name() == http::field::host) ++hosts;
      if (field.name() == http::field::transfer_encoding) {
        ++codings;
        if (!beast::iequals(trimmed(field.value()), "chunked")) codings = 99;
      }
    }
    if (hosts > 1 || codings > 1) return refuse(400), false;

    req_ = std::make_shared<Request>();
    Request& req = *req_;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.versionMajor = version / 10;
    req.versionMinor = version % 10;
    req.remoteAddress = remoteAddress_;
    if (!parseTarget(req.target, req)) return refuse(400), false;
    // "OPTIONS *" asks about the server itself; "*" names nothing else.
    if (req.path == "*" && req.method != "OPTIONS") return refuse(400), false;
    for (const auto& field : msg) req.headers.add(field.name_string(), std::string(field.value()));
    if (version == 11 && hosts == 0) return refuse(400), false;

    plan_ = ctx_.options->planner ? ctx_.options->planner(req)
                                  : RequestPlan{ctx_.options->maxBodyBytes, false};
    plan_.bodyBytes = std::min(plan_.bodyBytes, ctx_.options->maxBodyBytes);
    if (plan_.bodyBytes > 0) {
      auto length = parser_->content_length();
      if (length && *length > plan_.bodyBytes) return refuse(413), false;
    }

    if (version == 11 && !parser_->is_done() &&
        beast::iequals(msg[http::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        bound([this](beast::error_code ec, size_t) {
                          if (ec) return close();
                          parse();
                        }));
      return false;
    }
    return true;
  }

  // Body bytes as they arrive: kept (counted against the budget) for routes that read a
  // body, dropped for the others. False when the session went on elsewhere.
  bool keepBody(std::string_view bytes) {
    if (plan_.bodyBytes == 0) return true;
    std::string& body = req_->body;
    if (body.size() + bytes.size() > plan_.bodyBytes) return refuse(413), false;
    if (body.size() + bytes.size() > body.capacity()) {
      size_t want = std::max(body.capacity() * 2, body.size() + bytes.size());
      want = std::min<size_t>(want, plan_.bodyBytes);
      if (!ctx_.table->takeRequestBytes(want - bodyCharged_)) return close(), false;
      bodyCharged_ = want;
      body.reserve(want);
    }
    body.append(bytes);
    return true;
  }

  // A reply to a request that could not be read, after which the connection closes.
  void refuse(int status) {
    stopHeadTimer();
    keepAlive_ = false;
    head_ = refusalReply(status);
    body_.clear();
    headSent_ = bodySent_ = 0;
    writeOut();
  }

  // ---- answering ----------------------------------------------------------------------

  void onRequest() {
    keepAlive_ = parser_->keep_alive();
    parser_.reset();
    auto req = req_;
    if (req->path == "*") return writeReply(Response{});
    if (plan_.blocking) {
      // The handler blocks: it runs on the pool, and the reply comes back to this strand.
      auto self = shared_from_this();
      bool queued = ctx_.pool->post([self, req] {
        bool failed = false;
        Response res = callHandler(*self->ctx_.handler, *req, failed);
        asio::post(self->socket_.get_executor(),
                   [self, failed, res = std::move(res)]() mutable {
                     self->safely([&] {
                       if (failed) self->keepAlive_ = false;
                       self->writeReply(std::move(res));
                     });
                   });
      });
      if (!queued) return refuse(503);
      return;
    }
    ctx_.inHandler->fetch_add(1, std::memory_order_relaxed);
    bool failed = false;
    Response res = callHandler(*ctx_.handler, *req, failed);
    ctx_.inHandler->fetch_sub(1, std::memory_order_relaxed);
    ctx_.handled->fetch_add(1, std::memory_order_relaxed);
    if (failed) keepAlive_ = false;
    writeReply(std::move(res));
  }

  void writeReply(Response res) {
    if (closed_) return;
    releaseBody();
    std::string head = replyHead(*req_, res, keepAlive_, currentDate());
    if (res.stream) return startStream(std::move(head), std::move(res.stream), res.streamQueueBytes);
    if (res.fileBody) {
      file_.emplace(std::move(head), std::move(res.fileBody));
      return sendFile();
    }
    head_ = std::move(head);
    body_ = std::move(res.body);
    headSent_ = bodySent_ = 0;
    writeOut();
  }

  // Writes head_ and body_ as far as the socket takes them now; a reply that has to wait
  // for the socket counts against the shared reply budget until it is all sent.
  void writeOut() {
    if (closed_) return;
    int fd = socket_.native_handle();
    size_t turn = 0;
    while (headSent_ < head_.size() || bodySent_ < body_.size()) {
      iovec parts[2];
      int count = 0;
      if (headSent_ < head_.size()) {
        parts[count++] = {head_.data() + headSent_, head_.size() - headSent_};
      }
      if (bodySent_ < body_.size()) {
        parts[count++] = {body_.data() + bodySent_, body_.size() - bodySent_};
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = size_t(count);
      ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return close();
      }
      size_t sent = size_t(n);
      size_t fromHead = std::min(sent, head_.size() - headSent_);
      headSent_ += fromHead;
      bodySent_ += sent - fromHead;
      turn += sent;
      if (turn >= kWriteTurn && (headSent_ < head_.size() || bodySent_ < body_.size())) {
        // Let the other connections of this thread run before the next turn.
        asio::post(socket_.get_executor(), bound([this] { writeOut(); }));
        return;
      }
    }
    size_t left = (head_.size() - headSent_) + (body_.size() - bodySent_);
    if (left == 0) {
      if (charged_) ctx_.table->removeUnsent(*slot_, UINT64_MAX);
      charged_ = false;
      head_.clear();
      body_ = std::string();
      return onWritten();
    }
    if (!charged_) {
      // Counted is the memory the reply holds until its last byte is taken: all of it.
      charged_ = true;
      ctx_.table->addUnsent(*slot_, head_.size() + body_.size());
    }
    socket_.async_wait(tcp::socket::wait_write, bound([this](beast::error_code ec) {
                         if (ec) return close();
                         writeOut();
                       }));
  }

  // One chunk of a file reply per turn, so that a large download shares its thread.
  void sendFile() {
    if (closed_) return;
    switch (file_->step(socket_.native_handle())) {
      case FileSender::Step::More:
        asio::post(socket_.get_executor(), bound([this] { sendFile(); }));
        return;
      case FileSender::Step::Blocked:
        socket_.async_wait(tcp::socket::wait_write, bound([this](beast::error_code ec) {
                             if (ec) return close();
                             sendFile();
                           }));
        return;
      case FileSender::Step::Done:
        file_.reset();
        return onWritten();
      case FileSender::Step::Failed:
        return close();
    }
  }

  void onWritten() {
    if (!keepAlive_) return closeGracefully();
    nextRequest();
  }

  // ---- streams ------------------------------------------------------------------------

  void startStream(std::string head, std::function<void(std::shared_ptr<ReplyStream>)> feed,
                   size_t bound);

  // While a stream is open the peer sends nothing more; reading only tells when it goes.
  void watchPeer() {
    if (!peerBuffer_) peerBuffer_.reset(new char[512]);
    socket_.async_read_some(asio::buffer(peerBuffer_.get(), 512),
                            bound([this](beast::error_code ec, size_t) {
                              if (ec) return close();
                              watchPeer();
                            }));
  }

  // ---- closing ------------------------------------------------------------------------

  void close() {
    if (closed_) return;
    closed_ = true;
    stopHeadTimer();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    releaseInput();
    file_.reset();
    if (slot_) ctx_.table->close(*slot_);
    if (stream_) stream_->finish();
  }

  // Ends our side and waits a moment for the peer to close, so that unread request bytes
  // do not make the system reset the connection before the reply arrives.
  void closeGracefully() {
    if (closed_) return;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    releaseInput();
    if (stream_) stream_->finish();
    ++headGeneration_;
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait(bound([this](beast::error_code) { close(); }));
    drain();
  }

  void drain() {
    if (!peerBuffer_) peerBuffer_.reset(new char[512]);
    socket_.async_read_some(asio::buffer(peerBuffer_.get(), 512),
                            bound([this](beast::error_code ec, size_t) {
                              if (ec) return close();
                              drain();
                            }));
  }

  friend class SessionStream;

  tcp::socket socket_;
  SessionContext ctx_;
  std::shared_ptr<ConnectionTable::Slot> slot_;
  asio::steady_timer timer_;
  uint64_t headGeneration_ = 0;
  std::string remoteAddress_;
  bool closed_ = false;
  bool keepAlive_ = true;

  // Input: in_[inBegin_, inEnd_) is read but not yet parsed; inCap_ bytes are charged.
  std::unique_ptr<char[]> in_;
  size_t inCap_ = 0, inBegin_ = 0, inEnd_ = 0;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool headDone_ = false;
  std::shared_ptr<Request> req_;
  RequestPlan plan_;
  uint64_t bodyCharged_ = 0;

  // Output.
  std::string head_, body_;
  size_t headSent_ = 0, bodySent_ = 0;
  bool charged_ = false;
  std::optional<FileSender> file_;
  std::shared_ptr<SessionStream> stream_;
  std::unique_ptr<char[]> peerBuffer_;
};

bool SessionStream::write(std::string_view bytes) {
  auto session = session_.lock();
  if (!session) return false;
  bool schedule = false, overflow = false;
  {
    std::lock_guard lock(m_);
    if (ended_ || ending_ || dropped_) return false;
    if (queued_.size() + inflight_.size() + bytes.size() > bound_) {
      // A peer this far behind is not reading: let it go rather than hold its bytes.
      dropped_ = overflow = true;
      queued_.clear();
    } else {
      queued_.append(bytes);
      schedule = !draining_;
      draining_ = true;
    }
  }
  if (overflow) {
    session->drop();
    return false;
  }
  session->table().addUnsent(session->slot(), bytes.size());
  if (schedule) {
    asio::post(session->socket_.get_executor(), [session] {
      session->safely([&] { session->drainStream(); });
    });
  }
  return true;
}

void SessionStream::end() {
  auto session = session_.lock();
  bool schedule = false;
  {
    std::lock_guard lock(m_);
    if (ended_ || ending_) return;
    ending_ = true;
    schedule = !draining_;
    draining_ = true;
  }
  if (session && schedule) {
    asio::post(session->socket_.get_executor(), [session] {
      session->safely([&] { session->drainStream(); });
    });
  }
}

void Session::startStream(std::string head, std::function<void(std::shared_ptr<ReplyStream>)> feed,
                          size_t bound) {
  stream_ = std::make_shared<SessionStream>(weak_from_this(), bound);
  // The head goes first through the same queue as everything the route writes.
  stream_->write(head);
  releaseInput();
  watchPeer();
  try {
    feed(stream_);
  } catch (...) {
    log::error("HTTP handler failed",
               {{"error", exceptionText(std::current_exception())}, {"path", req_->path}});
    close();
  }
}

}  // namespace

void startSession(tcp::socket socket, const SessionContext& context) {
  auto session = std::make_shared<Session>(std::move(socket), context);
  auto slot = context.table->open(session);
  // Full, and no idle connection to give way: this one closes at once.
  if (!slot) return;
  session->start(std::move(slot));
}

}  // namespace of::web
