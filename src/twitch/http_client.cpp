/*
 * Sends HTTP requests through libcurl and turns each transfer into either a response or an error
 * text. A send checks the deadline, URL and headers before it takes a pooled handle, runs the
 * transfer with callbacks that fill a local record, then returns the handle and judges the result.
 * Any status code counts as a response; an error means that no complete final head arrived.
 * Concurrent sends each own a handle, while the DNS and TLS session caches are shared between
 * handles under locks.
 */
#include "twitch/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "core/http_status.h"
#include "log/log.h"
#include "text/ascii.h"

namespace of {

namespace {

// Returns a view into the input, so the result lives no longer than the text behind it. Line ends
// are removed at the back only, which turns the "\r\n" that closes a header block into an empty
// view; onHeader relies on that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Must run before the first libcurl handle is made. The once flag lets several threads construct
// clients at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  HttpResponse response;
  // Phrase of the latest status line; empty when the server sent none.
  std::string reason;
  // The most body bytes to keep, counted after decompression.
  size_t limit = 0;
  bool headDone = false;  // the blank line after the headers has arrived
};

// Called by libcurl once for each complete header line, status lines and the closing blank line
// included. Returning less than the size given would abort the transfer, so lines that are not
// understood are accepted and dropped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 1xx answer): start over.
    t->response.headers.clear();
    t->reason.clear();
    t->headDone = false;
    std::string_view rest = trim(line);
    // Cuts at the first two spaces: "HTTP/1.1 404 Not Found" leaves "404 Not Found", then "Not
    // Found". "HTTP/2 200" has no second space, so the reason stays empty and send looks up a
    // phrase.
    size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    sp = rest.find(' ');
    t->reason = sp == std::string_view::npos ? std::string{} : std::string(trim(rest.substr(sp + 1)));
    return size * count;
  }
  if (trim(line).empty()) {
    t->headDone = true;
    return size * count;
  }
  size_t colon = line.find(':');
  // Repeated names are kept as separate entries in order of arrival. A line without a colon, or
  // with nothing before it, is skipped.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string& body = t->response.body;
  // Cannot wrap around, because the body never grows past the limit. With a limit of 10 and 8
  // bytes held, a piece of 5 adds 2 and ends the transfer; a piece of exactly 2 fits and the
  // transfer goes on.
  size_t room = t->limit - body.size();
  if (n <= room) {
    body.append(data, n);
    return n;
  }
  // Keep what fits and stop the transfer; the rest of the body is never read.
  body.append(data, room);
  t->response.bodyTruncated = true;
  // A count other than the one offered makes libcurl stop with CURLE_WRITE_ERROR. The flag set
  // above lets send tell this deliberate stop from a real failure.
  return 0;
}

std::string errorText(std::string_view method, std::string_view url, std::string_view reason) {
  return methodWord(method) + " " + log::quote(url) + ": " + std::string(reason);
}


// "host:port" of a URL as a dialer names it ("[::1]:443" for IPv6), or "" when unparsable.
std::string urlHostPort(const std::string& url, bool withPort) {
  std::string out;
  CURLU* u = curl_url();
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    out = host;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL has none, so an https URL without
    // a port ends in ":443".
    if (withPort && curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
      out += ":" + std::string(port);
    }
  }
  // Both strings belong to libcurl and need curl_free, which accepts the null left by a failed
  // lookup.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// The reason of a failed transfer: the common failures in the short wording that logs and
// tests look for ("EOF", "connect: connection refused"); others in libcurl's own words.
std::string failureReason(CURL* h, CURLcode rc, const HttpRequest& request, const char* errbuf) {
  // Without a deadline, a timeout comes from the connect or low-speed limit and falls through to
  // libcurl's own words.
  if (rc == CURLE_OPERATION_TIMEDOUT && request.deadline) return std::string(kDeadlineExceeded);
  if (rc == CURLE_GOT_NOTHING) return "EOF";
  if (rc == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    return "dial tcp: lookup " + urlHostPort(request.url, false) + ": no such host";
  }
  long err = 0;
  // Reads the state of the last transfer, so this has to run before the handle goes back to the
  // pool.
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &err);
  if (rc == CURLE_COULDNT_CONNECT && err == ECONNREFUSED) {
    return "dial tcp " + urlHostPort(request.url, true) + ": connect: connection refused";
  }
  return errbuf[0] ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(rc));
}

}  // namespace

// Returns the first match in arrival order, ignoring case. An absent header and an empty one both
// give "", and hasHeader tells them apart.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool HttpResponse::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

struct HttpClient::Impl {
  std::string caFile;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so a DNS lookup does not wait for a TLS session update.
  // libcurl locks and unlocks through separate callbacks, which rules out a scoped guard.
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex poolMutex;
  // Handles not in use, each with its own open connections. The list grows to the highest number
  // of sends that ran at once and shrinks only by checkout.
  std::vector<CURL*> idle;
  std::atomic<long> connects{0};

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].unlock();
  }

  // A handle for one request; the most recently returned first, so that sequential requests
  // find the connection the previous one left open.
  CURL* checkout() {
    {
      std::lock_guard lock(poolMutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Reached with the pool mutex released, so creating a handle does not hold up other threads.
    // May return null.
    return curl_easy_init();
  }
  void giveBack(CURL* h) {
    std::lock_guard lock(poolMutex);
    idle.push_back(h);
  }
};

HttpClient::HttpClient(std::string caFile) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->caFile = std::move(caFile);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The share keeps this raw pointer for its lock callbacks, so Impl must stay at one address; the
  // unique_ptr sees to that.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
  // Handles go first, since libcurl refuses to free a share that a handle still uses. Only idle
  // handles are freed, so no send may be running when the client is destroyed.
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  curl_share_cleanup(impl_->share);
}

long HttpClient::connectionsOpened() const { return impl_->connects.load(); }

Result<HttpResponse> HttpSender::get(std::string url, HttpHeaders headers,
                                     std::optional<Deadline> deadline) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.deadline = deadline;
  return send(r);
}

Result<HttpResponse> HttpSender::post(std::string url, HttpHeaders headers, std::string body,
                                      std::optional<Deadline> deadline) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.deadline = deadline;
  return send(r);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  long timeoutMs = 0;
  if (request.deadline) {
    // Rounds up so that 0.4 ms left becomes 1 ms. Rounding down would give 0, which libcurl takes
    // as no timeout at all. A deadline already past fails here without touching the network.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline -
                                                              std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error{errorText(request.method, request.url, kDeadlineExceeded)};
    timeoutMs = static_cast<long>(left.count());
  }
  // The checks come before checkout, so their early returns have no handle or header list to
  // release.
  if (auto ok = checkRequestURL(request.url); !ok) {
    return Error{errorText(request.method, request.url, ok.error().message)};
  }
  // A line break in a header (from a setting or a token answer) would start a header of its
  // own: such a request is not sent.
  for (const auto& [name, value] : request.headers) {
    auto bad = [](std::string_view s) {
      // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
      return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
    };
    if (name.empty() || bad(name) || name.find_first_of(": ") != std::string::npos) {
      return Error{errorText(request.method, request.url,
                             "net/http: invalid header field name " + log::quote(name))};
    }
    if (bad(value)) {
      return Error{errorText(request.method, request.url,
                             "net/http: invalid header field value for " + log::quote(name))};
    }
  }

  CURL* h = impl_->checkout();
  if (!h) return Error{errorText(request.method, request.url, "cannot create a transfer")};
  curl_easy_reset(h);  // keeps the handle's connections, drops every option

  Transfer t;
  t.limit = request.bodyLimit;
  // Starts zeroed because failureReason takes an empty first byte to mean that libcurl left no
  // message.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Removes the "Expect: 100-continue" that libcurl may add to larger bodies, which would make it
  // pause for an interim answer before sending them.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back to the caller as an ordinary 3xx response.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->caFile.c_str());
  // Loopback is never sent through a proxy from the environment.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // libcurl unpacks the body before onBody sees it.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // No overall limit, but a peer that sends nothing at all for five minutes is given up, so
  // that one stalled answer cannot hold the update loop for good.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces just the method word. The POST options below still apply, so a DELETE or PATCH
    // carries its body and length too.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl does not copy this buffer; the request outlives the transfer, so the pointer stays
    // valid. The size set above allows NUL bytes in the body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  long code = 0, connects = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  // Adds 0 when the transfer reused an open connection.
  impl_->connects += connects;
  bool failed = rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.response.bodyTruncated);
  std::string reason = failed ? failureReason(h, rc, request, errbuf) : std::string{};
  // The handle outlives this call in the pool, so its pointers to the header list and the local
  // error buffer are cleared before those go away. After giveBack another thread may take the
  // handle at once.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  impl_->giveBack(h);

  if (failed) {
    // A 1xx interim answer is not the answer's head.
    if (!t.headDone || code < 200) return Error{errorText(request.method, request.url, reason)};
    t.response.readError = reason;
  }
  t.response.status = static_cast<int>(code);
  // Gives "404 Not Found" even when the server sent no phrase, or the bare number when the lookup
  // has none either.
  std::string phrase = t.reason.empty() ? std::string(httpStatusText(t.response.status)) : t.reason;
  t.response.statusLine = std::to_string(code) + (phrase.empty() ? "" : " " + phrase);
  return std::move(t.response);
}

HttpClient& defaultHttpClient() {
  // Never destroyed: threads still sending while the process exits must not find it gone.
  static HttpClient* client = new HttpClient();
  return *client;
}

Status checkRequestURL(std::string_view url) {
  auto fail = [&](std::string_view reason) {
    return Error{"parse " + log::quote(url) + ": " + std::string(reason)};
  };
  // Escapes are checked before the query only: a query is passed on as it is.
  size_t queryAt = url.find_first_of("?#");
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
    if (c == ' ') return fail("invalid character \" \" in URL");
    if (c == '%' && i < queryAt) {
      auto hex = [&](size_t j) { return j < url.size() && std::isxdigit(static_cast<unsigned char>(url[j])); };
      if (!hex(i + 1) || !hex(i + 2)) {
        return fail("invalid URL escape " + log::quote(url.substr(i, 3)));
      }
    }
  }
  CURLU* u = curl_url();
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  // The message comes from the code alone, so the URL handle can already be freed.
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  // Turns away schemes that libcurl parses but this client does not send, such as ftp.
  if (scheme != "http" && scheme != "https") return fail("unsupported protocol scheme");
  return {};
}

// Turns "GET" into "Get" for the start of error texts; an empty method stays empty.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

}  // namespace of
