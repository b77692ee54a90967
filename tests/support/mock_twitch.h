// MockTwitch: an in-process stand-in for Twitch's identity service and Helix API, for tests,
// benchmarks and the demo. Plain HTTP (or TLS) on 127.0.0.1 at an ephemeral port, served by
// its own threads. Every method is thread-safe and may be called while requests are served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace of::test {

using MockHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct MockReply {
  int status = 200;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::string body;
  MockHeaders headers;  // further headers
  std::string reason;   // status line reason phrase; empty: the standard one
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool dropConnection = false;         // close the connection instead of answering
  // When set: the head is sent at once, then the body one byte per this interval.
  std::chrono::milliseconds trickle{0};
  // When not empty: these bytes are written as the whole answer (status line included) and
  // the connection is closed; every other field but delay is ignored.
  std::string raw;
};

// A JSON answer with the given status.
MockReply jsonReply(std::string body, int status = 200);

// One request as the mock received it.
struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  MockHeaders headers;
  std::string body;
  size_t connection = 0;  // 1-based number of the connection it came on

  std::string path() const;  // target up to "?"
  // The first value of a query parameter (decoded), or "" when absent.
  std::string query(std::string_view name) const;
  // The first value of a header (letter case ignored), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Helix's rate limit: a bucket of `size` points, one per "/helix/" request, full again
// `refill` after the first point taken from a full bucket. Every Helix answer carries
// Ratelimit-Limit, -Remaining and -Reset (Unix seconds, rounded up); an empty bucket
// answers 429 with them. `clock` is the wall clock the bucket lives on.
struct RateLimitPolicy {
  int64_t size = 800;
  std::chrono::nanoseconds refill = std::chrono::seconds(60);
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

// How "/oauth2/token" answers (unless a route is scripted for it).
struct TokenPolicy {
  bool acceptBasic = true;  // credentials in an "Authorization: Basic" header
  bool acceptBody = true;   // client_id (and client_secret) in the form body
  bool refuse = false;      // every request gets 400 {"status":400,"message":"Invalid refresh token"}
  std::chrono::milliseconds delay{0};
  bool formAnswer = false;  // answer application/x-www-form-urlencoded instead of JSON
  // Access token sent; empty: "mock-access-<n>", n counting the tokens handed out.
  std::string accessToken;
  std::optional<std::string> refreshToken = "mock-refresh";  // nullopt: left out
  std::string tokenType = "bearer";
  // The expires_in member as raw JSON text ("3600", "\"3600\"", "null", "1.5"), or the
  // form value; nullopt: left out.
  std::optional<std::string> expiresIn = "3600";
};

// A certificate for 127.0.0.1 made with the openssl tool.
struct TestCertificate {
  std::string certFile;  // PEM; also the CA file a client must trust
  std::string keyFile;
};
// Writes a fresh self-signed certificate and key into `dir`, named after `name`.
// Returns nullopt when openssl failed.
std::optional<TestCertificate> makeTestCertificate(const std::string& dir,
                                                   const std::string& name = "mock");

class MockTwitch {
 public:
  struct Options {
    std::optional<TestCertificate> tls;  // serve HTTPS with this certificate
    uint16_t port = 0;                   // 0: ephemeral
    int threads = 2;
  };
  MockTwitch();
  explicit MockTwitch(Options options);
  ~MockTwitch();
  MockTwitch(const MockTwitch&) = delete;
  MockTwitch& operator=(const MockTwitch&) = delete;

  // "http://127.0.0.1:<port>" (or https); the daemon's twitch_api_url and twitch_id_url.
  std::string baseUrl() const;
  uint16_t port() const;

  // Routes match the request's path (without query). A scripted route wins over the
  // built-in token and authorize endpoints. Unknown paths get 404 with Helix's error document.
  void setRoute(const std::string& path, MockReply reply);
  // Answers in turn; the last one repeats.
  void setRouteSequence(const std::string& path, std::vector<MockReply> replies);
  void setHandler(const std::string& path, std::function<MockReply(const LoggedRequest&)> handler);
  void clearRoute(const std::string& path);

  // Serves `records` (each a JSON value text) in pages of `pageSize` (or of the request's
  // "first", 1..100) by the "after" cursor:
  // {<extraMembers>"data":[...],"pagination":{"cursor":"..."}} with an empty pagination
  // object on the last page. `extraMembers` is raw JSON such as "\"total\":42,".
  void setPaged(const std::string& path, std::vector<std::string> records, size_t pageSize,
                std::string extraMembers = "");

  // The token endpoint "/oauth2/token".
  void setTokenPolicy(TokenPolicy policy);
  TokenPolicy tokenPolicy() const;
  // The authorize endpoint "/oauth2/authorize" redirects (302) to redirect_uri with
  // code=<this> and the request's state.
  void setAuthorizeCode(std::string code);

  // Requests number `nth` to `nth + count - 1` (1-based, counted from now on) to `path` get
  // their connection closed unanswered. libcurl sends a request once more on a new connection
  // when a reused one closes before answering, so a sure send failure needs count 2.
  void dropRequest(const std::string& path, size_t nth, size_t count = 1);
  // The same requests get `reply` instead of their usual answer.
  void replaceRequest(const std::string& path, size_t nth, MockReply reply, size_t count = 1);

  // Every answer from now on waits this much longer (a round trip to a far server).
  void setLatency(std::chrono::milliseconds extra);

  // Turns the rate limit on (it is off until then); the bucket starts full.
  void setRateLimit(RateLimitPolicy policy);
  size_t rateLimited() const;  // 429 answers given by the bucket so far

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requestsTo(std::string_view path) const;
  void clearLog();
  size_t connectionCount() const;  // connections accepted so far

  struct Impl;  // the server's state, private to mock_twitch.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace of::test
