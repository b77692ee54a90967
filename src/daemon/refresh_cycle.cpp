// The refresh cycle. `user` is read anew at every step, so a sign-in during a cycle takes
// effect for the steps that remain.
#include "daemon/refresh_cycle.h"

#include <malloc.h>

#include <string>

#include "log/log.h"
#include "model/records.h"
#include "model/globals.h"
#include "output/writers.h"
#include "twitch/helix.h"

namespace of {

namespace {

// Runs `fetch` on the current user and stores what it returns, then writes the record its
// slot holds, if any.
// `bulky`: the record may be a large list; the one it replaced has just been freed, and its
// pages go back to the system before the writer builds its JSON document (else a daemon
// with a long followers list keeps the old list, the new one and the document at once).
template <class Fetch, class Record>
void step(Fetch fetch, SharedRef<const Record> User::*slot, bool bulky = false) {
  std::shared_ptr<User> u = user.load();
  if (!u) return;
  HelixResult<Record> fetched = fetch(*u);
  if (fetched.record) ((*u).*slot).store(std::move(fetched.record));
  if (bulky) malloc_trim(0);
  if (auto record = ((*u).*slot).load()) SaveFiles(*record);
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

  step([&](User& u) { return fetchUser(ctx, u); }, &User::TwitchUser);
  step([&](User& u) { return fetchChannel(ctx, u); }, &User::TwitchChannel);

  const int64_t maxFollower = currentMax(&Settings::MaxFollowers);
  log::info("Fetch max follower: " + std::to_string(maxFollower));
  step([&](User& u) { return fetchFollows(ctx, u, maxFollower); }, &User::TwitchFollowers, true);

  const int64_t maxSubs = currentMax(&Settings::MaxSubs);
  log::info("Fetch max subs: " + std::to_string(maxSubs));
  step([&](User& u) { return fetchSubs(ctx, u, maxSubs); }, &User::TwitchSubscriptions, true);

  step([&](User& u) { return fetchStreams(ctx, u); }, &User::TwitchStream);
}

}  // namespace of
