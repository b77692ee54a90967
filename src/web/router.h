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
  // Matches only the identical path.
  Router& exact(std::string path, Handler handler);
  // Matches every path that begins with `prefix`.
  Router& prefix(std::string prefix, Handler handler);

  void operator()(const Request& req, Response& res) const;
  // Wraps this router for the server; the router must outlive the returned handler.
  Handler handler() const;

 private:
  struct Route {
    std::string path;
    bool isPrefix;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The "/" route: "Hi!" for every method, and no header of its own.
void handleRoot(const Request& req, Response& res);

}  // namespace of::web
