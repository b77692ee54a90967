// The listener and the threads: accepting on a thread of its own, io_contexts with their
// threads for the sessions, the watchdog, the pool for blocking handlers, the descriptor
// limit.
#include "web/server.h"

#include <netdb.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "web/session.h"
#include "web/work_pool.h"

namespace of::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// Raises the soft limit on open descriptors to the hard one; returns the limit in force.
uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_cur);
}

// Whether an accept failure is passing (out of descriptors or memory, an aborted
// connection), so that accepting should go on after a pause.
bool temporaryAcceptError(const error_code& ec) {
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

  // Outlives the contexts, whose queued handlers hold the last sessions.
  std::optional<ConnectionTable> table;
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

  // Joined before the contexts go: its jobs post back into them.
  std::optional<WorkPool> pool;

  void accept() {
    IoContext& target = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor->async_accept(asio::make_strand(target.ioc), [this, &target](error_code ec,
                                                                          tcp::socket socket) {
      if (stopping) return;
      if (ec) {
        if (temporaryAcceptError(ec)) {
          acceptPause->expires_after(std::chrono::milliseconds(50));
          acceptPause->async_wait([this](error_code) {
            if (!stopping) accept();
          });
          return;
        }
        fail(Error{"accept tcp " + display + ": " + lowerFirst(ec.message())});
        return;
      }
      SessionContext context{&handler, &options, &*table, &*pool, &target.inHandler,
                             &target.handled};
      startSession(std::move(socket), context);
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
        if (allBusy && c.allBusyBefore && nowHandled == c.lastHandled &&
            extras.size() < options.maxExtraThreads) {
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

  error_code ec;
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
  error_code ec;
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
  // Each connection may hold two descriptors (itself and a file being sent); the
  // reserve stays free for everything else.
  uint64_t descriptors = raiseDescriptorLimit();
  uint64_t forConnections =
      descriptors > impl.options.descriptorReserve + 2
          ? (descriptors - impl.options.descriptorReserve) / 2
          : 1;
  ConnectionLimits limits = impl.options.limits;
  limits.connections = size_t(std::min<uint64_t>(limits.connections, forConnections));
  impl.table.emplace(limits);
  impl.pool.emplace(impl.options.blockingThreads, impl.options.blockingQueue);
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
  impl.pool.reset();
  error_code ignored;
  impl.acceptor->close(ignored);
}

size_t Server::openConnections() const {
  return impl_->table ? impl_->table->openCount() : 0;
}
uint64_t Server::requestBytes() const {
  return impl_->table ? impl_->table->requestBytes() : 0;
}
uint64_t Server::unsentBytes() const {
  return impl_->table ? impl_->table->unsentBytes() : 0;
}
size_t Server::connectionCap() const {
  return impl_->table ? impl_->table->limits().connections : 0;
}
unsigned Server::ioThreads() const {
  unsigned n = 0;
  for (const auto& c : impl_->contexts) n += unsigned(c->running.load());
  return n;
}

Status Server::serve() {
  if (auto st = listen(); !st) return st;
  start();
  return wait();
}

}  // namespace of::web
