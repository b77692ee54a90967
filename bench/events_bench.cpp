// events_bench: what open "/events" streams cost the rest of the server. Prints "/data"
// requests per second (1,000 followers, keep-alive, 8 clients) with no stream open and with
// 1,000 open streams, and the time from an event entering the feed to its line arriving at
// each of the 1,000 clients (median, p99, worst). Exits 1 when the rate with streams falls
// below 0.9 of the rate without, or the p99 passes 20 ms.
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "model/globals.h"
#include "web/data_endpoint.h"
#include "web/events.h"
#include "web/raw_http.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using of::test::RawConnection;

constexpr int kStreams = 1000;
constexpr int kEvents = 100;
constexpr int kClients = 8;

// Keep-alive "/data" requests from kClients threads for `seconds`; requests per second.
double dataRate(uint16_t port, double seconds) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConnection c(port);
      const std::string request = of::test::get("/data");
      while (Clock::now() < until) {
        c.send(request);
        auto r = c.read();
        if (!r || r->status != 200) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed) std::printf("a /data request failed\n");
  return double(done.load()) / seconds;
}

}  // namespace

int main() {
  of::user.store(of::bench::benchUser(1000));
  of::EventFeed feed;
  of::web::EventStreams streams({.feed = &feed});
  of::web::Router routes;
  routes.exact("/events", streams.eventsHandler());
  routes.exact("/data", of::web::handleData);
  routes.exact("/", of::web::handleRoot);
  auto served = of::bench::loopbackServer(routes);
  if (!served) return 1;
  of::web::Server& server = *served;
  const uint16_t port = server.port();

  dataRate(port, 0.5);  // warm up
  double without = dataRate(port, 3);
  std::printf("/data with no stream open:     %8.0f requests/s\n", without);

  // 1,000 readers on one epoll thread: each line "id: N" is timed against N's publish time.
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.push_back(std::make_unique<RawConnection>(port));
    readers.back()->send(of::test::get("/events"));
  }
  for (int i = 0; i < 1000 && streams.openStreams() < size_t(kStreams); ++i) usleep(10000);
  std::printf("open streams: %zu\n", streams.openStreams());

  std::mutex m;
  std::map<uint64_t, Clock::time_point> published;
  std::vector<double> latencies;
  std::atomic<bool> stop{false};
  std::thread reading([&] {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kStreams; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      ::epoll_ctl(ep, EPOLL_CTL_ADD, readers[i]->fd(), &ev);
    }
    std::vector<std::string> partial(kStreams);
    epoll_event ready[256];
    char buf[65536];
    while (!stop) {
      int n = ::epoll_wait(ep, ready, 256, 50);
      auto now = Clock::now();
      for (int k = 0; k < n; ++k) {
        int i = int(ready[k].data.u32);
        ssize_t got = ::recv(readers[i]->fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) continue;
        std::string& text = partial[i];
        text.append(buf, size_t(got));
        size_t line;
        while ((line = text.find('\n')) != std::string::npos) {
          if (text.compare(0, 4, "id: ") == 0) {
            uint64_t seq = std::stoull(text.substr(4, line - 4));
            std::lock_guard lock(m);
            auto at = published.find(seq);
            if (at != published.end()) {
              latencies.push_back(std::chrono::duration<double, std::milli>(now - at->second).count());
            }
          }
          text.erase(0, line + 1);
        }
      }
    }
    ::close(ep);
  });

  // Events spread over the /data measurement, as a busy channel would send them.
  std::thread publishing([&] {
    for (int i = 0; i < kEvents; ++i) {
      auto draft = of::eventDraftFromJson("channel.follow", "", "eventsub",
                                          R"({"user_id":")" + std::to_string(i) +
                                              R"(","user_name":"Viewer","followed_at":"2024-01-02T03:04:05Z"})");
      {
        std::lock_guard lock(m);
        published[feed.newest() + 1] = Clock::now();
      }
      feed.publish(std::move(draft).value());
      usleep(30000);
    }
  });
  double with = dataRate(port, 3);
  publishing.join();
  usleep(200000);
  stop = true;
  reading.join();

  std::printf("/data with %d open streams: %8.0f requests/s (%.2f of the rate without)\n",
              kStreams, with, with / without);
  std::sort(latencies.begin(), latencies.end());
  auto pick = [&](double q) {
    return latencies.empty() ? -1.0 : latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))];
  };
  std::printf("event to line at %d clients: %zu lines of %d; median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              kStreams, latencies.size(), kStreams * kEvents, pick(0.5), pick(0.99),
              latencies.empty() ? -1.0 : latencies.back());
  server.stop();
  bool ok = with >= 0.9 * without && pick(0.99) >= 0 && pick(0.99) <= 20 &&
            latencies.size() == size_t(kStreams) * kEvents;
  std::printf("%s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
