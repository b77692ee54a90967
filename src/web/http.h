// The HTTP request and response as handlers see them, and the standard replies.
// Plain values: a Request is read-only to handlers, a Response belongs to one request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace of::web {

// Header fields in arrival (or insertion) order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of `name` by one with `value`.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;      // as sent, e.g. "GET"
  std::string target;      // the request target as sent, e.g. "/a%20b?x=1"
  std::string path;        // decoded path, e.g. "/a b"
  std::string rawQuery;    // the query without "?", not decoded, e.g. "x=1"
  int versionMajor = 1;
  int versionMinor = 1;
  // The peer's IP address as text, e.g. "127.0.0.1" or "::1" (IPv4 never in IPv6 form).
  std::string remoteAddress;
  Headers headers;
  std::string body;        // the whole body (chunked bodies already joined)

  // The first value of `name` among the form values: for POST, PUT and PATCH with an
  // application/x-www-form-urlencoded body the body's values come first, then those of
  // the URL query. A missing name gives "".
  std::string formValue(std::string_view name) const;
  // formValue of each of `names`, read in one pass over the body and the query.
  std::vector<std::string> formValues(std::vector<std::string_view> names) const;
};

// A read-only file descriptor, closed when the last holder lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A body sent from an open file without reading it whole into memory: for each piece its
// text, then `length` bytes of the file from `offset`; then `trailer`. One piece with empty
// text covers a plain file; several make a multipart/byteranges body.
struct FileBody {
  struct Piece {
    std::string text;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::shared_ptr<OpenFile> file;
  std::vector<Piece> pieces;
  std::string trailer;

  uint64_t size() const;
};

// The body of a reply that stays open after its handler has returned, fed from any thread
// (an event stream). The server keeps a bounded queue per connection and drains it on that
// connection's own executor; no thread waits per stream. Thread-safe.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Queues `bytes` behind those already queued. False once the connection has ended; when
  // the queue would pass its bound the peer is taken as gone: the connection is dropped
  // and false returned.
  virtual bool write(std::string_view bytes) = 0;
  // Sends what is queued, then closes the connection.
  virtual void end() = 0;
  // False once the connection has ended, by either side.
  virtual bool open() const = 0;
  // `fn` runs once, on a server thread, when the connection has ended (at once when it
  // already has). It must not block.
  virtual void onEnd(std::function<void()> fn) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, sent instead of `body`.
  std::shared_ptr<FileBody> fileBody;
  // When set (and the request is not HEAD), the reply has no length: the head goes out
  // with "Connection: close", then `stream` is called once with the connection's stream,
  // which stays open until either side ends it. `body` and `fileBody` are not sent.
  std::function<void(std::shared_ptr<ReplyStream>)> stream;
  // The stream's bound: more bytes than this waiting for a peer drops the connection.
  size_t streamQueueBytes = size_t(1) << 20;

  uint64_t bodySize() const { return fileBody ? fileBody->size() : body.size(); }
};

using Handler = std::function<void(const Request&, Response&)>;

// What the server must know about a request once its head has arrived, before its body.
struct RequestPlan {
  // Body bytes kept for the handler; a longer body answers 413. A route that reads no body
  // leaves 0: its body is then read and dropped as it arrives, never held.
  uint64_t bodyBytes = 0;
  // The handler blocks on the network or the disk: it runs on the server's small pool of
  // its own, never on a connection thread.
  bool blocking = false;
};
// Asked with the request's head (its body still empty); must be safe from every thread.
using Planner = std::function<RequestPlan(const Request& head)>;

// The standard error reply: `status`, "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", body `message` and one newline. Headers already
// set on `res` (other than those two) stay.
void standardError(Response& res, int status, std::string_view message);

// The standard redirect to `location` with `status` (e.g. 307): "Location" with bytes
// outside ASCII percent-escaped; a relative location is made absolute against the request
// path. For GET and HEAD also "Content-Type" "text/html; charset=utf-8" (unless one is set);
// for GET a one-line HTML link as body.
void redirect(const Request& req, Response& res, std::string_view location, int status);

// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view text);

// Percent-escapes a path for use in a URL: letters, digits and - _ . ~ $ & + , / : ; = @
// stay, every other byte becomes %XX.
std::string escapePath(std::string_view path);

// Decodes %XX escapes of a URL path ("+" stays); false on a bad escape.
bool unescapePath(std::string_view in, std::string& out);

}  // namespace of::web
