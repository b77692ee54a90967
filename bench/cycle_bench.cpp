// One refresh cycle over a large followers list from the mock of Twitch, next to the curl
// tool fetching the same pages over one keep-alive connection, and the peak RSS of the
// daemon's side. The mock runs in a child process so that its memory is not counted.
//   cycle_bench [pages] [rounds]   (default 5000 pages of 20 followers, 3 rounds)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "daemon/refresh_cycle.h"
#include "log/log.h"
#include "model/records.h"
#include "model/globals.h"
#include "support/helix_env.h"
#include "support/mock_twitch.h"
#include "bench_support.h"
#include "support/temp_dir.h"

namespace {

// The mock's pages, the cursors in the curl list and the final count check all use this one value,
// so they stay in step when it changes.
constexpr int kPageSize = 20;

using of::bench::follower;
using of::bench::seconds;

// Takes the samples by value, so sorting leaves the caller's vector in its original order. It
// needs at least one sample, and for an even count it returns the upper of the two middle values:
// with 4 samples that is index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// On Linux ru_maxrss is in KiB and is a high-water mark that does not fall when memory is freed.
// RUSAGE_SELF leaves out child processes, so neither the mock nor curl adds to it.
long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The child: serves the mock until its parent closes the pipe.
[[noreturn]] void serveMock(int pages, int portOut, int stopIn) {
  std::vector<std::string> records;
  for (int i = 0; i < pages * kPageSize; ++i) records.push_back(follower(i));
  of::test::MockTwitch mock;
  mock.setPaged("/helix/users/follows", records, kPageSize,
                "\"total\":" + std::to_string(records.size()) + ",");
  // These routes answer with an empty list and no cursor, which leaves the followers as the only
  // long list served.
  auto empty = [] {
    of::test::MockReply r;
    r.body = R"({"data":[],"pagination":{}})";
    return r;
  };
  for (const char* p : {"/helix/channels", "/helix/subscriptions", "/helix/streams"})
    mock.setRoute(p, empty());
  of::test::MockReply users;
  users.body = R"({"data":[{"id":"1234","login":"streamer","display_name":"Streamer"}]})";
  mock.setRoute("/helix/users", users);
  uint16_t port = mock.port();
  // The port goes out only after every route is set, so the parent's read of it also serves as the
  // signal that the mock is ready.
  if (write(portOut, &port, sizeof port) != sizeof port) _exit(1);
  char c;
  // The parent writes nothing to this pipe. The read blocks until the last write end is closed and
  // then returns 0, which also happens if the parent dies early.
  while (read(stopIn, &c, 1) > 0) {
  }
  // Leaves without running the exit handlers or flushing the stdio buffers copied from the parent
  // by the fork.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  int portPipe[2], stopPipe[2];
  if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) return 1;
  // The fork comes before the parent sets up settings, user or log sink, so the child inherits
  // none of that state.
  pid_t child = fork();
  if (child == 0) {
    close(portPipe[0]);
    // The child must drop its own copy of the write end, or its read in serveMock would never see
    // end of file.
    close(stopPipe[1]);
    serveMock(pages, portPipe[1], stopPipe[0]);
  }
  // With this copy closed, the read below returns 0 instead of hanging if the child dies before
  // sending its port.
  close(portPipe[1]);
  close(stopPipe[0]);
  uint16_t port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  of::Settings s;
  s.ClientID = "cid";
  s.TwitchApiURL = base;
  s.TwitchIdURL = base;
  of::settings.store(std::make_shared<const of::Settings>(s));
  of::twitchOauthConfig.store(std::make_shared<const of::OAuthConfig>(of::makeOAuthConfig(s)));
  // The ID matches the record the mock returns from /helix/users.
  of::user.store(of::test::makeUser("1234", of::test::lastingToken("x")));
  of::log::setSink([](std::string_view) {});  // the cycle's info records are not the point

  // The working directory changes before the first cycle, so files written by relative path land
  // in the temporary directory.
  of::test::TempDir dir;
  of::test::WorkingDir cwd(dir.path());
  const long rssBefore = peakRssKiB();

  std::vector<double> cycles;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    of::handleSaves();
    cycles.push_back(seconds(std::chrono::steady_clock::now() - start));
  }
  // Taken before the aggregate is encoded below, since that string would raise the high-water
  // mark.
  const long rssPeak = peakRssKiB();
  auto followers = of::user.load()->TwitchFollowers.load();
  const size_t collected = followers && followers->Data ? followers->Data->size() : 0;
  const size_t jsonBytes = followers ? of::encodeJsonDocument(*followers).value().size() : 0;

  // curl: the same pages, one invocation, one connection.
  std::string first = base + "/helix/users/follows?to_id=1234";
  std::string config = dir.file("urls.cfg");
  {
    // The inner block closes the stream, so the whole config is on disk before curl reads it.
    std::ofstream out(config);
    out << "header = \"Client-ID: cid\"\nheader = \"Authorization: Bearer x\"\n";
    out << "url = \"" << first << "\"\noutput = /dev/null\n";
    // Page p starts at record p * 20, so page 1 uses cursor20 and, with 5000 pages, the last uses
    // cursor99980. Page 0 is the URL without a cursor written above.
    for (int p = 1; p < pages; ++p)
      out << "url = \"" << first << "&after=cursor" << p * kPageSize << "\"\noutput = /dev/null\n";
  }
  std::vector<double> curls;
  int rc = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    // Results are combined with |= so that a failure in one round is still reported after later
    // rounds succeed.
    rc |= std::system(("curl -s -K '" + config + "'").c_str());
    curls.push_back(seconds(std::chrono::steady_clock::now() - start));
  }

  // Closing the pipe is what ends the child, so it has to come before waitpid, which would
  // otherwise block for good.
  close(stopPipe[1]);
  waitpid(child, nullptr, 0);

  const double cycle = median(cycles), curl = median(curls);
  const double rssMiB = rssPeak / 1024.0;
  // Three times the JSON size plus a fixed 20 MiB: a 10 MiB aggregate gives a limit of 50 MiB.
  const double limitMiB = 3.0 * jsonBytes / (1024.0 * 1024.0) + 20.0;
  std::printf("followers: %zu collected in %d pages of %d; aggregate JSON %.1f MiB\n", collected,
              pages, kPageSize, jsonBytes / (1024.0 * 1024.0));
  std::printf("refresh cycle: %.3f s median of %d (%.1f us/page)\n", cycle, rounds,
              cycle * 1e6 / pages);
  std::printf("curl tool:     %.3f s median of %d (%.1f us/page)%s\n", curl, rounds,
              curl * 1e6 / pages, rc == 0 ? "" : "  [curl failed]");
  std::printf("ratio: %.2f (target at most 1.30)\n", cycle / curl);
  std::printf("peak RSS: %.1f MiB (%.1f MiB before the first cycle); target at most %.1f MiB\n",
              rssMiB, rssBefore / 1024.0, limitMiB);
  // Only the follower count decides the exit status; the ratio and memory targets are just
  // printed. The default run must collect 100,000.
  return collected == static_cast<size_t>(pages) * kPageSize ? 0 : 1;
}
