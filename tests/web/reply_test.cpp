// Reply heads as the server writes them, without sockets.
#include "web/reply.h"

#include <gtest/gtest.h>

namespace of::web {
namespace {

// The date is passed in to replyHead, so the expected heads can be fixed strings.
constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

Request request(std::string method = "GET", int minor = 1) {
  Request req;
  req.method = std::move(method);
  req.versionMinor = minor;
  return req;
}

TEST(ReplyHead, FramingTypeDateAndOrder) {
  // keepAliveIn is what the caller would like; replyHead takes the flag by reference, and
  // keepAliveOut is what it must hold afterwards.
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string body;
    bool keepAliveIn;
    std::string head;
    bool keepAliveOut;
  } cases[] = {
      {"plain", request(), 200, "Hi!", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: " + std::string(kDate) + "\r\n\r\n",
       true},
      {"head keeps the length", request("HEAD"), 200, "Hi!", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: " + std::string(kDate) + "\r\n\r\n",
       true},
      {"no body allowed", request(), 204, "dropped", true,
       "HTTP/1.1 204 No Content\r\nDate: " + std::string(kDate) + "\r\n\r\n", true},
      {"1.0 kept alive", request("GET", 0), 200, "", true,
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\nDate: " +
           std::string(kDate) + "\r\n\r\n",
       true},
      {"closing", request(), 599, "", false,
       "HTTP/1.1 599 status code 599\r\nConnection: close\r\nContent-Length: 0\r\nDate: " +
           std::string(kDate) + "\r\n\r\n",
       false},
  };
  // The rows differ in framing: 204 carries no length or type, an empty body gets length 0 but no
  // type, HTTP/1.0 must state keep-alive because closing is its default, and 599 has no known
  // reason phrase, so one is made up from the number.
  for (auto& c : cases) {
    Response res;
    res.status = c.status;
    res.body = c.body;
    bool keepAlive = c.keepAliveIn;
    EXPECT_EQ(replyHead(c.req, res, keepAlive, kDate), c.head) << c.name;
    EXPECT_EQ(keepAlive, c.keepAliveOut) << c.name;
    // replyHead also empties the body, after counting it: HEAD still announces length 3, yet
    // nothing is left to send.
    if (c.req.method == "HEAD" || c.status == 204) EXPECT_EQ(res.body, "") << c.name;
  }
}

TEST(ReplyHead, HandlerFramingIsReplacedAndValuesCannotSplitTheHead) {
  Response res;
  // The false length 99 becomes 2, the size of "{}", and the transfer coding is dropped. The
  // handler's Close is obeyed and clears keepAlive, and its own date is kept. CR and LF each turn
  // into a space, so the x-note value stays on one line.
  res.headers.add("content-length", "99");
  res.headers.add("transfer-encoding", "chunked");
  res.headers.add("connection", "Close");
  res.headers.add("x-note", "a\r\nInjected: yes");
  res.headers.add("date", "mine");
  res.body = "{}";
  bool keepAlive = true;
  std::string head = replyHead(request(), res, keepAlive, kDate);
  EXPECT_FALSE(keepAlive);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nDate: mine\r\nX-Note: a  Injected: yes\r\n\r\n");
}

TEST(ReplyHead, StreamsHaveNoLengthAndCloseButHeadGetsNone) {
  Response res;
  res.headers.set("Content-Type", "text/event-stream");
  // A stream takes the place of the body, so this text must be discarded.
  res.body = "not sent";
  res.stream = [](std::shared_ptr<ReplyStream>) {};
  bool keepAlive = true;
  EXPECT_EQ(replyHead(request(), res, keepAlive, kDate),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/event-stream\r\nDate: " +
                std::string(kDate) + "\r\n\r\n");
  EXPECT_FALSE(keepAlive);
  EXPECT_TRUE(res.stream);
  EXPECT_EQ(res.body, "");

  Response head;
  // For HEAD there is nothing to stream: the callback is cleared, and with no open-ended body the
  // connection may stay alive.
  head.stream = [](std::shared_ptr<ReplyStream>) {};
  keepAlive = true;
  replyHead(request("HEAD"), head, keepAlive, kDate);
  EXPECT_FALSE(head.stream);
  EXPECT_TRUE(keepAlive);
}

TEST(RefusalReply, PlainTextAndClose) {
  // The body repeats the status line's code and phrase: "413 " is 4 bytes and the phrase 24, hence
  // 28.
  EXPECT_EQ(refusalReply(413),
            "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: 28\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n413 Request Entity Too Large");
}

}  // namespace
}  // namespace of::web
