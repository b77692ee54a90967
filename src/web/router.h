// The route table and the request router: path cleaning with its redirect, exact and
// prefix routes tried in order, 404 for the rest. Built once at start, then read-only,
// so one Router may serve any number of threads at once.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace of::web {

class Router {
 public:
  // Matches only the identical path. `plan` says whether the route reads a body (and how
  // much of it) and whether its handler blocks; by default neither.
  Router& exact(std::string path, Handler handler, RequestPlan plan = {});
  // Matches every path that begins with `prefix`.
  Router& prefix(std::string prefix, Handler handler, RequestPlan plan = {});

  void operator()(const Request& req, Response& res) const;
  // Wraps this router for the server; the router must outlive the returned handler.
  Handler handler() const;
  // The plan of the route that will answer `head` (the default plan for a redirect or a
  // 404); the router must outlive the returned planner.
  RequestPlan plan(const Request& head) const;
  Planner planner() const;

 private:
  struct Route {
    std::string path;
    bool isPrefix;
    Handler handler;
    RequestPlan plan;
  };
  // The route matching `path`, or null.
  const Route* find(const std::string& path) const;
  std::vector<Route> routes_;
};

// The "/" route: "Hi!" for every method, and no header of its own.
void handleRoot(const Request& req, Response& res);

}  // namespace of::web
