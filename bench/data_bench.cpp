// data_bench: serves "/data" for a user holding 1,000 followers (and every other record) on
// the daemon's own server and handler, for scripts/bench-data to measure with wrk next to
// nginx serving the same bytes from a file.
//
//   data_bench <dir>   writes <dir>/data.json (the document as served) and <dir>/port, then
//                      serves on 127.0.0.1 until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "model/globals.h"
#include "web/data_endpoint.h"
#include "web/raw_http.h"
#include "web/router.h"
#include "web/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>   (run through scripts/bench-data)\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  of::user.store(of::bench::benchUser(1000));

  of::web::Router routes;
  routes.exact("/data", of::web::handleData);
  of::web::ServerOptions options;  // the daemon's defaults, on loopback
  options.address = "127.0.0.1";
  of::web::Server server(routes.handler(), options);
  if (!server.listen()) return 1;
  server.start();

  auto reply = of::test::rawRequest(server.port(), of::test::get("/data"));
  std::ofstream(dir + "/data.json", std::ios::binary) << reply.body;
  std::ofstream(dir + "/port") << server.port() << "\n";
  std::fprintf(stderr, "serving /data (%zu bytes) on 127.0.0.1:%u\n", reply.body.size(),
               unsigned(server.port()));

  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  return 0;
}
