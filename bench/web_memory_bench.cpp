// web_memory_bench: what hostile or stalled peers make the server hold. Runs the daemon's
// routes with the daemon's limits on loopback and prints the resident memory above idle for
//   100 connections each sending 1 MB of head and never finishing it,
//   20 connections announcing 10 MB bodies to "/" and stopping 100 KB short,
//   200 connections asking for a 12 MB "/data" and never reading it,
// with the time "/" takes to answer meanwhile. Exits 1 when a figure passes its bound
// (64 MiB for heads and bodies, the reply budget for the replies) or "/" stops answering.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model/globals.h"
#include "web/data_endpoint.h"
#include "web/raw_http.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using of::test::RawConnection;

double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Idle again: freed memory handed back, so that each phase starts from what is really held
// (the daemon gives large buffers back as they are freed; small ones are trimmed here).
double settledMiB() {
  ::malloc_trim(0);
  return residentMiB();
}

// Milliseconds for "/" to answer "Hi!", or -1.
double rootMillis(uint16_t port) {
  auto begun = std::chrono::steady_clock::now();
  try {
    auto r = of::test::rawRequest(port, of::test::get("/"));
    if (r.body != "Hi!") return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return of::bench::seconds(std::chrono::steady_clock::now() - begun) * 1000;
}

void sendIgnoringRefusal(RawConnection& c, const std::string& bytes) {
  try {
    c.send(bytes);
  } catch (const std::exception&) {
    // The server closed this one: it asked for more than the budget holds.
  }
}

// Waits until the server has read what the kernel still held for it.
void settle(const of::web::Server& server) {
  uint64_t before = UINT64_MAX;
  for (int i = 0; i < 100 && server.requestBytes() != before; ++i) {
    before = server.requestBytes();
    usleep(50000);
  }
}

}  // namespace

int main() {
  mallopt(M_MMAP_THRESHOLD, 128 << 10);  // as the daemon does
  // About 12 MB of "/data" (each follower is about 150 bytes of JSON).
  of::user.store(of::bench::benchUser(80000));

  of::web::Router routes;
  routes.exact("/callback", [](const of::web::Request&, of::web::Response& res) { res.status = 307; },
               {.bodyBytes = of::web::ServerOptions{}.maxBodyBytes, .blocking = true});
  routes.exact("/data", of::web::handleData);
  routes.exact("/", of::web::handleRoot);
  auto served = of::bench::loopbackServer(routes);
  if (!served) return 1;
  of::web::Server& server = *served;
  const uint16_t port = server.port();
  const of::web::ServerOptions options;  // the defaults it runs with
  const double replyBudget = double(options.limits.replyBytes) / (1024.0 * 1024.0);

  size_t dataBytes = of::test::rawRequest(port, of::test::get("/data")).body.size();
  std::printf("/data document: %.1f MB\n", double(dataBytes) / 1e6);
  bool ok = true;
  auto report = [&](const char* what, double idle, double bound) {
    double above = residentMiB() - idle;
    double root = rootMillis(port);
    bool fine = above < bound && root >= 0;
    ok = ok && fine;
    std::printf("%-34s %6.1f MiB above idle (bound %.0f MiB; %5.1f MiB of requests and %5.1f MiB"
                " of replies held), \"/\" in %.2f ms%s\n",
                what, above, bound, double(server.requestBytes()) / (1024.0 * 1024.0),
                double(server.unsentBytes()) / (1024.0 * 1024.0), root, fine ? "" : "   <-- FAILED");
  };

  {
    std::string head = "GET / HTTP/1.1\r\nHost: t\r\n";
    while (head.size() < 1000000) head += "X-Pad: " + std::string(90, 'h') + "\r\n";
    double idle = settledMiB();
    std::vector<std::unique_ptr<RawConnection>> heads;
    for (int i = 0; i < 100; ++i) {
      heads.push_back(std::make_unique<RawConnection>(port));
      sendIgnoringRefusal(*heads.back(), head);
    }
    settle(server);
    report("100 unfinished 1 MB heads", idle, 64);
  }
  {
    std::string body = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" +
                       std::string(10000000 - 100000, 'b');
    double idle = settledMiB();
    std::vector<std::unique_ptr<RawConnection>> bodies;
    for (int i = 0; i < 20; ++i) {
      bodies.push_back(std::make_unique<RawConnection>(port));
      sendIgnoringRefusal(*bodies.back(), body);
    }
    settle(server);
    report("20 unfinished 10 MB bodies to /", idle, 64);
  }
  {
    double idle = settledMiB();
    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 200; ++i) {
      readers.push_back(std::make_unique<RawConnection>(port, 4096));
      sendIgnoringRefusal(*readers.back(), of::test::get("/data"));
    }
    // Every request answered (or its reader dropped) before the figure is read.
    for (int i = 0; i < 1000 && server.openConnections() > 0; ++i) {
      if (rootMillis(port) < 0) break;
      size_t before = server.unsentBytes();
      usleep(10000);
      if (server.unsentBytes() == before && i > 20) break;
    }
    report("200 unread 12 MB /data replies", idle, replyBudget);
  }
  server.stop();
  return ok ? 0 : 1;
}
