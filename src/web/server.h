// The HTTP/1.x server: one listener with a thread of its own, a small pool of threads
// running io_contexts for the connections (a session per connection, web/session.h), a
// watchdog that adds a bounded number of threads while handlers are stuck, and a pool for
// handlers that block. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/connections.h"
#include "web/http.h"

namespace of::web {

struct ServerOptions {
  // A decimal port or a service name; "" lets the system choose one.
  std::string port;
  // "" listens on every interface (IPv6 and IPv4); tests use "127.0.0.1".
  std::string address;
  // Threads that serve connections; 0 means std::thread::hardware_concurrency().
  unsigned threads = 0;
  // io_contexts the threads are spread over, each connection staying on one; 0 means one
  // per thread, 1 one shared by all. Threads sharing a context contend for its queue: on
  // loopback one shared context served 20 to 30% fewer requests at 1 and 16 connections.
  unsigned contexts = 0;
  // When every io thread has been inside a handler this long without one finishing, one
  // more thread joins, so that slow handlers never stall the other connections.
  std::chrono::milliseconds stuckAfter{50};
  // The watchdog's extra threads, at most this many at once over every context.
  unsigned maxExtraThreads = 8;
  // A longer header answers 400, a longer body 413; both close the connection.
  size_t maxHeaderBytes = size_t(1) << 20;
  uint64_t maxBodyBytes = uint64_t(10) << 20;
  // Which requests keep their body and which handlers block (Router::planner()). Null:
  // every request keeps up to maxBodyBytes and no handler blocks.
  Planner planner;
  // Bytes buffered for requests and bytes of replies waiting for their peers, each over
  // every connection together, and open connections. The connection cap is lowered
  // further so that connections never take the file descriptors of `descriptorReserve`.
  ConnectionLimits limits;
  // Descriptors left to everything else (output files, the Twitch client, files being
  // sent); each connection counts twice, for itself and a file it may be sending.
  size_t descriptorReserve = 128;
  // From the first byte of a request head to its end; then the connection closes. Idle
  // keep-alive connections and streams have no time limit.
  std::chrono::milliseconds headTimeout{60000};
  // The pool that runs the handlers that block (RequestPlan::blocking); past `blockingQueue`
  // waiting requests the next one is answered 503.
  unsigned blockingThreads = 2;
  size_t blockingQueue = 64;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error text names the address, e.g.
  // "listen tcp :8080: bind: address already in use".
  Status listen();
  // The bound port (after listen()).
  uint16_t port() const;
  // Runs the io threads in the background.
  void start();
  // Blocks until stop() (ok) or until serving fails (the failure).
  Status wait();
  // Stops accepting and serving, and joins every thread. Idempotent.
  void stop();

  // listen(), start() and wait(): serves in the foreground; returns only on failure.
  Status serve();

  // Open connections and the bytes counted against the limits (after start()), for tests
  // and benchmarks.
  size_t openConnections() const;
  uint64_t requestBytes() const;
  uint64_t unsentBytes() const;
  // The connection cap in force, after the descriptor reserve (after start()).
  size_t connectionCap() const;
  // Threads currently serving connections, extras included.
  unsigned ioThreads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace of::web
