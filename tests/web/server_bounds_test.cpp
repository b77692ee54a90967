// The server's bounds over real sockets: what one peer (or many) may make it hold, and the
// framing it refuses.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "raw_http.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "web/router.h"
#include "web/server.h"

namespace of::web {
namespace {

using test::get;
using test::RawConnection;
using test::eventually;
using test::rawRequest;
using Clock = std::chrono::steady_clock;

class ServerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.address = "127.0.0.1";
    options_.threads = 2;
    options_.stuckAfter = std::chrono::milliseconds(5);
  }
  void start() {
    options_.planner = router_.planner();
    server_ = std::make_unique<Server>(router_.handler(), options_);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
    port_ = server_->port();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  bool rootAnswers() { return rawRequest(port_, get("/")).body == "Hi!"; }

  ServerOptions options_;
  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerBounds, FieldsTooLongForTheParserGet400AndServingGoesOn) {
  router_.exact("/", handleRoot, {.bodyBytes = 1 << 20});
  start();
  test::LogCapture log;
  std::string pad(65534, 'a');
  const std::string requests[] = {
      get("/", "X-Pad: " + pad + "\r\n"),
      get("/", pad + ": x\r\n"),
      "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: " +
          pad + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    RawConnection c(port_);
    c.send(request);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(rootAnswers());
}

TEST_F(ServerBounds, AmbiguousFramingGets400AndClose) {
  std::atomic<int> calls{0};
  router_.exact("/", [&](const Request&, Response& res) {
    ++calls;
    res.body = "Hi!";
  });
  start();
  const char* bad[] = {
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Host: other\r\n",  // a second Host
  };
  for (const char* extra : bad) {
    RawConnection c(port_);
    // Read as a body-less request, the smuggled request would be answered too.
    c.send(std::string("POST / HTTP/1.1\r\nHost: t\r\n") + extra + "\r\n" + get("/smuggled"));
    auto r = c.read();
    ASSERT_TRUE(r) << extra;
    EXPECT_EQ(r->status, 400) << extra;
    EXPECT_TRUE(c.endedByPeer()) << extra;
  }
  EXPECT_EQ(calls.load(), 0);
  // Exactly "chunked", in any case and with spaces around, is the one coding.
  auto ok = rawRequest(port_, "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
}

TEST_F(ServerBounds, OnlyRoutesThatReadABodyKeepIt) {
  auto size = [](const Request& req, Response& res) { res.body = std::to_string(req.body.size()); };
  router_.exact("/form", size, {.bodyBytes = 100}).exact("/", size);
  start();
  std::string body(5000, 'x');
  auto post = [&](const char* target, const std::string& b) {
    return rawRequest(port_, std::string("POST ") + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                 std::to_string(b.size()) + "\r\n\r\n" + b);
  };
  EXPECT_EQ(post("/", body).body, "0");  // read and dropped
  EXPECT_EQ(post("/form", body.substr(0, 100)).body, "100");
  auto tooLong = post("/form", body.substr(0, 101));
  EXPECT_EQ(tooLong.status, 413);
  // A chunked body past the route's limit too.
  auto chunked = rawRequest(port_,
                            "POST /form HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
                                std::string(101, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413);
}

TEST_F(ServerBounds, BufferedRequestBytesHaveOneCapForAllConnections) {
  options_.limits.requestBytes = 512 * 1024;
  router_.exact("/", handleRoot, {.bodyBytes = 4 << 20});
  start();
  // Unfinished heads of 200 KB each: the third asks past the cap and is closed.
  std::vector<std::unique_ptr<RawConnection>> heads;
  std::string lines = "GET / HTTP/1.1\r\nHost: t\r\n";
  while (lines.size() < 200 * 1024) lines += "X-Line: " + std::string(100, 'h') + "\r\n";
  for (int i = 0; i < 4; ++i) {
    heads.push_back(std::make_unique<RawConnection>(port_));
    try {
      heads.back()->send(lines);
    } catch (const std::exception&) {
      // Closed while sending: the one refused.
    }
  }
  auto endedCount = [&] {
    int n = 0;
    for (auto& c : heads) {
      pollfd p{c->fd(), POLLIN, 0};
      n += ::poll(&p, 1, 0) == 1 ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return endedCount() >= 1; }));
  EXPECT_LE(server_->requestBytes(), options_.limits.requestBytes);
  heads.clear();
  ASSERT_TRUE(eventually([&] { return server_->requestBytes() == 0; }));
  EXPECT_TRUE(rootAnswers());
  // An unfinished body to a route that keeps one counts the same way.
  RawConnection body(port_);
  body.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4000000\r\n\r\n");
  try {
    body.send(std::string(2000000, 'b'));
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(body.endedByPeer());
  EXPECT_LE(server_->requestBytes(), options_.limits.requestBytes);
  EXPECT_TRUE(rootAnswers());
}

TEST_F(ServerBounds, AtTheConnectionCapTheOldestIdleGivesWay) {
  options_.limits.connections = 3;
  router_.exact("/", handleRoot);
  start();
  ASSERT_EQ(server_->connectionCap(), 3u);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    idle.back()->send(get("/"));
    ASSERT_TRUE(idle.back()->read());
  }
  // Idle since the longest: the first one.
  RawConnection fourth(port_);
  fourth.send(get("/"));
  ASSERT_TRUE(fourth.read());
  EXPECT_TRUE(idle[0]->closedByPeer());
  idle[1]->send(get("/"));
  EXPECT_TRUE(idle[1]->read());
  // None idle (each has a head on its way): the newcomer is the one refused.
  for (auto* c : {idle[1].get(), idle[2].get(), &fourth}) c->send("GET / HTTP/1.1\r\n");
  // Each of the three holds its first read's buffer (16 KiB) once its head is on its way.
  ASSERT_TRUE(eventually([&] { return server_->requestBytes() >= 3 * 16 * 1024; }));
  RawConnection fifth(port_);
  EXPECT_TRUE(fifth.endedByPeer());
  idle[2]->send("Host: t\r\n\r\n");
  auto r = idle[2]->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hi!");
}

TEST_F(ServerBounds, TheDescriptorLimitIsRaisedAndPartKeptFromConnections) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max > 512) {
    rlimit lowered = limit;
    lowered.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  router_.exact("/", handleRoot);
  start();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
  // Each connection may hold a file besides itself; the reserve stays for the output files.
  uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_max);
  EXPECT_LE(server_->connectionCap(), (hard - options_.descriptorReserve) / 2);
  EXPECT_LE(server_->connectionCap(), options_.limits.connections);
  EXPECT_TRUE(rootAnswers());
}

TEST_F(ServerBounds, AnUnfinishedHeadTimesOutButIdleConnectionsStay) {
  options_.headTimeout = std::chrono::milliseconds(300);
  router_.exact("/", handleRoot);
  start();
  RawConnection idle(port_);
  idle.send(get("/"));
  ASSERT_TRUE(idle.read());
  RawConnection slow(port_);
  slow.send("GET / HTTP/1.1\r\nHost: t\r\n");
  auto begun = Clock::now();
  EXPECT_TRUE(slow.closedByPeer());
  EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(250));
  // Idle for longer than the slow head took: still served.
  idle.send(get("/"));
  auto r = idle.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hi!");
}

TEST_F(ServerBounds, UnsentRepliesHaveOneBudgetTheFurthestBehindGoesFirst) {
  constexpr size_t kReply = 16 << 20;
  // Less than what one reply leaves waiting: each new reply pushes out the one before.
  options_.limits.replyBytes = 1 << 20;
  std::atomic<int> served{0};
  router_.exact("/big", [&](const Request&, Response& res) {
    res.body.assign(kReply, 'r');
    ++served;
  });
  router_.exact("/", handleRoot);
  start();
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<RawConnection>(port_, 4096));
    readers.back()->send(get("/big"));
    // This reply waits, and the one before, furthest behind now, has been pushed out.
    ASSERT_TRUE(eventually([&] {
      return served.load() == i + 1 && server_->unsentBytes() > 0 &&
             server_->openConnections() == 1;
    }));
    if (i > 0) EXPECT_TRUE(readers[i - 1]->endedByPeer()) << i;
  }
  // Alone in the budget, the last reply arrives whole, however large.
  auto last = readers[2]->read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body.size(), kReply);
  EXPECT_TRUE(rootAnswers());
  EXPECT_EQ(server_->unsentBytes(), 0u);
}

TEST_F(ServerBounds, BlockingHandlersRunOnTheirPoolAndTheWatchdogIsCapped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Releaser {
    std::promise<void>& p;
    ~Releaser() { p.set_value(); }
  } releaser{release};
  // Shared with the handlers, which may outlive this body until the server stops.
  auto blockedCount = std::make_shared<std::atomic<int>>(0);
  auto stuckCount = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& blocked = *blockedCount;
  std::atomic<int>& stuck = *stuckCount;
  router_.exact("/blocking", [blockedCount, released](const Request&, Response& res) {
    ++*blockedCount;
    released.wait();
    res.body = "done";
  }, {.blocking = true});
  router_.exact("/stuck", [stuckCount, released](const Request&, Response& res) {
    ++*stuckCount;
    released.wait();
    res.body = "done";
  });
  router_.exact("/", handleRoot);
  options_.threads = 1;
  options_.maxExtraThreads = 2;
  options_.blockingThreads = 1;
  options_.blockingQueue = 1;
  start();
  std::vector<std::unique_ptr<RawConnection>> waiting;
  auto send = [&](const char* target) {
    waiting.push_back(std::make_unique<RawConnection>(port_));
    waiting.back()->send(get(target));
    return waiting.back().get();
  };
  send("/blocking");
  ASSERT_TRUE(eventually([&] { return blocked.load() == 1; }));
  // The io thread is free: no extra thread was needed.
  EXPECT_TRUE(rootAnswers());
  EXPECT_EQ(server_->ioThreads(), 1u);
  // The pool's thread is taken and its queue holds one: of two more, one is refused.
  RawConnection* second = send("/blocking");
  RawConnection* third = send("/blocking");
  pollfd ready[2] = {{second->fd(), POLLIN, 0}, {third->fd(), POLLIN, 0}};
  ASSERT_EQ(::poll(ready, 2, 5000), 1);
  auto refused = (ready[0].revents ? second : third)->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // Handlers stuck on io threads: the watchdog adds threads, two at most.
  for (int i = 0; i < 6; ++i) send("/stuck");
  ASSERT_TRUE(eventually([&] { return stuck.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // twenty watchdog periods
  EXPECT_EQ(stuck.load(), 3);
  EXPECT_EQ(server_->ioThreads(), 3u);
}

}  // namespace
}  // namespace of::web
