// One refresh cycle of a channel with 100,000 followers against the mock of Twitch with a
// round trip added to every answer and Twitch's bucket scaled 60 times (800 points a second
// instead of a minute), for the service's page size and for helix_page_size 100: requests
// made, rate-limit waits, cycle time, and whether the list came complete.
//   rate_limit_bench [followers] [round trip ms]   (default 100000, 30)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/refresh_cycle.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/records.h"
#include "support/helix_env.h"
#include "support/mock_twitch.h"
#include "support/temp_dir.h"
#include "twitch/rate_limit.h"
#include "bench_support.h"

namespace {

// Two cycles over the same follower records are timed and compared, one per page size. Each
// runCycle call starts its own mock, publishes settings, OAuth config and user through the of::
// globals, runs handleSaves, then gathers its figures from the mock, the stored user and the
// log-driven wait counter. Because the runs share those globals and that counter, they must follow
// one another, never overlap.
struct Figures {
  size_t requests = 0;
  size_t followerRequests = 0;
  size_t waits = 0;
  size_t refused = 0;
  double seconds = 0;
  size_t collected = 0;
};

// Raised by the log sink that main installs and zeroed at the start of each run; atomic so that
// lines logged from any thread can be counted.
std::atomic<size_t> waitRecords{0};

Figures runCycle(const std::vector<std::string>& records, int64_t pageSize,
                 std::chrono::milliseconds roundTrip) {
  of::test::MockTwitch mock;
  mock.setLatency(roundTrip);
  of::test::RateLimitPolicy bucket;
  bucket.size = 800;
  bucket.refill = std::chrono::seconds(1);
  mock.setRateLimit(bucket);
  mock.setPaged("/helix/users/follows", records, 20,
                "\"total\":" + std::to_string(records.size()) + ",");
  for (const char* p : {"/helix/channels", "/helix/subscriptions", "/helix/streams"})
    mock.setRoute(p, of::test::jsonReply(R"({"data":[],"pagination":{}})"));
  mock.setRoute("/helix/users", of::test::jsonReply(
                                    R"({"data":[{"id":"1234","login":"streamer"}]})"));

  of::Settings s;
  s.ClientID = "cid";
  s.TwitchApiURL = mock.baseUrl();
  s.TwitchIdURL = mock.baseUrl();
  s.HelixPageSize = pageSize;
  // handleSaves takes no arguments, so everything the cycle needs has to be in the globals before
  // it is called.
  of::settings.store(std::make_shared<const of::Settings>(s));
  of::twitchOauthConfig.store(std::make_shared<const of::OAuthConfig>(of::makeOAuthConfig(s)));
  of::user.store(of::test::makeUser("1234", of::test::lastingToken("x")));
  // This state outlives a run; without clearing it, the second run would start with what the first
  // left behind.
  of::helixRateLimit().clear();
  waitRecords = 0;

  auto start = std::chrono::steady_clock::now();
  of::handleSaves();
  Figures f;
  f.seconds = of::bench::seconds(std::chrono::steady_clock::now() - start);
  f.requests = mock.requests().size();
  f.followerRequests = mock.requestsTo("/helix/users/follows").size();
  f.waits = waitRecords.load();
  f.refused = mock.rateLimited();
  auto followers = of::user.load()->TwitchFollowers.load();
  // A missing list counts as 0, so the run is reported incomplete unless no followers were asked
  // for.
  f.collected = followers && followers->Data ? followers->Data->size() : 0;
  of::user.store(nullptr);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const std::chrono::milliseconds roundTrip(argc > 2 ? std::atoi(argv[2]) : 30);
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i) records.push_back(of::bench::follower(i));

  // Waits are recognised by their message text, so rewording that log line would leave the count
  // at 0.
  of::log::setSink([](std::string_view line) {
    if (line.find("Helix rate limit reached") != std::string_view::npos) ++waitRecords;
  });
  // The order matters: cwd is destroyed first, while dir still exists.
  of::test::TempDir dir;
  of::test::WorkingDir cwd(dir.path());

  std::printf("%d followers, %lld ms added per request, bucket 800 points per second\n", count,
              static_cast<long long>(roundTrip.count()));
  std::printf("%-10s %10s %10s %7s %9s %10s %10s\n", "page size", "requests", "followers", "waits",
              "refused", "cycle s", "complete");
  Figures runs[2];
  const int64_t sizes[2] = {0, 100};
  for (int i = 0; i < 2; ++i) {
    runs[i] = runCycle(records, sizes[i], roundTrip);
    const Figures& f = runs[i];
    std::printf("%-10lld %10zu %10zu %7zu %9zu %10.2f %10s\n", static_cast<long long>(sizes[i]),
                f.requests, f.followerRequests, f.waits, f.refused, f.seconds,
                f.collected == records.size() ? "yes" : "NO");
  }
  const bool complete = runs[0].collected == records.size() && runs[1].collected == records.size();
  // With 100,000 followers, pages of 20 take 5,000 requests and pages of 100 take 1,000. The
  // equality needs a count that divides suitably: 101 gives 6 pages against 2, and the program
  // exits with 1.
  const bool fifth = runs[1].followerRequests * 5 == runs[0].followerRequests;
  std::printf("followers requests at page size 100: %s one fifth of the default's\n",
              fifth ? "exactly" : "NOT");
  return complete && fifth ? 0 : 1;
}
