// The HTTP/1.x server: one listener with a thread of its own, a small pool of threads
// running io_contexts for the connections, one handler call per request. start(), stop(), wait() and port() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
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
  // A longer header answers 400, a longer body 413; both close the connection.
  size_t maxHeaderBytes = size_t(1) << 20;
  uint64_t maxBodyBytes = uint64_t(10) << 20;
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace of::web
