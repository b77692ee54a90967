// HttpClient: every outgoing HTTP(S) request of the daemon, over libcurl. Reusable easy
// handles are kept in a pool (one per request in flight, each keeping its own connections);
// DNS answers and TLS sessions are shared between them. TLS peer and host are always
// verified. Thread-safe: one instance serves every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace of {

// An absolute point by which a call must have finished, on the monotonic clock.
using Deadline = std::chrono::steady_clock::time_point;

// The reason given for every call that ran past its deadline, by the client and the token
// requests alike.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  HttpHeaders headers;  // sent as given, after libcurl's own
  std::string body;     // sent for POST
  // The whole call (connect, send, answer) must finish by then; none: no limit.
  std::optional<Deadline> deadline;
  // Bytes of the answer body kept; the transfer stops there and the rest is ignored.
  size_t bodyLimit = static_cast<size_t>(-1);
};

struct HttpResponse {
  int status = 0;
  // "400 Bad Request": the code and the server's reason phrase, or the standard phrase
  // when the server sent none.
  std::string statusLine;
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;
  bool bodyTruncated = false;  // the body reached the request's bodyLimit
  // Set when the status and headers arrived but the body could not be read to its end
  // (connection lost, deadline passed): the reason, with `body` holding what arrived.
  std::string readError;

  // The first value of header `name` (letter case ignored), or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Whatever sends one request and reads its whole answer: the libcurl client below in the
// daemon, a scripted stand-in in tests. Results as HttpClient::send describes them.
class HttpSender {
 public:
  virtual ~HttpSender() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;

  Result<HttpResponse> get(std::string url, HttpHeaders headers = {},
                           std::optional<Deadline> deadline = std::nullopt);
  Result<HttpResponse> post(std::string url, HttpHeaders headers, std::string body,
                            std::optional<Deadline> deadline = std::nullopt);
};

class HttpClient : public HttpSender {
 public:
  // `caFile`: the PEM bundle of trusted authorities; empty: the system's bundle. Only tests
  // set it.
  explicit HttpClient(std::string caFile = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. Any status is a result, and so is an
  // answer whose body broke off (see readError); a failure is a transport failure before the
  // answer's head arrived, with a text that names method, URL and reason:
  //   Get "https://api.twitch.tv/helix/users": <reason>
  // A passed deadline gives the reason "context deadline exceeded".
  Result<HttpResponse> send(const HttpRequest& request) override;

  // Connections opened by this client so far (reused connections are not counted).
  long connectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client that every Helix page and every token request uses.
HttpClient& defaultHttpClient();

// Checks that `url` can be sent at all (scheme http or https, a host, no control character
// or space, well-formed "%" escapes). The failure reads: parse "URL": <reason>.
Status checkRequestURL(std::string_view url);

// "Get", "Post": the method as error texts name it.
std::string methodWord(std::string_view method);

}  // namespace of
