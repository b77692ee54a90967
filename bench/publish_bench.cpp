// Follow events applied to a user holding a long followers list, with the real output writers
// in a temporary directory: how long applyEvent takes (it copies the list), and how many times
// followers/complete_list.json is written for a burst and for a steady 100 follows per second.
//   publish_bench [followers] [burst] [steady_seconds]   (default 100000, 1000, 3)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "daemon/apply_events.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using of::bench::seconds;

// Parses JSON into a draft and copies type, source and fields into an event, leaving its other
// members at their defaults. The "new" prefix keeps these user IDs apart from the plain numbers of
// the held followers, so each one is a new follower.
of::Event follow(int i) {
  auto d = of::eventDraftFromJson(
      "channel.follow", "", "eventsub",
      R"({"user_id":"new)" + std::to_string(i) + R"(","user_login":"n","user_name":"New_)" +
          std::to_string(i) +
          R"(","broadcaster_user_id":"1234","broadcaster_user_login":"streamer",)"
          R"("broadcaster_user_name":"Streamer","followed_at":"2024-01-01T00:00:00Z"})");
  of::Event e;
  e.type = d->type;
  e.source = d->source;
  e.fields = d->fields;
  return e;
}

// Sorts its own copy and truncates the rank to an index: 1000 samples at p = 0.99 give 0.99 * 999
// = 989.01, so index 989. The vector must not be empty, because size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int held = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int steadySeconds = argc > 3 ? std::atoi(argv[3]) : 3;

  // The directory, the working directory and the counter are declared before the publisher, so
  // they are destroyed after it and outlive its last write.
  of::test::TempDir dir;
  of::test::WorkingDir cwd{dir.path()};
  // Atomic, so the count holds whichever thread the publisher runs the callback on.
  std::atomic<int> listWrites{0};
  of::PublishOptions options;
  options.feed = nullptr;
  options.write = [&](const of::AnyRecord& r) {
    // Only follower lists are counted, but every record still goes on to the real writer, so disk
    // work stays part of the run.
    if (std::holds_alternative<std::shared_ptr<const of::TwitchFollowers>>(r)) ++listWrites;
    of::writeRecordFiles(r);
  };
  of::Publisher pub(options);

  of::User user;
  user.ID = "1234";
  user.DisplayName = "Streamer";
  auto list = std::make_shared<of::TwitchFollowers>();
  list->Data.emplace();
  for (int i = 0; i < held; ++i) {
    auto f = std::make_shared<of::TwitchFollower>();
    f->FromID = std::to_string(i);
    f->FromName = "Viewer_" + std::to_string(i);
    f->ToID = "1234";
    f->ToName = "Streamer";
    list->Data->push_back(f);
  }
  list->Total = held;
  pub.store(user, std::shared_ptr<const of::TwitchFollowers>(list));
  pub.flush();
  // The setup list has been flushed by now, so resetting here keeps its write out of the burst
  // figure.
  listWrites = 0;

  std::vector<double> took;
  const auto burstStart = Clock::now();
  for (int i = 0; i < burst; ++i) {
    // The timed span covers building the event in follow as well as applying it.
    const auto t0 = Clock::now();
    (void)of::applyEvent(user, follow(i), pub);
    took.push_back(seconds(Clock::now() - t0) * 1000);
  }
  // Taken before the flush, so the burst time leaves out waiting for pending writes, while the
  // count printed below includes them.
  const double burstSeconds = seconds(Clock::now() - burstStart);
  pub.flush();
  std::printf("held followers: %d\n", held);
  std::printf("burst: %d follows in %.3f s; applyEvent p50 %.2f ms, p99 %.2f ms; "
              "complete_list.json written %d times\n",
              burst, burstSeconds, percentile(took, 0.5), percentile(took, 0.99), listWrites.load());

  listWrites = 0;
  took.clear();
  const auto steadyStart = Clock::now();
  // IDs continue after the burst, so none repeats: with a burst of 1000 the first is new1000.
  for (int i = 0; i < steadySeconds * 100; ++i) {
    // Each deadline is measured from the start, not from the previous call, so one slow call does
    // not shift the later ones: i = 250 is due at 2500 ms.
    std::this_thread::sleep_until(steadyStart + std::chrono::milliseconds(10 * i));
    const auto t0 = Clock::now();
    (void)of::applyEvent(user, follow(burst + i), pub);
    took.push_back(seconds(Clock::now() - t0) * 1000);
  }
  // The last of 300 events is due at 2990 ms, so a three-second run can end slightly under 3 s.
  const double steady = seconds(Clock::now() - steadyStart);
  pub.flush();
  std::printf("steady: 100 follows/s for %.2f s; applyEvent p50 %.2f ms, p99 %.2f ms; "
              "complete_list.json written %d times (%.1f per second)\n",
              steady, percentile(took, 0.5), percentile(took, 0.99), listWrites.load(),
              listWrites.load() / steady);
  // Read after the flush, through paths relative to the temporary working directory.
  std::printf("on disk after the last follow: followers/total.txt %s, last_follower.txt %s\n",
              of::test::readFile("followers/total.txt").c_str(),
              of::test::readFile("followers/last_follower.txt").c_str());
  return 0;
}
