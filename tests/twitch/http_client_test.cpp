/*
 * Checks HttpClient and checkRequestURL against a MockTwitch server on the local machine. Each
 * client test sets a reply on the mock, sends requests, and compares the returned status, body or
 * error text with what the mock logged, which shows whether a failure came before or after
 * sending. The tests cover connection reuse, status lines, deadlines, body limits, broken
 * transfers, threads and TLS. Routes are set before the request that needs them, and the mock has
 * to be alive while the client uses its address.
 */
#include "twitch/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/mock_twitch.h"
#include "support/temp_dir.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::MockReply;
using test::MockTwitch;

MockReply reply(int status, std::string body, std::string reason = "") {
  MockReply r;
  r.status = status;
  r.body = std::move(body);
  r.reason = std::move(reason);
  return r;
}

TEST(HttpClient, SequentialRequestsShareOneConnection) {
  MockTwitch mock;
  mock.setRoute("/a", reply(200, R"({"ok":1})"));
  HttpClient client;
  for (int i = 0; i < 4; ++i) {
    // A different query in each round lets the log show that the fourth request really was the
    // last one.
    auto r = client.get(mock.baseUrl() + "/a?n=" + std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->statusLine, "200 OK");
    EXPECT_EQ(r->body, R"({"ok":1})");
    // Header lookup ignores letter case.
    EXPECT_EQ(r->header("content-TYPE"), "application/json");
  }
  EXPECT_EQ(mock.connectionCount(), 1u);
  // Server and client both count one connection, so it was reused and not closed and reopened.
  EXPECT_EQ(client.connectionsOpened(), 1);
  auto log = mock.requestsTo("/a");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3].target, "/a?n=3");
  EXPECT_EQ(log[3].connection, 1u);
}

TEST(HttpClient, StatusLineTakesTheServersPhraseOrTheStandardOne) {
  MockTwitch mock;
  struct Case {
    MockReply answer;
    int status;
    std::string line;
  } cases[] = {
      {reply(400, "x"), 400, "400 Bad Request"},
      {reply(400, "x", "Nope Not Today"), 400, "400 Nope Not Today"},
      {[] {
         MockReply r;
         // There is no phrase after the code, so the standard one for 503 has to be filled in.
         r.raw = "HTTP/1.1 503\r\nContent-Length: 2\r\n\r\nno";
         return r;
       }(),
       503, "503 Service Unavailable"},
      {[] {
         MockReply r;
         // No standard phrase exists for 599, so the line is the bare number, without the space
         // the server sent.
         r.raw = "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n";
         return r;
       }(),
       599, "599"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    mock.setRoute("/s", c.answer);
    auto r = client.get(mock.baseUrl() + "/s");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->statusLine, c.line);
  }
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  MockTwitch mock;
  mock.setRoute("/p", reply(201, "made"));
  HttpClient client;
  auto r = client.post(mock.baseUrl() + "/p",
                       {{"Content-Type", "application/x-www-form-urlencoded"},
                        {"Client-ID", "abc"},
                        {"X-Empty", ""}},
                       "a=1&b=2");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->statusLine, "201 Created");
  auto log = mock.requestsTo("/p");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "a=1&b=2");
  EXPECT_EQ(log[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(log[0].header("Client-ID"), "abc");
  // libcurl drops a header handed over as a name and colon with no value, so an empty one needs
  // special treatment to be sent.
  EXPECT_TRUE(log[0].hasHeader("X-Empty"));
  // libcurl can add "Expect: 100-continue" to a POST by itself; the server must not see it.
  EXPECT_FALSE(log[0].hasHeader("Expect"));
}

TEST(HttpClient, DeadlineCoversTheWholeCall) {
  MockTwitch mock;
  MockReply slow = reply(200, "late");
  slow.delay = 2s;
  mock.setRoute("/slow", slow);
  HttpClient client;
  std::string url = mock.baseUrl() + "/slow";

  auto start = std::chrono::steady_clock::now();
  // The deadline is a point in time, not a duration, so the whole call shares the same 100 ms.
  auto r = client.get(url, {}, start + 100ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Get \"" + url + "\": context deadline exceeded");
  // The reply is held back for 2 s, so ending well before that shows that the call did not wait
  // for it. The lower bound of 90 ms leaves a little room for the timer.
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 90ms);

  // A deadline already passed sends nothing.
  size_t before = mock.requests().size();
  // Using post here also checks that the error text starts with the method that was used.
  auto late = client.post(url, {}, "", std::chrono::steady_clock::now() - 1ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "Post \"" + url + "\": context deadline exceeded");
  EXPECT_EQ(mock.requests().size(), before);
}

TEST(HttpClient, BodyLimitKeepsTheFirstBytes) {
  MockTwitch mock;
  std::string big(300000, 'x');
  // A marked first byte tells the start of the body from its end, which is otherwise the same
  // letter throughout.
  big[0] = 'a';
  mock.setRoute("/big", reply(200, big));
  HttpClient client;
  HttpRequest req;
  req.url = mock.baseUrl() + "/big";
  req.bodyLimit = 1000;
  auto r = client.send(req);
  // Reaching the limit is not an error: the call succeeds and bodyTruncated reports the cut.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, big.substr(0, 1000));
  EXPECT_TRUE(r->bodyTruncated);

  req.bodyLimit = big.size();  // exactly the body: nothing is cut
  auto whole = client.send(req);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_FALSE(whole->bodyTruncated);
}

TEST(HttpClient, TransportFailuresNameMethodAndUrl) {
  MockTwitch mock;
  MockReply drop;
  drop.dropConnection = true;
  mock.setRoute("/drop", drop);
  HttpClient client;
  std::string url = mock.baseUrl() + "/drop";
  auto r = client.get(url);
  ASSERT_FALSE(r.ok());
  // The server closed the connection without sending a reply, which is reported as EOF.
  EXPECT_EQ(r.error().message, "Get \"" + url + "\": EOF");

  uint16_t closedPort;
  {
    // This mock exists just to obtain a port. Once the block ends nothing listens there, so the
    // connection is refused.
    MockTwitch gone;
    closedPort = gone.port();
  }
  std::string refusedUrl = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  auto refused = client.post(refusedUrl, {}, "a=1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Post \"" + refusedUrl + "\": dial tcp 127.0.0.1:" +
                                         std::to_string(closedPort) +
                                         ": connect: connection refused");

  // The head arrived, the body broke off: an answer with the reason and what came.
  MockReply cut;
  // The head promises 100 bytes and five arrive.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
  mock.setRoute("/cut", cut);
  auto partial = client.get(mock.baseUrl() + "/cut");
  // The result is ok although the body is incomplete, so callers have to look at readError before
  // they use the body.
  ASSERT_TRUE(partial.ok()) << partial.error().message;
  EXPECT_EQ(partial->status, 200);
  EXPECT_EQ(partial->body, "short");
  EXPECT_EQ(partial->readError, "unexpected EOF");

  // A header that would split into two is refused before anything is sent.
  size_t sent = mock.requests().size();
  auto injected = client.get(url, {{"Client-ID", "abc\r\nX-Evil: 1"}});
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().message,
            "Get \"" + url + "\": net/http: invalid header field value for \"Client-ID\"");
  // An unchanged count shows that the refusal came before sending.
  EXPECT_EQ(mock.requests().size(), sent);

  auto bad = client.post("ftp://127.0.0.1/x", {}, "");
  ASSERT_FALSE(bad.ok());
  // Just the start is compared, as the rest of the text is not fixed by this test.
  EXPECT_EQ(bad.error().message.rfind("Post \"ftp://127.0.0.1/x\": ", 0), 0u)
      << bad.error().message;
}

TEST(HttpClient, RequestURLCheck) {
  // A broken escape such as "%zz" is refused in the path but accepted in the query, whereas a
  // space or line break is refused in the query too. The scheme has to be http or https, so a bare
  // path fails.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://api.twitch.tv/helix/users", true},
      {"http://127.0.0.1:8080/helix/channels?broadcaster_id=123&after=eyJi", true},
      {"https://api.twitch.tv/helix/streams?user_id=%zz", true},  // a query is passed on
      {"https://api.twitch.tv/he%zzlix", false},
      {"https://api.twitch.tv/helix/users?id=1\n2", false},
      {"https://api.twitch.tv/helix/users?id=1 2", false},
      {"ftp://api.twitch.tv/", false},
      {"/helix/users", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = checkRequestURL(c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message.rfind("parse \"", 0), 0u) << r.error().message;
    }
  }
}

TEST(HttpClient, ConcurrentRequestsEachGetTheirAnswer) {
  MockTwitch mock;
  mock.setHandler("/echo", [](const test::LoggedRequest& req) {
    return reply(200, req.query("n"));
  });
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each number is unique: thread 2 in round 7 asks for 207. An answer handed to the wrong
        // caller would therefore not match.
        std::string n = std::to_string(t * 100 + i);
        auto r = client.get(mock.baseUrl() + "/echo?n=" + n);
        // Threads just count matches in an atomic, and the check runs after they have been joined.
        if (r.ok() && r->body == n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  // One handle per request in flight, each keeping its connection.
  EXPECT_LE(mock.connectionCount(), 4u);
}

TEST(HttpClient, TlsWithTheGivenAuthorityAndRefusedOtherwise) {
  test::TempDir dir;
  auto cert = test::makeTestCertificate(dir.path().string(), "server");
  auto other = test::makeTestCertificate(dir.path().string(), "other");
  ASSERT_TRUE(cert && other) << "openssl failed";
  MockTwitch::Options options;
  options.tls = cert;
  MockTwitch mock(options);
  mock.setRoute("/helix/users", reply(200, R"({"data":[]})"));
  std::string url = mock.baseUrl() + "/helix/users";
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);

  // The server's own certificate file is given as the authority, so the check succeeds.
  HttpClient trusting(cert->certFile);
  for (int i = 0; i < 2; ++i) {
    auto r = trusting.get(url);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->body, R"({"data":[]})");
  }
  EXPECT_EQ(mock.requestsTo("/helix/users").size(), 2u);

  HttpClient wrongAuthority(other->certFile);
  // With no file given, the system's authorities are used, and they do not know the certificate
  // made for this test.
  HttpClient systemAuthorities;
  for (HttpClient* c : {&wrongAuthority, &systemAuthorities}) {
    auto r = c->get(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("Get \"" + url + "\": ", 0), 0u) << r.error().message;
  }
  EXPECT_EQ(mock.requestsTo("/helix/users").size(), 2u);  // nothing reached the server
}

}  // namespace
}  // namespace of
