/*
 * Holds the header list, form lookup, error and redirect replies, and the escaping of text and
 * paths used for HTTP messages. Headers keep their order and may repeat, and names are compared
 * without regard to case. The reply helpers change an existing Response in place, so headers set
 * earlier stay unless a helper sets the same name.
 */
#include "web/http.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "core/form.h"
#include "core/http_status.h"
#include "core/media_type.h"
#include "core/path_clean.h"
#include "text/ascii.h"

namespace of::web {

namespace {

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". ASCII passes unchanged, including
// "%", which keeps existing escapes from being escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

// Gives the first match only. A missing header and an empty one look the same here; has() tells
// them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// Removes every field of that name, so one remains, now at the end of the list.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// The result has one entry per name, in the same order. A name not found gives an empty text, so
// callers cannot tell it from an empty value.
std::vector<std::string> Request::formValues(std::vector<std::string_view> names) const {
  std::vector<std::optional<std::string>> found(names.size());
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      mediaType(headers.get("Content-Type")) == "application/x-www-form-urlencoded") {
    findFormValues(body, names, found);
  }
  findFormValues(rawQuery, names, found);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& f : found) out.push_back(f ? std::move(*f) : std::string());
  return out;
}

std::string Request::formValue(std::string_view name) const {
  return std::move(formValues({name})[0]);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Counts part texts, file ranges and trailer, but not the reply head: a text of 10, a range of 100
// and a trailer of 5 give 115.
uint64_t FileBody::size() const {
  uint64_t n = trailer.size();
  for (const auto& p : pieces) n += p.text.size() + p.length;
  return n;
}

void standardError(Response& res, int status, std::string_view message) {
  res.status = status;
  // Any file chosen earlier is dropped, so the reply carries only the message.
  res.fileBody.reset();
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

void redirect(const Request& req, Response& res, std::string_view location, int status) {
  std::string url(location);
  // A location without scheme and host is made absolute against the request path, so
  // that every client resolves it alike.
  size_t colon = url.find(':');
  // A colon counts as a scheme's end only before any "/", "?" or "#". In "/go?to=a:b" the slash
  // comes first, so this is a path; with none of the three present, npos compares greater and the
  // scheme stands.
  bool hasScheme = colon != std::string::npos && colon > 0 &&
                   url.find_first_of("/?#") > colon;
  bool hasHost = url.rfind("//", 0) == 0;
  if (!hasScheme && !hasHost) {
    if (url.empty() || url[0] != '/') {
      std::string_view old = req.path.empty() ? std::string_view("/") : req.path;
      // The last segment of the request path is replaced: from "/a/b", the location "c?x=1"
      // becomes "/a/c?x=1".
      url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
    }
    std::string query;
    // The query is set aside so that path cleaning cannot alter dots or slashes inside it.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = cleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Read before the type is set below, since it also decides on the body: a handler that set its
  // own type gets no HTML link.
  bool hadType = res.headers.has("Content-Type");
  res.status = status;
  res.fileBody.reset();
  res.headers.set("Location", hexEscapeNonASCII(url));
  if (!hadType && (req.method == "GET" || req.method == "HEAD")) {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
  }
  res.body.clear();
  if (!hadType && req.method == "GET") {
    res.body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(httpStatusText(status)) +
               "</a>.\n\n";
  }
}

// One pass over the input, so the "&" of an entity just written is not escaped again.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Slashes are kept, so a whole path can be passed. "%" and "?" are not in the kept set: a space
// becomes "%20" and "?" becomes "%3F".
std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Leaves "+" as it is. On failure out holds the part decoded so far, so use it only after true; in
// must not view out, which is cleared first.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: "%4" fails, while "%2F" has its last digit at index 2 of size 3
    // and gives 2 * 16 + 15 = 47, a slash.
    if (i + 2 >= in.size()) return false;
    int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace of::web
