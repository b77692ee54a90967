/*
 * Answers a request by redirecting an unclean path, running the first route that matches, or
 * replying 404. plan and operator() apply the same path test and the same find, so the limits
 * planned from the head belong to the handler that later runs; a change to one must be made in the
 * other.
 */
#include "web/router.h"

#include "core/path_clean.h"

namespace of::web {

Router& Router::exact(std::string path, Handler handler, RequestPlan plan) {
  routes_.push_back({std::move(path), false, std::move(handler), plan});
  return *this;
}

Router& Router::prefix(std::string prefix, Handler handler, RequestPlan plan) {
  routes_.push_back({std::move(prefix), true, std::move(handler), plan});
  return *this;
}

// The first match in order of registration wins, so a prefix "/" added early hides every later
// route for paths under it. The pointer is into routes_ and holds only until another route is
// added.
const Router::Route* Router::find(const std::string& path) const {
  for (const auto& route : routes_) {
    // Compares characters, not path segments: the prefix "/api" also matches "/apiary". A path
    // shorter than the prefix does not match.
    bool match = route.isPrefix ? path.compare(0, route.path.size(), route.path) == 0
                                : path == route.path;
    if (match) return &route;
  }
  return nullptr;
}

RequestPlan Router::plan(const Request& head) const {
  if (head.method != "CONNECT" && cleanPath(head.path) != head.path) return {};
  const Route* route = find(head.path);
  return route ? route->plan : RequestPlan{};
}

Planner Router::planner() const {
  return [this](const Request& head) { return plan(head); };
}

void Router::operator()(const Request& req, Response& res) const {
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) {
      // The request's own URL with the path replaced; an absolute-form target keeps its
      // scheme and host.
      std::string location;
      if (!req.target.empty() && req.target[0] != '/') {
        size_t start = req.target.find("://");
        size_t slash = start == std::string::npos ? std::string::npos
                                                  : req.target.find_first_of("/?", start + 3);
        location = req.target.substr(0, slash);
      }
      // `clean` is decoded and must be escaped again, while rawQuery was never decoded and is
      // copied as it is.
      location += escapePath(clean);
      if (req.target.find('?') != std::string::npos) location += "?" + req.rawQuery;
      res.status = 301;
      res.headers.set("Location", location);
      res.body.clear();
      res.fileBody.reset();
      return;
    }
  }
  if (const Route* route = find(req.path)) {
    route->handler(req, res);
    return;
  }
  standardError(res, 404, "404 page not found");
}

Handler Router::handler() const {
  return [this](const Request& req, Response& res) { (*this)(req, res); };
}

void handleRoot(const Request&, Response& res) {
  res.status = 200;
  res.body = "Hi!";
}

}  // namespace of::web
