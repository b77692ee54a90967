// One HTTP connection: reads requests within the server's bounds, runs the handler (or
// hands it to the blocking pool), writes replies, files and streams. The only unit that
// includes Beast, so that handlers see only web/http.h. Each session runs on its own strand.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "web/connections.h"
#include "web/http.h"
#include "web/server.h"
#include "web/work_pool.h"

namespace of::web {

// What every session of a server shares; each pointer outlives the sessions.
struct SessionContext {
  const Handler* handler = nullptr;
  const ServerOptions* options = nullptr;
  ConnectionTable* table = nullptr;
  WorkPool* pool = nullptr;
  // Of the io_context the session runs on, for the watchdog.
  std::atomic<int>* inHandler = nullptr;
  std::atomic<uint64_t>* handled = nullptr;
};

// Serves `socket` (whose executor is a strand) until either side ends the connection.
// At the connection cap with no idle connection to give way, the socket is closed at once.
void startSession(boost::asio::ip::tcp::socket socket, const SessionContext& context);

}  // namespace of::web
