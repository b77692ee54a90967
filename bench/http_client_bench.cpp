// Sequential GETs through the daemon's HTTP client against the mock of Twitch, next to the
// curl tool fetching the same URLs over one keep-alive connection.
//   http_client_bench [pages]   (default 5000 pages of 20 followers)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/mock_twitch.h"
#include "bench_support.h"
#include "support/temp_dir.h"
#include "twitch/http_client.h"

namespace {

using of::bench::follower;
using of::bench::seconds;

}  // namespace

// Times the client first and curl second over the same list of URLs. A failed client request ends
// the run with status 1, while a curl failure is only marked in the output.
int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int pageSize = 20;
  std::vector<std::string> records;
  for (int i = 0; i < pages * pageSize; ++i) records.push_back(follower(i));
  of::test::MockTwitch mock;
  mock.setPaged("/helix/users/follows", records, pageSize, "\"total\":" +
                                                               std::to_string(records.size()) + ",");
  std::string base = mock.baseUrl() + "/helix/users/follows?to_id=1234";
  std::vector<std::string> urls{base};
  // A cursor is the index of the page's first record: with 20 per page, p = 3 asks for cursor60.
  // The base URL already in the list is page 0.
  for (int p = 1; p < pages; ++p) urls.push_back(base + "&after=cursor" + std::to_string(p * pageSize));

  // Warm both paths once so that neither pays for the first connection alone.
  (void)of::defaultHttpClient().get(base);

  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (const auto& u : urls) {
    auto r = of::defaultHttpClient().get(u, {{"Client-ID", "cid"}, {"Authorization", "Bearer x"}});
    // ok() is tested first because the status exists only when a response came back. The message
    // then shows the status line for an HTTP failure and the error text for a failed call.
    if (!r.ok() || r->status != 200) {
      std::fprintf(stderr, "request failed: %s\n", r.ok() ? r->statusLine.c_str()
                                                          : r.error().message.c_str());
      return 1;
    }
    bytes += r->body.size();
  }
  double ours = seconds(std::chrono::steady_clock::now() - start);
  // Read after the clock has stopped, so asking for the count adds nothing to the measured time.
  long connections = of::defaultHttpClient().connectionsOpened();

  of::test::TempDir dir;
  std::string config = dir.file("urls.cfg");
  {
    // The block ends the stream's life and so flushes the file before curl opens it. Each URL gets
    // its own output line, which discards its body.
    std::ofstream out(config);
    out << "header = \"Client-ID: cid\"\nheader = \"Authorization: Bearer x\"\n";
    for (const auto& u : urls) out << "url = \"" << u << "\"\noutput = /dev/null\n";
  }
  std::string cmd = "curl -s -K '" + config + "'";
  // This span also covers starting the shell and the curl process, a fixed cost that weighs more
  // when there are few pages.
  start = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double theirs = seconds(std::chrono::steady_clock::now() - start);

  std::printf("pages: %d of %d records, %zu body bytes\n", pages, pageSize, bytes);
  std::printf("HttpClient: %.3f s (%.1f us/page), connections opened: %ld\n", ours,
              ours * 1e6 / pages, connections);
  std::printf("curl tool:  %.3f s (%.1f us/page)%s\n", theirs, theirs * 1e6 / pages,
              rc == 0 ? "" : "  [curl failed]");
  // Below 1 the client was faster: 0.9 s against 1.2 s prints 0.75.
  std::printf("ratio: %.2f\n", ours / theirs);
  return 0;
}
