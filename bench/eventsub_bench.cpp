// EventSub follows into the files: 1,000 channel.follow notifications sent through the mock
// at 100 a second to the daemon's EventSub task, for a user who holds 100,000 followers.
// Prints p50/p99 of notification sent -> followers/last_follower.txt renamed into place with
// that follower (or a later one) in it, the writes of complete_list.json per second, and
// whether every follow reached the records.
//   eventsub_bench [--count N] [--rate N]
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "daemon/eventsub_task.h"
#include "daemon/publish.h"
#include "model/globals.h"
#include "support/helix_env.h"
#include "support/mock_eventsub.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rename {
  Clock::time_point at;
  std::string file;
  std::string content;  // last_follower.txt's content right after
};

// Renames into followers/, seen through inotify on a thread of its own.
class RenameWatch {
 public:
  explicit RenameWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    thread_ = std::thread([this, dir] { loop(dir); });
  }
  ~RenameWatch() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<Rename> renames() {
    std::lock_guard lock(m_);
    return renames_;
  }

 private:
  void loop(const std::string& dir) {
    alignas(inotify_event) char buf[64 * 1024];
    while (!done_) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      auto now = Clock::now();
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len ? e->name : "";
        if (name == "last_follower.txt" || name == "complete_list.json") {
          Rename r{now, name, {}};
          if (name == "last_follower.txt") r.content = of::test::readFile(dir + "/" + name);
          std::lock_guard lock(m_);
          renames_.push_back(std::move(r));
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  int fd_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Rename> renames_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int count = 1000;
  int rate = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
  }
  const int held = 100000;

  of::test::TempDir dir;
  of::test::WorkingDir here(dir.path());
  of::test::HelixEnv env;
  of::Settings s;
  of::test::MockEventSub es(env.mock);
  s.TwitchEventSubURL = es.url();
  env.publish(s);
  auto user = of::bench::benchUser(held);
  user->Token.store(of::test::lastingToken());
  of::user.store(user);
  // The held list's files, written once before the run.
  of::publishFollowers(*user, user->TwitchFollowers.load());
  of::publisher().flush();

  std::stop_source stop;
  of::EventSubTaskOptions options;
  options.helix = [&env] { return env.ctx(); };
  options.requestCycle = [] {};
  options.stop = stop.get_token();
  of::EventSubTask task(options);
  std::thread taskThread([&task] { task.run(); });
  while (!task.status().connected) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<Clock::time_point> sent(count);
  auto start = Clock::now();
  {
    RenameWatch watch(dir.file("followers"));
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
      sent[i] = Clock::now();
      es.notify("channel.follow", of::test::followEventJson("b" + std::to_string(i), user->ID),
                "bench-" + std::to_string(i));
    }
    // Until the last follower is on disk, or 10 s.
    const std::string last = "Nameb" + std::to_string(count - 1);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      auto r = watch.renames();
      if (!r.empty() && std::any_of(r.begin(), r.end(), [&](const Rename& x) { return x.content == last; })) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto renames = watch.renames();
    auto end = Clock::now();

    // Each follow's latency: until the first rename of last_follower.txt that names it or a
    // later follower (a coalesced write carries every follow before it).
    std::vector<std::pair<Clock::time_point, int>> shown;
    size_t listWrites = 0;
    for (const Rename& r : renames) {
      if (r.file == "complete_list.json") {
        ++listWrites;
      } else if (r.content.rfind("Nameb", 0) == 0) {
        shown.emplace_back(r.at, std::atoi(r.content.c_str() + 5));
      }
    }
    std::vector<double> latency;
    int missed = 0;
    for (int i = 0; i < count; ++i) {
      auto it = std::find_if(shown.begin(), shown.end(), [&](const auto& x) {
        return x.second >= i && x.first >= sent[i];
      });
      if (it == shown.end()) {
        ++missed;
        continue;
      }
      latency.push_back(ms(it->first - sent[i]));
    }
    std::sort(latency.begin(), latency.end());
    auto pct = [&](double p) {
      return latency.empty() ? 0.0 : latency[std::min(latency.size() - 1, size_t(p * latency.size()))];
    };
    double seconds = ms(end - start) / 1000.0;
    auto list = user->TwitchFollowers.load();
    int inList = 0;
    for (int i = 0; i < count && i < static_cast<int>(list->Data->size()); ++i) {
      inList += (*list->Data)[i]->FromID.rfind("b", 0) == 0;
    }
    std::printf("EventSub follows into a list of %d: %d sent at %d/s\n", held, count, rate);
    std::printf("  sent -> last_follower.txt renamed: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                pct(0.50), pct(0.99), latency.empty() ? 0.0 : latency.back());
    std::printf("  complete_list.json writes: %zu in %.1f s (%.2f/s)\n", listWrites, seconds,
                listWrites / seconds);
    std::printf("  follows not seen in last_follower.txt: %d; in the held list: %d of %d; total %lld\n",
                missed, inList, count, static_cast<long long>(list->Total));
  }
  stop.request_stop();
  taskThread.join();
  of::publisher().flush();
  of::user.store(nullptr);
  return 0;
}
