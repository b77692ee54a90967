// The refresh cycle. `user` is read anew at every step, so a sign-in during a cycle takes
// effect for the steps that remain.
#include "daemon/refresh_cycle.h"

#include <malloc.h>

#include <string>

#include "log/log.h"
#include "model/records.h"
#include "model/globals.h"
#include "daemon/publish.h"
#include "twitch/helix.h"

namespace of {

namespace {

// Runs `fetch` on the current user and publishes what it returns (changes made by events
// since the fetch began are kept), else writes the record the slot still holds, if any.
// `bulky`: the record may be a large list; the one it replaced has just been freed, and its
// pages go back to the system before the writer builds its JSON document (else a daemon
// with a long followers list keeps the old list, the new one and the document at once).
template <class Fetch>
void step(CycleReport& report, const char* name, Fetch fetch, bool bulky = false) {
  std::shared_ptr<User> u = user.load();
  if (!u) return;
  Publisher& pub = publisher();
  const uint64_t mark = pub.fetchMark();
  auto fetched = fetch(*u);
  report.requests.emplace_back(name, outcomeText(fetched));
  using Record = std::remove_const_t<typename decltype(fetched.record)::element_type>;
  auto trim = [bulky] {
    if (bulky) malloc_trim(0);
  };
  if (fetched.record) {
    pub.storeFetched(*u, std::move(fetched.record), mark, trim);
  } else {
    trim();
    if (fetched.outcome == HelixOutcome::NothingCollected) pub.fetchedNothing<Record>(*u);
    pub.writeHeld<Record>(*u);
  }
}

int64_t currentMax(int64_t Settings::*field) {
  auto s = settings.load();
  return effectiveMax(s ? (*s).*field : 0);
}

}  // namespace

int64_t effectiveMax(int64_t configured) { return configured <= 0 ? -1 : configured; }

void handleSaves() { handleSavesWith(daemonHelixContext()); }

void handleSavesWith(const HelixContext& ctx) {
  if (!user.load()) return;
  CycleReport report;
  report.start = TimePoint::now();
  const auto began = std::chrono::steady_clock::now();

  step(report, "users", [&](User& u) { return fetchUser(ctx, u); });
  step(report, "channel", [&](User& u) { return fetchChannel(ctx, u); });

  const int64_t maxFollower = currentMax(&Settings::MaxFollowers);
  log::info("Fetch max follower: " + std::to_string(maxFollower));
  step(report, "followers", [&](User& u) { return fetchFollows(ctx, u, maxFollower); }, true);

  const int64_t maxSubs = currentMax(&Settings::MaxSubs);
  log::info("Fetch max subs: " + std::to_string(maxSubs));
  step(report, "subscriptions", [&](User& u) { return fetchSubs(ctx, u, maxSubs); }, true);

  step(report, "streams", [&](User& u) {
    auto r = fetchStreams(ctx, u);
    report.streamLive = r.ok();
    return r;
  });

  report.duration = std::chrono::steady_clock::now() - began;
  publisher().reportCycle(report);
}

}  // namespace of
