// The server and router over real sockets on 127.0.0.1.
#include "web/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "raw_http.h"
#include "support/log_capture.h"
#include "web/router.h"

namespace of::web {
namespace {

using test::get;
using test::RawConnection;
using test::rawRequest;

class ServerTest : public ::testing::Test {
 protected:
  void startServer(unsigned threads = 2, uint64_t maxBodyBytes = uint64_t(10) << 20) {
    ServerOptions options;
    options.address = "127.0.0.1";
    options.threads = threads;
    options.maxBodyBytes = maxBodyBytes;
    options.stuckAfter = std::chrono::milliseconds(5);
    server_ = std::make_unique<Server>(router_.handler(), options);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// The daemon's own table, with plain handlers in place of the sign-in and data routes.
class DaemonRoutes : public ServerTest {
 protected:
  void SetUp() override {
    auto named = [](std::string name) {
      return [name](const Request&, Response& res) { res.body = name; };
    };
    router_.prefix("/static/", named("static"))
        .exact("/login", named("login"))
        .exact("/callback", named("callback"))
        .exact("/data", named("data"))
        .exact("/", handleRoot);
    startServer();
  }
};

TEST_F(DaemonRoutes, RootAnswersHiForEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "BREW"}) {
    auto r = rawRequest(port_, std::string(method) +
                                   " / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << method;
    EXPECT_EQ(r.body, "Hi!") << method;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(r.header("content-length"), "3");
    EXPECT_FALSE(r.has("x-content-type-options"));
  }
}

TEST_F(DaemonRoutes, DateHeaderIsImfFixdate) {
  auto r = rawRequest(port_, get("/"));
  std::string date = r.header("date");
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_EQ(date.substr(25), " GMT");
}

TEST_F(DaemonRoutes, HeadIsGetWithoutBody) {
  RawConnection c(port_);
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + get("/data"));
  auto head = c.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "3");
  EXPECT_EQ(head->header("content-type"), "text/plain; charset=utf-8");
  // Had the HEAD reply carried a body, this would read "Hi!" as the next status line.
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "data");
}

TEST_F(DaemonRoutes, UncleanPathsRedirectWithQueryAndEmptyBody) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//data", "/data"},
      {"/a/../data?x=1&y=%20", "/data?x=1&y=%20"},
      {"/static/./a//b/", "/static/a/b/"},
      {"/static/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
      {"/x%2F..%2Fdata", "/data"},
      {"/a%20b//c", "/a%20b/c"},
      {"/data/.?", "/data?"},
      {"http://host.example//data?q", "http://host.example/data?q"},
  };
  for (const auto& c : cases) {
    auto r = rawRequest(port_, get(c.target));
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
    EXPECT_FALSE(r.has("content-type")) << c.target;
  }
}

TEST_F(DaemonRoutes, UnmatchedPathsGetTheStandard404) {
  for (const char* target : {"/data/", "/static", "/Data", "/login/x", "/nothing", "/?x"}) {
    auto r = rawRequest(port_, get(target));
    if (std::string(target) == "/?x") {
      EXPECT_EQ(r.body, "Hi!");  // the query plays no part in matching
      continue;
    }
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << target;
    EXPECT_EQ(r.header("content-length"), "19") << target;
  }
}

TEST_F(DaemonRoutes, RoutesMatchExactlyOrByPrefixInOrder) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/static/", "static"},   {"/static/x/y", "static"}, {"/login", "login"},
      {"/callback?code=1", "callback"}, {"/data", "data"},
      {"/st%61tic/a", "static"},  // matched on the decoded path
  };
  for (const auto& c : cases) EXPECT_EQ(rawRequest(port_, get(c.target)).body, c.body) << c.target;
}

TEST_F(ServerTest, KeepAlivePipeliningAndChunkedBodies) {
  std::atomic<int> calls{0};
  router_.exact("/echo", [&](const Request& req, Response& res) {
    ++calls;
    res.headers.set("Content-Type", "text/plain");
    res.body = req.method + " " + req.body + " " + req.formValue("v");
  });
  startServer();
  RawConnection c(port_);
  c.send(
      "POST /echo?v=q HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "4\r\nv=ch\r\n5\r\nunked\r\n0\r\n\r\n"
      "GET /echo?v=two HTTP/1.1\r\nHost: t\r\n\r\n"
      "PUT /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  const char* want[] = {"POST v=chunked chunked", "GET  two", "PUT hello "};
  for (const char* w : want) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, w);
    EXPECT_FALSE(r->has("connection"));
  }
  EXPECT_EQ(calls.load(), 3);
  c.send(get("/echo"));  // still open
  EXPECT_TRUE(c.read());
}

TEST_F(ServerTest, ConnectionCloseAndHttp10) {
  router_.exact("/", handleRoot);
  startServer();
  {
    RawConnection c(port_);
    c.send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawConnection c(port_);
    c.send("GET / HTTP/1.0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "Hi!");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawConnection c(port_);
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "keep-alive");
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(c.read());
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndCloseOthersGoOn) {
  router_.exact("/", handleRoot);
  startServer();
  RawConnection bystander(port_);
  bystander.send(get("/"));
  ASSERT_TRUE(bystander.read());

  std::string hugeHeader = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " +
                           std::string(size_t(1) << 21, 'a') + "\r\n\r\n";
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /sp ace HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // no Host
      "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
      hugeHeader,
  };
  for (const auto& request : bad) {
    RawConnection c(port_);
    try {
      c.send(request);
    } catch (const std::exception&) {
      // The server may refuse the rest of an oversized header before it is all sent.
    }
    auto r = c.read();
    ASSERT_TRUE(r) << request.substr(0, 40);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request") << request.substr(0, 40);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(c.closedByPeer());
  }
  bystander.send(get("/"));
  auto r = bystander.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Hi!");
}

TEST_F(ServerTest, OptionsStarAnswersWithoutAHandler) {
  std::atomic<int> calls{0};
  router_.prefix("/", [&](const Request&, Response& res) {
    ++calls;
    res.body = "handler";
  });
  startServer();
  auto r = rawRequest(port_, "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "0");
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, OversizedBodyGets413AndClose) {
  std::atomic<int> calls{0};
  router_.exact("/", [&](const Request&, Response&) { ++calls; });
  startServer(2, /*maxBodyBytes=*/16);
  for (const char* framing : {"Content-Length: 17\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n11\r\n"}) {
    RawConnection c(port_);
    c.send(std::string("POST / HTTP/1.1\r\nHost: t\r\n") + framing + std::string(17, 'x'));
    auto r = c.read();
    ASSERT_TRUE(r) << framing;
    EXPECT_EQ(r->status, 413) << framing;
    EXPECT_TRUE(c.closedByPeer()) << framing;
  }
  EXPECT_EQ(calls.load(), 0);
  auto fits = rawRequest(port_, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n" +
                                    std::string(16, 'x'));
  EXPECT_EQ(fits.status, 200);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  router_.exact("/", [](const Request& req, Response& res) { res.body = req.body; });
  startServer();
  RawConnection c(port_);
  c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.read();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->statusLine, "HTTP/1.1 100 Continue");
  c.send("body");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body");
}

TEST_F(ServerTest, ContentTypeSniffedOnlyWhenUnsetAndBodyNotEmpty) {
  router_.exact("/html", [](const Request&, Response& res) { res.body = "<html><p>x"; })
      .exact("/set", [](const Request&, Response& res) {
        res.headers.set("content-type", "application/json");
        res.body = "<html>";
      })
      .exact("/empty", [](const Request&, Response& res) { res.status = 204; })
      .exact("/nothing", [](const Request&, Response&) {})
      .exact("/304", [](const Request&, Response& res) {
        res.status = 304;
        res.body = "dropped";
      });
  startServer();
  EXPECT_EQ(rawRequest(port_, get("/html")).header("content-type"), "text/html; charset=utf-8");
  auto set = rawRequest(port_, get("/set"));
  EXPECT_EQ(set.header("content-type"), "application/json");
  EXPECT_EQ(set.headers.count("content-type"), 1u);
  auto nothing = rawRequest(port_, get("/nothing"));
  EXPECT_EQ(nothing.status, 200);
  EXPECT_FALSE(nothing.has("content-type"));
  EXPECT_EQ(nothing.header("content-length"), "0");
  for (const char* t : {"/empty", "/304"}) {
    RawConnection c(port_);
    c.send(get(t) + get("/nothing"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has("content-type")) << t;
    EXPECT_FALSE(r->has("content-length")) << t;
    auto next = c.read();  // no stray body bytes before the next reply
    ASSERT_TRUE(next);
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
  }
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndServerGoesOn) {
  router_.exact("/throw", [](const Request&, Response&) { throw std::runtime_error("boom"); })
      .exact("/", handleRoot);
  startServer();
  test::LogCapture log;
  auto r = rawRequest(port_, get("/throw"));
  EXPECT_EQ(r.status, 500);
  auto records = log.withMessage("HTTP handler failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(test::fieldOf(records[0], "error"), "boom");
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
  EXPECT_EQ(rawRequest(port_, get("/")).body, "Hi!");
}

TEST_F(ServerTest, SlowHandlersDoNotStallOtherConnections) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Frees the slow handlers on every way out of the test, so that stop() can join.
  struct Releaser {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Releaser() { (*this)(); }
  } releaser{release};
  std::atomic<int> waiting{0};
  router_.exact("/slow", [&](const Request&, Response& res) {
    ++waiting;
    released.wait();
    res.body = "slow";
  });
  router_.exact("/", handleRoot);
  // One thread on each of two io_contexts: the slow requests take both, and the fast one
  // lands on a context whose only thread is stuck.
  startServer(/*threads=*/2);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send(get("/slow"));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (waiting.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(waiting.load(), 2);
  auto fast = std::async(std::launch::async, [&] { return rawRequest(port_, get("/")).body; });
  bool answered = fast.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  releaser();
  ASSERT_TRUE(answered);
  EXPECT_EQ(fast.get(), "Hi!");
  for (auto& c : slow) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow");
  }
}

TEST(ServerListen, PortInUseNamesTheAddress) {
  ServerOptions options;
  options.address = "127.0.0.1";
  Server first([](const Request&, Response&) {}, options);
  ASSERT_TRUE(first.listen().ok());  // a port of the system's choice
  options.port = std::to_string(first.port());
  Server second([](const Request&, Response&) {}, options);
  auto st = second.listen();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "listen tcp 127.0.0.1:" + options.port + ": bind: address already in use");
}

TEST(ServerListen, BadPorts) {
  for (const char* port : {"65536", "99999999999", "no-such-service-x"}) {
    ServerOptions options;
    options.port = port;
    Server s([](const Request&, Response&) {}, options);
    auto st = s.listen();
    EXPECT_FALSE(st.ok()) << port;
    EXPECT_NE(st.error().message.find(port), std::string::npos) << st.error().message;
  }
}

}  // namespace
}  // namespace of::web
