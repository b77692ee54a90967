/*
 * Builds the text that precedes a reply's body, and whole replies for refused requests. replyHead
 * first settles which body may be sent, then measures it, merges the handler's headers with the
 * server's own, sorts them and writes them out. The order matters, because length and content type
 * are taken from the body that is left at that point.
 */
#include "web/reply.h"

#include <algorithm>
#include <vector>

#include "core/http_status.h"
#include "web/sniff.h"

namespace of::web {

namespace {

// "content-type" -> "Content-Type", the form replies are written in.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  // `upper` holds at the start and after each "-", so "x-FOO-bar" becomes "X-Foo-Bar".
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string statusLine(int minor, int status) {
  std::string line = minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  std::string_view reason = httpStatusText(status);
  if (reason.empty()) {
    line += "status code " + std::to_string(status);
  } else {
    line += reason;
  }
  line += "\r\n";
  return line;
}

}  // namespace

std::string replyHead(const Request& req, Response& res, bool& keepAlive, std::string_view date) {
  bool isHead = req.method == "HEAD";
  bool allowed = bodyAllowed(res.status);
  if (!allowed || isHead) res.stream = nullptr;
  bool streaming = bool(res.stream);
  // Cleared before the size is taken, so these replies measure as empty.
  if (!allowed || streaming) {
    res.body.clear();
    res.fileBody.reset();
  }
  // canonicalName serves here as a case-insensitive compare of the value. The handler can only
  // turn keep-alive off, not on.
  if (canonicalName(res.headers.get("Connection")) == "Close") keepAlive = false;
  // A stream has no length: its end is the end of the connection.
  if (streaming) keepAlive = false;
  // A HEAD reply still has its body here, so its length and type come out as they would with the
  // body sent.
  uint64_t size = res.bodySize();

  std::vector<Headers::Field> fields;
  fields.reserve(res.headers.fields().size() + 4);
  bool haveDate = false;
  for (const auto& [name, value] : res.headers.fields()) {
    std::string canonical = canonicalName(name);
    // Framing is the server's business.
    if (canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
        canonical == "Connection") {
      continue;
    }
    if (canonical == "Date") haveDate = true;
    fields.emplace_back(std::move(canonical), value);
  }
  // An empty body gets no type, and a file is not read to find one.
  if (allowed && size > 0 && !res.headers.has("Content-Type")) {
    fields.emplace_back("Content-Type", res.fileBody ? "application/octet-stream"
                                                     : sniffContentType(res.body));
  }
  if (!haveDate) fields.emplace_back("Date", std::string(date));
  // For HEAD, size 0 may only mean that the handler wrote no body, so no length is claimed; an
  // empty GET reply does say 0.
  if (allowed && !streaming && !(isHead && size == 0)) {
    fields.emplace_back("Content-Length", std::to_string(size));
  }
  if (!keepAlive) {
    fields.emplace_back("Connection", "close");
  } else if (req.versionMinor == 0) {
    fields.emplace_back("Connection", "keep-alive");
  }
  // Stable, so repeated fields such as Set-Cookie keep the order in which they were added.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string head = statusLine(req.versionMinor, res.status);
  for (const auto& [name, value] : fields) {
    head += name;
    head += ": ";
    // A line break inside a value would split the reply.
    for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n";
  }
  head += "\r\n";

  if (isHead) {
    res.body.clear();
    res.fileBody.reset();
  }
  return head;
}

// With no readable request to follow, the version is fixed at 1.1. The length counts `text`
// exactly, which ends without a newline.
std::string refusalReply(int status) {
  std::string text = std::to_string(status) + " " + std::string(httpStatusText(status));
  return statusLine(1, status) + "Connection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         text;
}

}  // namespace of::web
