// The only unit that includes Beast: it parses requests (keep-alive, pipelining, chunked
// bodies) and writes our own replies, so handlers see only web/http.h.
#include "web/server.h"

#include <netdb.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/http_status.h"
#include "log/log.h"
#include "web/http_date.h"
#include "web/sniff.h"

namespace of::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The most one sendfile call sends, so that one large file does not hold an io thread.
constexpr uint64_t kSendfileChunk = 1024 * 1024;

// "content-type" -> "Content-Type", the form replies are written in.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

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

bool bodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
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

// Serves one connection: read a request, run the handler, write the reply, again while
// the connection is kept alive. Only one operation is in flight at a time, so a session
// needs no strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  struct Shared {
    const Handler* handler;
    const ServerOptions* options;
    std::atomic<int>* inHandler;
    std::atomic<uint64_t>* handled;
  };

  Session(tcp::socket socket, Shared shared) : socket_(std::move(socket)), shared_(shared) {}

  void run() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    readHeader();
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(shared_.options->maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(shared_.options->maxBodyBytes);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return onRequest();
    auto& msg = parser_->get();
    auto expect = msg[http::field::expect];
    if (msg.version() == 11 && beast::iequals(expect, "100-continue")) {
      // The client waits for this before it sends the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->onRequest();
                     });
  }

  void onReadError(beast::error_code ec) {
    bool parseError = ec.category() == make_error_code(http::error::bad_target).category();
    if (!parseError || ec == http::error::end_of_stream || ec == http::error::partial_message) {
      // The peer closed or the socket failed: nothing to answer.
      return close();
    }
    if (ec == http::error::body_limit) return badRequest(413, "413 Request Entity Too Large");
    badRequest(400, "400 Bad Request");
  }

  // A reply to a request that could not be read, after which the connection closes.
  void badRequest(int status, std::string_view text) {
    head_ = "HTTP/1.1 " + std::string(text.substr(0, 3)) + " " + std::string(httpStatusText(status)) +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(text);
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code, size_t) {
                        self->closeGracefully();
                      });
  }

  void onRequest() {
    auto& msg = parser_->get();
    int version = msg.version();
    if (version < 10 || version >= 20) return badRequest(400, "400 Bad Request");
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.versionMajor = version / 10;
    req.versionMinor = version % 10;
    if (!parseTarget(req.target, req)) return badRequest(400, "400 Bad Request");
    for (const auto& field : msg) {
      req.headers.add(field.name_string(), std::string(field.value()));
    }
    if (version == 11 && !req.headers.has("Host")) return badRequest(400, "400 Bad Request");
    req.body = std::move(msg.body());
    keepAlive_ = parser_->keep_alive();
    parser_.reset();

    Response res;
    if (req.path == "*") {
      // "OPTIONS *" asks about the server itself; "*" names nothing else.
      if (req.method != "OPTIONS") return badRequest(400, "400 Bad Request");
      return writeReply(req, std::move(res));
    }
    shared_.inHandler->fetch_add(1, std::memory_order_relaxed);
    try {
      (*shared_.handler)(req, res);
    } catch (...) {
      // A handler's failure ends its own request only.
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      log::error("HTTP handler failed", {{"error", what}, {"path", req.path}});
      res = Response{};
      standardError(res, 500, "500 Internal Server Error");
      keepAlive_ = false;
    }
    shared_.inHandler->fetch_sub(1, std::memory_order_relaxed);
    shared_.handled->fetch_add(1, std::memory_order_relaxed);
    writeReply(req, std::move(res));
  }

  void writeReply(const Request& req, Response res) {
    bool isHead = req.method == "HEAD";
    if (!bodyAllowed(res.status)) {
      res.body.clear();
      res.fileBody.reset();
    }
    if (sameName(res.headers.get("Connection"), "close")) keepAlive_ = false;
    uint64_t size = res.bodySize();

    std::vector<Headers::Field> fields;
    fields.reserve(res.headers.fields().size() + 4);
    bool haveDate = false;
    for (const auto& [name, value] : res.headers.fields()) {
      // Framing is the server's business.
      if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") ||
          sameName(name, "Connection")) {
        continue;
      }
      if (sameName(name, "Date")) haveDate = true;
      fields.emplace_back(canonicalName(name), value);
    }
    if (bodyAllowed(res.status) && size > 0 && !res.headers.has("Content-Type")) {
      fields.emplace_back("Content-Type", res.fileBody ? "application/octet-stream"
                                                       : sniffContentType(res.body));
    }
    if (!haveDate) fields.emplace_back("Date", currentDate());
    if (bodyAllowed(res.status) && !(isHead && size == 0)) {
      fields.emplace_back("Content-Length", std::to_string(size));
    }
    if (!keepAlive_) {
      fields.emplace_back("Connection", "close");
    } else if (req.versionMinor == 0) {
      fields.emplace_back("Connection", "keep-alive");
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    head_.clear();
    head_ += req.versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head_ += std::to_string(res.status);
    head_ += ' ';
    std::string_view reason = httpStatusText(res.status);
    if (reason.empty()) {
      head_ += "status code " + std::to_string(res.status);
    } else {
      head_ += reason;
    }
    head_ += "\r\n";
    for (const auto& [name, value] : fields) {
      head_ += name;
      head_ += ": ";
      // A line break inside a value would split the reply.
      for (char c : value) head_ += (c == '\r' || c == '\n') ? ' ' : c;
      head_ += "\r\n";
    }
    head_ += "\r\n";

    if (isHead) {
      res.body.clear();
      res.fileBody.reset();
    }
    if (res.fileBody) {
      file_ = std::move(res.fileBody);
      text_ = std::move(head_);
      textSent_ = 0;
      piece_ = 0;
      fileLeft_ = 0;
      trailerQueued_ = false;
      sendFileBody();
      return;
    }
    body_ = std::move(res.body);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->onWritten(ec);
                      });
  }

  // Sends the head and the file body straight from the file with sendfile(2), waiting
  // whenever the socket is full; text parts (part headers, trailer) go with send(2).
  void sendFileBody() {
    int sock = socket_.native_handle();
    while (true) {
      if (textSent_ < text_.size()) {
        bool more = fileLeft_ > 0 || piece_ < file_->pieces.size() || !trailerQueued_;
        ssize_t n = ::send(sock, text_.data() + textSent_, text_.size() - textSent_,
                           MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
          return close();
        }
        textSent_ += size_t(n);
        continue;
      }
      if (fileLeft_ > 0) {
        size_t want = size_t(std::min<uint64_t>(fileLeft_, kSendfileChunk));
        ssize_t n = ::sendfile(sock, file_->file->fd(), &fileOffset_, want);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
          return close();
        }
        // The file shrank: the promised length cannot be kept.
        if (n == 0) return close();
        fileLeft_ -= uint64_t(n);
        continue;
      }
      if (piece_ < file_->pieces.size()) {
        const auto& piece = file_->pieces[piece_++];
        text_ = piece.text;
        textSent_ = 0;
        fileOffset_ = off_t(piece.offset);
        fileLeft_ = piece.length;
        continue;
      }
      if (!trailerQueued_) {
        trailerQueued_ = true;
        text_ = file_->trailer;
        textSent_ = 0;
        continue;
      }
      return onWritten({});
    }
  }

  void waitWritable() {
    socket_.async_wait(tcp::socket::wait_write,
                       [self = shared_from_this()](beast::error_code ec) {
                         if (ec) return self->close();
                         self->sendFileBody();
                       });
  }

  void onWritten(beast::error_code ec) {
    file_.reset();
    body_.clear();
    if (ec) return close();
    if (!keepAlive_) return closeGracefully();
    readHeader();
  }

  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // Ends our side and waits a moment for the peer to close, so that unread request bytes
  // do not make the system reset the connection before the reply arrives.
  void closeGracefully() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    timer_.emplace(socket_.get_executor(), std::chrono::milliseconds(500));
    timer_->async_wait([self = shared_from_this()](beast::error_code) { self->close(); });
    drain();
  }

  void drain() {
    drainBuffer_.resize(4096);
    socket_.async_read_some(asio::buffer(drainBuffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) {
                                self->timer_->cancel();
                                return;
                              }
                              self->drain();
                            });
  }

  tcp::socket socket_;
  Shared shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = true;
  std::string head_;
  std::string body_;
  std::shared_ptr<FileBody> file_;
  std::string text_;  // head or part header being sent
  size_t textSent_ = 0;
  size_t piece_ = 0;   // the next piece of file_
  off_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;
  bool trailerQueued_ = false;
  std::optional<asio::steady_timer> timer_;
  std::vector<char> drainBuffer_;
};

// Whether an accept failure is passing (out of descriptors or memory, an aborted
// connection), so that accepting should go on after a pause.
bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

}  // namespace

// One io_context with the threads that run it. A session lives on one context; a handler
// call blocks the thread it runs on, so the watchdog adds a thread to a context whose
// threads are all stuck in handlers, and that thread leaves once another is free.
struct IoContext {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  int baseThreads = 0;
  std::atomic<int> inHandler{0};
  std::atomic<uint64_t> handled{0};
  std::atomic<int> running{0};
  // Watchdog state.
  uint64_t lastHandled = 0;
  bool allBusyBefore = false;
};

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  unsigned threadCount = 1;

  // Destroyed after the acceptor and the threads (members go in reverse order).
  std::vector<std::unique_ptr<IoContext>> contexts;
  // Accepting has a thread of its own, so that new connections are taken even while
  // every connection thread is inside a slow handler.
  asio::io_context acceptContext{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> acceptWork;
  size_t nextContext = 0;  // round robin; touched only by the accepting thread
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;
  std::string display;  // ":8080", as the error texts name the address

  std::atomic<bool> stopping{false};
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  std::optional<Error> failure;
  std::vector<std::thread> threads;
  struct Extra {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Extra> extras;
  std::thread watchdog;

  void accept() {
    IoContext& target = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor->async_accept(target.ioc, [this, &target](beast::error_code ec,
                                                       tcp::socket socket) {
      if (stopping) return;
      if (ec) {
        if (temporaryAcceptError(ec)) {
          acceptPause->expires_after(std::chrono::milliseconds(50));
          acceptPause->async_wait([this](beast::error_code) {
            if (!stopping) accept();
          });
          return;
        }
        fail(Error{"accept tcp " + display + ": " + lowerFirst(ec.message())});
        return;
      }
      Session::Shared shared{&handler, &options, &target.inHandler, &target.handled};
      std::make_shared<Session>(std::move(socket), shared)->run();
      accept();
    });
  }

  void fail(Error error) {
    std::lock_guard lock(m);
    if (!failure) failure = std::move(error);
    cv.notify_all();
  }

  // An extra thread leaves its context again as soon as another thread there is free.
  void runExtra(IoContext& c, std::shared_ptr<std::atomic<bool>> done) {
    while (!stopping) {
      if (c.ioc.run_one() == 0) break;
      int run = c.running.load();
      if (run > c.baseThreads && c.inHandler.load() + 1 < run &&
          c.running.compare_exchange_strong(run, run - 1)) {
        break;
      }
    }
    done->store(true);
  }

  void watch() {
    std::unique_lock lock(m);
    while (!stopped) {
      cv.wait_for(lock, options.stuckAfter);
      if (stopped) break;
      for (auto& cp : contexts) {
        IoContext& c = *cp;
        uint64_t nowHandled = c.handled.load();
        // Stuck: every thread inside a handler, at two looks in a row, none finished.
        bool allBusy = c.inHandler.load() >= c.running.load();
        if (allBusy && c.allBusyBefore && nowHandled == c.lastHandled) {
          c.running.fetch_add(1);
          auto done = std::make_shared<std::atomic<bool>>(false);
          extras.push_back({std::thread([this, &c, done] { runExtra(c, done); }), done});
          allBusy = false;
        }
        c.allBusyBefore = allBusy;
        c.lastHandled = nowHandled;
      }
      for (auto it = extras.begin(); it != extras.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = extras.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& impl = *impl_;
  impl.handler = std::move(handler);
  impl.options = std::move(options);
  unsigned n = impl.options.threads ? impl.options.threads : std::thread::hardware_concurrency();
  impl.threadCount = n ? n : 1;
  unsigned contexts = impl.options.contexts ? std::min(impl.options.contexts, impl.threadCount)
                                            : impl.threadCount;
  for (unsigned i = 0; i < contexts; ++i) impl.contexts.push_back(std::make_unique<IoContext>());
  for (unsigned i = 0; i < impl.threadCount; ++i) ++impl.contexts[i % contexts]->baseThreads;
  impl.acceptor.emplace(impl.acceptContext);
  impl.acceptPause.emplace(impl.acceptContext);
  impl.display = impl.options.address + ":" + impl.options.port;
}

Server::~Server() { stop(); }

Status Server::listen() {
  auto& impl = *impl_;
  const std::string& portText = impl.options.port;
  uint16_t port = 0;
  if (!portText.empty()) {
    bool numeric = portText.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      unsigned long value = portText.size() > 5 ? 70000 : std::stoul(portText);
      if (value > 65535) return Error{"listen tcp: address " + portText + ": invalid port"};
      port = uint16_t(value);
    } else {
      servent entry{}, *found = nullptr;
      char buf[1024];
      if (getservbyname_r(portText.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
          !found) {
        return Error{"listen tcp: lookup tcp/" + portText + ": unknown port"};
      }
      port = ntohs(uint16_t(found->s_port));
    }
  }

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (impl.options.address.empty()) {
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
  } else {
    auto address = asio::ip::make_address(impl.options.address, ec);
    if (ec) return Error{"listen tcp " + impl.display + ": " + lowerFirst(ec.message())};
    endpoint = tcp::endpoint(address, port);
  }
  impl.acceptor->open(endpoint.protocol(), ec);
  if (ec && impl.options.address.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    impl.acceptor->open(endpoint.protocol(), ec);
  } else if (!ec && endpoint.protocol() == tcp::v6()) {
    impl.acceptor->set_option(asio::ip::v6_only(false), ec);
    ec = {};
  }
  if (ec) return Error{"listen tcp " + impl.display + ": socket: " + lowerFirst(ec.message())};
  impl.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  impl.acceptor->bind(endpoint, ec);
  if (ec) {
    impl.acceptor->close();
    return Error{"listen tcp " + impl.display + ": bind: " + lowerFirst(ec.message())};
  }
  impl.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl.acceptor->close();
    return Error{"listen tcp " + impl.display + ": listen: " + lowerFirst(ec.message())};
  }
  return {};
}

uint16_t Server::port() const {
  beast::error_code ec;
  auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::start() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.m);
    if (impl.started) return;
    impl.started = true;
  }
  for (auto& c : impl.contexts) {
    c->work.emplace(c->ioc.get_executor());
    c->running = c->baseThreads;
  }
  impl.acceptWork.emplace(impl.acceptContext.get_executor());
  impl.accept();
  impl.threads.emplace_back([&impl] { impl.acceptContext.run(); });
  for (unsigned i = 0; i < impl.threadCount; ++i) {
    IoContext& c = *impl.contexts[i % impl.contexts.size()];
    impl.threads.emplace_back([&c] { c.ioc.run(); });
  }
  impl.watchdog = std::thread([&impl] { impl.watch(); });
}

Status Server::wait() {
  auto& impl = *impl_;
  std::unique_lock lock(impl.m);
  impl.cv.wait(lock, [&] { return impl.stopped || impl.failure.has_value(); });
  if (impl.failure) return *impl.failure;
  return {};
}

void Server::stop() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.m);
    if (impl.stopped) return;
    impl.stopped = true;
    impl.stopping = true;
    impl.cv.notify_all();
  }
  if (impl.watchdog.joinable()) impl.watchdog.join();
  impl.acceptWork.reset();
  impl.acceptContext.stop();
  for (auto& c : impl.contexts) {
    c->work.reset();
    c->ioc.stop();
  }
  for (auto& t : impl.threads) t.join();
  for (auto& e : impl.extras) e.thread.join();
  impl.threads.clear();
  impl.extras.clear();
  beast::error_code ignored;
  impl.acceptor->close(ignored);
}

Status Server::serve() {
  if (auto st = listen(); !st) return st;
  start();
  return wait();
}

}  // namespace of::web
