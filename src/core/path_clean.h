// Lexical cleaning of URL and file paths (no file system access). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace of {

// The shortest equivalent slash-separated path: repeated slashes fold into one, "."
// segments go, ".." removes the segment before it (never climbing above the root of a
// rooted path; kept at the front of a relative one). No trailing "/" except on "/";
// an empty result is ".".
std::string cleanSlashPath(std::string_view path);

// The canonical form of a request path: "" becomes "/", a leading "/" is added, then
// cleanSlashPath, and a trailing "/" of `path` is kept (except on "/" itself).
std::string cleanPath(std::string_view path);

// The directory part of a file path: "a/b" for "a/b/c", "." for "c", "/" for "/c".
std::string parentDirectory(std::string_view path);

// `dir` + "/" + `file` through cleanSlashPath; an empty side is left out ("" and "" give ".").
std::string joinPath(std::string_view dir, std::string_view file);

}  // namespace of
