// The static-file handler: files below a directory under a URL prefix, with content types,
// modification times, conditional and range requests, index files and directory listings.
// Holds only its two texts, so one StaticFiles may serve many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace of::web {

class StaticFiles {
 public:
  // `root` is opened relative to the working directory at request time, e.g. "./static";
  // `prefix` (e.g. "/static/") is removed from the request path.
  StaticFiles(std::string root, std::string prefix);

  void operator()(const Request& req, Response& res) const;

 private:
  std::string root_;
  std::string prefix_;
};

// The content type for a file name's extension ("text/css; charset=utf-8" for "a.CSS"),
// or "" when the extension is not known.
std::string contentTypeByExtension(std::string_view name);

}  // namespace of::web
