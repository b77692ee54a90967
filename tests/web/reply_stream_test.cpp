// Streaming replies over real sockets: fed from other threads, bounded per connection,
// ended by either side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "raw_http.h"
#include "support/eventually.h"
#include "web/router.h"
#include "web/server.h"

namespace of::web {
namespace {

using test::get;
using test::RawConnection;
using test::eventually;
using test::rawRequest;
using Clock = std::chrono::steady_clock;


// Runs a one-thread server whose /stream route hands each ReplyStream to the test. The route's
// callback stores it in streams_ under m_, and the test picks it up by index, in order of arrival.
// ended_ counts the end callbacks.
class ReplyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.exact("/stream", [this](const Request&, Response& res) {
      res.headers.set("Content-Type", "text/event-stream");
      // Bounds what may wait for one peer; the test with the slow reader relies on this limit
      // being reached.
      res.streamQueueBytes = 64 * 1024;
      res.stream = [this](std::shared_ptr<ReplyStream> s) {
        s->write("hello\n");
        s->onEnd([this] { ++ended_; });
        std::lock_guard lock(m_);
        streams_.push_back(std::move(s));
      };
    });
    router_.exact("/", handleRoot);
    ServerOptions options;
    options.address = "127.0.0.1";
    options.threads = 1;  // every stream shares one io thread
    server_ = std::make_unique<Server>(router_.handler(), options);
    ASSERT_TRUE(server_->listen().ok());
    server_->start();
    port_ = server_->port();
  }
  // The callbacks use m_, streams_ and ended_, which are destroyed before server_ because they are
  // declared after it. The server therefore has to stop here, while they still exist.
  void TearDown() override { server_->stop(); }

  std::shared_ptr<ReplyStream> stream(size_t i) {
    std::lock_guard lock(m_);
    return i < streams_.size() ? streams_[i] : nullptr;
  }
  bool waitForStreams(size_t n) {
    // The lock is taken anew for each check, so the callback can get in between to add its stream.
    return eventually([&] {
      std::lock_guard lock(m_);
      return streams_.size() >= n;
    });
  }

  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::mutex m_;
  std::vector<std::shared_ptr<ReplyStream>> streams_;
  std::atomic<int> ended_{0};
};

TEST_F(ReplyStreamTest, HeadThenWhatAnyThreadWritesUntilTheRouteEndsIt) {
  RawConnection c(port_);
  c.send(get("/stream"));
  std::string head;
  ASSERT_TRUE(c.readUntil("\r\n\r\n", &head));
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  // With no length given, the closing connection marks the end of the body, which is why readToEnd
  // can collect it below.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  ASSERT_TRUE(waitForStreams(1));
  // The thread holds its own shared_ptr. Its 100 lines come to 790 bytes, far below the queue
  // limit, so each write must succeed even if nothing has been sent yet.
  std::thread writer([s = stream(0)] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(s->write("line " + std::to_string(i) + "\n"));
    s->end();
  });
  writer.join();
  std::string expected = "hello\n";
  for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(c.readToEnd(), expected);
  EXPECT_TRUE(eventually([&] { return ended_.load() == 1; }));
  EXPECT_FALSE(stream(0)->write("late"));
  // An open stream does not hold the thread: other requests go on.
  EXPECT_EQ(rawRequest(port_, get("/")).body, "Hi!");
}

TEST_F(ReplyStreamTest, APeerThatStopsReadingIsDroppedWhileAFastOneKeepsUp) {
  RawConnection slow(port_, 4096);
  slow.send(get("/stream"));
  // Waiting before the second connection opens makes the slow stream index 0 and the fast one
  // index 1.
  ASSERT_TRUE(waitForStreams(1));
  RawConnection fast(port_);
  fast.send(get("/stream"));
  ASSERT_TRUE(waitForStreams(2));
  ASSERT_TRUE(fast.readUntil("hello\n"));
  auto slowStream = stream(0), fastStream = stream(1);
  std::string line(1000, 'x');
  line += '\n';
  int written = 0;
  // The kernel's buffers fill first, then the queue, where 65 lines of 1001 bytes (65065) fit into
  // 65536. How much the kernel takes varies, so the loop runs until a write is refused instead of
  // counting lines.
  while (slowStream->write(line)) {
    ASSERT_TRUE(fastStream->write(line));
    // Reading each line before the next write keeps the fast peer's queue short, so only the slow
    // one reaches the limit.
    ASSERT_TRUE(fast.readUntil(line));
    ASSERT_LT(++written, 100000) << "the slow peer was never dropped";
  }
  EXPECT_FALSE(slowStream->open());
  EXPECT_TRUE(slow.endedByPeer());
  EXPECT_TRUE(eventually([&] { return ended_.load() == 1; }));
  // The fast one still receives.
  EXPECT_TRUE(fastStream->write("after\n"));
  EXPECT_TRUE(fast.readUntil("after\n"));
  EXPECT_TRUE(fastStream->open());
}

TEST_F(ReplyStreamTest, APeerThatLeavesEndsTheStream) {
  {
    RawConnection c(port_);
    c.send(get("/stream"));
    // Receiving the greeting proves that the stream was running before the scope closes the
    // socket.
    ASSERT_TRUE(c.readUntil("hello\n"));
  }
  ASSERT_TRUE(eventually([&] { return ended_.load() == 1; }));
  EXPECT_FALSE(stream(0)->open());
  EXPECT_FALSE(stream(0)->write("gone"));
  int late = 0;
  // The callback runs inside the call itself, so a plain int is enough and can be checked on the
  // next line.
  stream(0)->onEnd([&] { ++late; });  // already ended: at once
  EXPECT_EQ(late, 1);
  EXPECT_EQ(server_->openConnections(), 0u);
}

TEST_F(ReplyStreamTest, HeadRequestsGetTheHeadOnlyAndStayOpen) {
  RawConnection c(port_);
  // Both requests go out together; the second is answered only if the HEAD reply leaves the
  // connection open and sends no body.
  c.send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n" + get("/"));
  auto head = c.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->has("connection"));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "Hi!");
  // The route did set res.stream, but for HEAD the server never calls it.
  EXPECT_EQ(stream(0), nullptr);
}

}  // namespace
}  // namespace of::web
