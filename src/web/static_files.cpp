/*
 * Maps a request path to a name below the root, opens it, and makes the later decisions on the
 * open descriptor rather than on the path. From there a request ends in an error, a redirect that
 * settles the trailing slash, a directory listing, or a file reply. A file reply first weighs the
 * conditional headers, then picks a content type, then turns any Range header into pieces of the
 * file. The file's bytes are not copied into the response: it receives the shared open file with a
 * list of offsets and lengths.
 */
#include "web/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "core/path_clean.h"
#include "fs/file_ops.h"
#include "text/ascii.h"
#include "web/http_date.h"
#include "web/sniff.h"

namespace of::web {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
// Past this many parts a Range header is ignored and the whole file sent.
constexpr size_t kMaxRanges = 32;

// A range already fitted to the file: length is at least 1 and start + length never exceeds the
// file's size. contentRange and overlapping rely on this.
struct ByteRange {
  uint64_t start;
  uint64_t length;
};

// The last element of a slash path, trailing slashes ignored ("/a/b/" -> "b").
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A redirect relative to the requested URL; the query goes along.
void localRedirect(const Request& req, Response& res, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.status = 301;
  res.headers.set("Location", std::move(location));
  res.body.clear();
}

// Takes the errno value as an argument, so callers must pass it straight after the failing call,
// before anything else can overwrite it.
void openError(Response& res, int error) {
  // A name too long for the system names no file either.
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
    standardError(res, 404, "404 page not found");
  } else if (error == EACCES || error == EPERM) {
    standardError(res, 403, "403 Forbidden");
  } else {
    standardError(res, 500, "500 Internal Server Error");
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// None also covers a header that yields no ranges, such as "bytes=,"; the whole file is then sent.
// NoOverlap means the syntax was good but no range touches the file.
enum class RangeError { None, Invalid, NoOverlap };

// A Range header ("bytes=0-99,200-,-50") against a body of `size` bytes.
RangeError parseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeError::Invalid;
  header.remove_prefix(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view spec = trimSpace(header.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = trimSpace(spec.substr(0, dash));
      std::string_view last = trimSpace(spec.substr(dash + 1));
      ByteRange r{};
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = parseDecimal(last);
        if (!n) return RangeError::Invalid;
        // Asking for more than there is gives the whole file: "-2000" of 1000 bytes becomes start
        // 0, length 1000. The count is 0 for "-0" or an empty file.
        uint64_t count = std::min(*n, size);
        if (count == 0) {
          // Nothing to send: unsatisfiable, like a range past the end.
          noOverlap = true;
        } else {
          r.start = size - count;
          r.length = count;
          out.push_back(r);
        }
      } else {
        auto start = parseDecimal(first);
        if (!start) return RangeError::Invalid;
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = parseDecimal(last);
          if (!end || *end < *start) return RangeError::Invalid;
        }
        if (*start >= size) {
          // Begins after the end: does not overlap, but may be one of several.
          noOverlap = true;
        } else {
          r.start = *start;
          // The end in the header is inclusive, hence the + 1: "900-2000" of 1000 bytes gives 999
          // + 1 - 900 = 100. Clamping comes before the addition so that a huge end cannot wrap,
          // and size - 1 is sound because start < size.
          r.length = (end ? std::min(*end, size - 1) + 1 : size) - r.start;
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Ranges past the end are dropped as long as one other is usable: "0-99,5000-" of 1000 bytes
  // still sends the first 100.
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// Takes a copy, because sorting the caller's ranges would change the order in which the parts are
// sent. Once sorted, comparing neighbours is enough. Ranges that merely touch, 0-99 and 100-199,
// do not overlap, since 100 < 0 + 100 is false.
bool overlapping(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

std::string randomBoundary() {
  // One generator per thread, so concurrent requests need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  // 30 bytes make 60 hex digits, within the 70 characters MIME allows for a boundary.
  for (int i = 0; i < 30; ++i) {
    unsigned b = unsigned(rng() & 0xFF);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The last position is inclusive: {900, 100} of 1000 bytes reads "bytes 900-999/1000".
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
         "/" + std::to_string(size);
}

// The outcome of one conditional header. None means it does not apply, being absent or unusable,
// and so lets the next header decide; False means it was evaluated and failed.
enum class Cond { None, True, False };

Cond ifModifiedSince(const Request& req, std::time_t mtime) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::None;
  std::string header = req.headers.get("If-Modified-Since");
  if (header.empty() || mtime == 0) return Cond::None;
  auto t = parseHttpDate(header);
  if (!t) return Cond::None;
  // Equal times count as unchanged. Both sides are whole seconds, so a client echoing our
  // Last-Modified value gets False, which leads to a 304.
  return mtime <= *t ? Cond::False : Cond::True;
}

Cond ifUnmodifiedSince(const Request& req, std::time_t mtime) {
  std::string header = req.headers.get("If-Unmodified-Since");
  if (header.empty() || mtime == 0) return Cond::None;
  auto t = parseHttpDate(header);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

// Files carry no entity tag, so only "*" can match a tag list.
Cond matchesAnyTag(const std::string& header) {
  if (header.empty()) return Cond::None;
  return trimSpace(header) == "*" ? Cond::True : Cond::False;
}

// Also used for directories. Last-Modified is left in place, so callers set it before the reply is
// cut down to a 304.
void notModified(Response& res) {
  res.headers.remove("Content-Type");
  res.headers.remove("Content-Length");
  res.headers.remove("Content-Encoding");
  res.status = 304;
  res.body.clear();
  res.fileBody.reset();
}

// RFC 9110 section 13.2.2. Returns true when the reply is complete (304 or 412);
// `range` is left empty when the Range header must be ignored.
bool checkPreconditions(const Request& req, Response& res, std::time_t mtime,
                        std::string& range) {
  Cond c = matchesAnyTag(req.headers.get("If-Match"));
  // The date is consulted just when If-Match is absent; a tag list that fails to match must not be
  // overruled by it.
  if (c == Cond::None) c = ifUnmodifiedSince(req, mtime);
  if (c == Cond::False) {
    res.status = 412;
    res.body.clear();
    return true;
  }
  Cond noneMatch = matchesAnyTag(req.headers.get("If-None-Match"));
  if (noneMatch == Cond::True) {
    if (req.method == "GET" || req.method == "HEAD") {
      notModified(res);
    } else {
      res.status = 412;
      res.body.clear();
    }
    return true;
  }
  // An If-None-Match that was present but did not match has already decided that the file is sent,
  // so the date is then ignored.
  if (noneMatch == Cond::None && ifModifiedSince(req, mtime) == Cond::False) {
    notModified(res);
    return true;
  }
  range = req.headers.get("Range");
  std::string ifRange = req.headers.get("If-Range");
  if (!range.empty() && !ifRange.empty() && (req.method == "GET" || req.method == "HEAD")) {
    // An entity tag never matches; a date must be the file's modification time exactly.
    auto t = parseHttpDate(ifRange);
    bool isTag = ifRange[0] == '"' || ifRange.rfind("W/", 0) == 0;
    // Clearing the range makes serveFile send the whole file, so a client holding part of an older
    // file does not join it to newer bytes.
    if (isTag || mtime == 0 || !t || *t != mtime) range.clear();
  }
  return false;
}

void setLastModified(Response& res, std::time_t mtime) {
  if (mtime != 0) res.headers.set("Last-Modified", formatHttpDate(mtime));
}

// `name` serves just to choose the content type; the bytes come from `file`, and `st` must
// describe that same open file. The steps are ordered: the conditions may finish the reply or drop
// the range before the range is parsed.
void serveFile(const Request& req, Response& res, std::shared_ptr<OpenFile> file,
               const struct stat& st, std::string_view name) {
  std::time_t mtime = st.st_mtim.tv_sec;
  setLastModified(res, mtime);
  std::string rangeHeader;
  if (checkPreconditions(req, res, mtime, rangeHeader)) return;

  std::string type = contentTypeByExtension(name);
  if (type.empty()) {
    char buf[512];
    // pread leaves the descriptor's offset alone. A failed read is treated as empty data, which
    // sniffs as plain text.
    ssize_t n = ::pread(file->fd(), buf, sizeof buf, 0);
    type = sniffContentType(std::string_view(buf, n > 0 ? size_t(n) : 0));
  }
  res.headers.set("Content-Type", type);

  uint64_t size = uint64_t(st.st_size);
  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    RangeError err = parseRanges(rangeHeader, size, ranges);
    if (err == RangeError::NoOverlap && size == 0) {
      // Some clients send a Range with every request; an empty file is simply sent.
      ranges.clear();
    } else if (err == RangeError::NoOverlap) {
      res.headers.set("Content-Range", "bytes */" + std::to_string(size));
      standardError(res, 416, "invalid range: failed to overlap");
      return;
    } else if (err == RangeError::Invalid) {
      standardError(res, 416, "invalid range");
      return;
    }
    // Repeating 0-99 of a 100-byte file totals 200, which is over the size, so it falls back to a
    // plain 200 reply.
    uint64_t total = 0;
    for (const auto& r : ranges) total += r.length;
    // More bytes than the file holds, more parts than any reader needs, or parts that
    // overlap: a careless or hostile client; send the file once.
    if (total > size || ranges.size() > kMaxRanges || overlapping(ranges)) ranges.clear();
  }

  auto body = std::make_shared<FileBody>();
  body->file = std::move(file);
  res.status = 200;
  if (ranges.size() == 1) {
    res.status = 206;
    res.headers.set("Content-Range", contentRange(ranges[0], size));
    // Each piece is text to send first, then an offset and a length in the file. A single range
    // needs no such text and keeps the file's own Content-Type.
    body->pieces.push_back({"", ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    res.status = 206;
    std::string boundary = randomBoundary();
    // Replaces the file's type set above, which moves into the header of each part.
    res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool firstPart = true;
    for (const auto& r : ranges) {
      // The line break before a boundary belongs to the delimiter, not to the part's data. The
      // first part has no data before it and so does without.
      std::string head = firstPart ? "" : "\r\n";
      firstPart = false;
      head += "--" + boundary + "\r\nContent-Range: " + contentRange(r, size) +
              "\r\nContent-Type: " + type + "\r\n\r\n";
      body->pieces.push_back({std::move(head), r.start, r.length});
    }
    body->trailer = "\r\n--" + boundary + "--\r\n";
  } else {
    body->pieces.push_back({"", 0, size});
  }
  res.headers.set("Accept-Ranges", "bytes");
  res.body.clear();
  res.fileBody = std::move(body);
}

void listDirectory(const Request& req, Response& res, std::shared_ptr<OpenFile> dirFile,
                   const struct stat& st) {
  std::time_t mtime = st.st_mtim.tv_sec;
  if (ifModifiedSince(req, mtime) == Cond::False) {
    setLastModified(res, mtime);
    notModified(res);
    return;
  }
  // closedir closes the descriptor it was given, while `dirFile` still owns the original, so the
  // stream gets a duplicate.
  int fd = ::dup(dirFile->fd());
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    // When fdopendir fails it has not taken the duplicate over, so it must be closed here.
    if (fd >= 0) ::close(fd);
    standardError(res, 500, "Error reading directory");
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared again after each entry because the work in the loop may set it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some file systems do not report the type. Not following links matches the d_type case: a
    // link to a directory is listed without a slash either way.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat es {};
      isDir = ::fstatat(dirfd(dir), entry->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(es.st_mode);
    }
    if (isDir) name += '/';
    names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) {
    standardError(res, 500, "Error reading directory");
    return;
  }
  // Compares without the slash added to directories. Otherwise "a-b" would sort before "a/", since
  // '-' (0x2D) is below '/' (0x2F). back() is valid because no name is empty.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string_view x = a, y = b;
    if (x.back() == '/') x.remove_suffix(1);
    if (y.back() == '/') y.remove_suffix(1);
    return x < y;
  });
  setLastModified(res, mtime);
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    std::string href = escapePath(name);
    // "a:b" would read as a URL scheme.
    size_t colon = name.find(':');
    if (colon != std::string::npos && name.substr(0, colon).find('/') == std::string::npos) {
      href = "./" + href;
    }
    body += "<a href=\"" + href + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

// Opens a file or directory for reading; -1 with errno on failure. Never blocks on a FIFO.
int openForReading(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs the process starts, and O_NOCTTY keeps a
  // terminal device from becoming its controlling terminal.
  return fileOps().open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
}

// Whether what `fd` has opened lies below `root` (both resolved), so that a symbolic link
// inside the directory never serves a file outside it. Asked of the open descriptor, so a
// link swapped after the check changes nothing.
bool insideRoot(int fd, const std::string& root) {
  char resolvedRoot[PATH_MAX];
  if (!::realpath(root.c_str(), resolvedRoot)) return false;
  char opened[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), opened, sizeof opened);
  // readlink adds no NUL and cuts silently, so a completely filled buffer may be a shortened path
  // and is refused.
  if (n <= 0 || size_t(n) >= sizeof opened) return false;
  std::string_view file(opened, size_t(n)), base(resolvedRoot);
  if (base == "/") return true;
  // The slash check keeps a sibling out: with base "/srv/static", the file "/srv/static2/x" shares
  // the prefix but has '2' at that place.
  return file == base || (file.size() > base.size() && file.substr(0, base.size()) == base &&
                          file[base.size()] == '/');
}

}  // namespace

std::string contentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot in an earlier path element is no extension: "a.d/file" gives "".
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext = asciiLowered(name.substr(dot));
  // Keys include the dot and must be lower case, since the extension is lowered before the search.
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

StaticFiles::StaticFiles(std::string root, std::string prefix)
    : root_(std::move(root)), prefix_(std::move(prefix)) {}

// `upath` keeps the request's trailing slash and decides the redirects; `name` is its cleaned form
// and is used to open the file. Redirects are relative, so they hold under any prefix.
void StaticFiles::operator()(const Request& req, Response& res) const {
  if (req.path.compare(0, prefix_.size(), prefix_) != 0) {
    standardError(res, 404, "404 page not found");
    return;
  }
  // The request path below the prefix, rooted: "/static/a/b" -> "/a/b".
  std::string upath = req.path.substr(prefix_.size());
  if (upath.empty() || upath[0] != '/') upath.insert(0, "/");
  // Gives a directory and its index page one address: "/static/index.html" goes to "./", that is
  // "/static/". This happens before anything is opened, so it does not depend on the page
  // existing.
  if (hasSuffix(upath, kIndexPage)) {
    localRedirect(req, res, "./");
    return;
  }
  // Rooted and cleaned, the name holds no ".." and cannot leave the root.
  std::string name = cleanSlashPath(upath);
  if (name.find('\0') != std::string::npos) {
    // No file has such a name; never let it be cut short at the NUL.
    standardError(res, 404, "404 page not found");
    return;
  }
  std::string full = root_ + name;
  int fd = openForReading(full);
  if (fd < 0) return openError(res, errno);
  // From here `file` owns the descriptor, so the returns below need no close.
  auto file = std::make_shared<OpenFile>(fd);
  if (!insideRoot(fd, root_)) {
    standardError(res, 404, "404 page not found");
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return openError(res, errno);
  bool isDir = S_ISDIR(st.st_mode);
  if (!isDir && !S_ISREG(st.st_mode)) {
    // Devices, FIFOs and sockets are not served.
    standardError(res, 404, "404 page not found");
    return;
  }
  // Without the final slash a browser would resolve the listing's relative links against the
  // parent directory. "/static/docs" is sent to "docs/", which resolves to "/static/docs/".
  if (isDir && upath.back() != '/') {
    localRedirect(req, res, baseName(upath) + "/");
    return;
  }
  // From "/static/a.txt/" the target "../a.txt" resolves to "/static/a.txt".
  if (!isDir && upath.back() == '/') {
    localRedirect(req, res, "../" + baseName(upath));
    return;
  }
  if (isDir) {
    // For the root, `full` already ends in a slash, so root_ is used to avoid a double one.
    std::string indexPath = (name == "/" ? root_ : full) + std::string(kIndexPage);
    int indexFd = openForReading(indexPath);
    if (indexFd >= 0) {
      auto index = std::make_shared<OpenFile>(indexFd);
      struct stat ist {};
      // The index page may itself be a link, so it is checked like any other file. If it is
      // outside the root or not a regular file, the directory is listed instead.
      if (insideRoot(indexFd, root_) && ::fstat(indexFd, &ist) == 0 && S_ISREG(ist.st_mode)) {
        serveFile(req, res, std::move(index), ist, "index.html");
        return;
      }
    }
    listDirectory(req, res, std::move(file), st);
    return;
  }
  serveFile(req, res, std::move(file), st, baseName(name));
}

}  // namespace of::web
