/*
 * Cleans paths purely as text: one pass splits the input into segments held as views, drops or
 * cancels them, and joins what is left. The request-path and join functions first build the text
 * they need and hand it to that same pass, while the parent function only cuts at the last slash.
 */
#include "core/path_clean.h"

#include <vector>

namespace of {

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t leadingUps = 0;  // ".." that a relative path keeps at its front
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // In "a/../../b" the first ".." cancels "a" and the second finds nothing to cancel, so it is
      // counted and the result is "../b".
      if (!segments.empty()) {
        segments.pop_back();
      } else if (!rooted) {
        ++leadingUps;
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < leadingUps; ++k) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += "..";
  }
  for (auto seg : segments) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += seg;
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Must outlive the branch below: `path` is pointed at it and read again after cleaning.
  std::string rooted;
  if (path.front() != '/') {
    rooted = "/";
    rooted += path;
    path = rooted;
  }
  std::string clean = cleanSlashPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string parentDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return cleanSlashPath(file);
  if (file.empty()) return cleanSlashPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += file;
  return cleanSlashPath(joined);
}

}  // namespace of
