// The five Helix requests made for the signed-in broadcaster, and one authorised request for
// the rest of Helix (EventSub subscriptions). Each page goes out through an authorised client
// built anew from the context's OAuth configuration and token of that moment, waits for the
// shared rate-limit bucket, and is sent again after a 429 or a passing fault. The fetches
// return their record and outcome and store nothing; failures are logged here. Safe to call
// from any thread; a call holds no lock while it waits for the network or the bucket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/duration.h"
#include "core/result.h"
#include "model/oauth_token.h"
#include "model/records.h"
#include "model/settings.h"
#include "model/user.h"
#include "twitch/http_client.h"
#include "twitch/rate_limit.h"

namespace of {

// How long Helix requests wait, and on which clocks; tests shrink these.
struct HelixPacing {
  // After a 500, 502, 503, 504 or a broken connection the page is sent again after these.
  Duration firstRetry = std::chrono::seconds(1);
  Duration secondRetry = std::chrono::seconds(4);
  // After a 429: until its Ratelimit-Reset, or this long without one; never longer than
  // `longestWait` (which also bounds a wait for an empty bucket); at most `rateLimitRetries`.
  Duration rateLimitDefault = std::chrono::seconds(60);
  Duration longestWait = std::chrono::seconds(65);
  int rateLimitRetries = 3;
  // A page still arriving after this long counts as a broken connection (steady clock).
  Duration pageTimeLimit = std::chrono::minutes(2);
  // The wall clock that Ratelimit-Reset is compared with.
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  // Sleeps; false when the daemon is stopping (the request then fails).
  std::function<bool(Duration)> sleep = [](Duration d) { return helixWaits().sleepFor(d); };
};

// Everything a Helix request uses beyond its arguments. Each function is called anew for
// every page, so a settings reload or token replacement between two pages is seen.
struct HelixContext {
  HttpSender* http = nullptr;  // null: defaultHttpClient()
  std::function<std::shared_ptr<const Settings>()> settings;        // ClientID, API URL, page size
  std::function<std::shared_ptr<const OAuthConfig>()> oauthConfig;  // serves a token refresh
  std::function<std::shared_ptr<const OAuthToken>(const User&)> token;
  HelixRateLimit* rateLimit = nullptr;  // null: helixRateLimit()
  HelixPacing pacing;
};

// The daemon's context: the process-wide settings, OAuth configuration, HTTP client, bucket
// and wait gate, and the user's own token.
HelixContext daemonHelixContext();

// How a request ended.
enum class HelixOutcome {
  Ok,                // a record was collected
  NothingCollected,  // the answers held no record
  Failed,            // see `error`
};

template <class Record>
struct HelixResult {
  std::shared_ptr<const Record> record;  // set exactly when outcome is Ok
  HelixOutcome outcome = HelixOutcome::NothingCollected;
  std::string error;  // the failure's text when outcome is Failed

  bool ok() const { return outcome == HelixOutcome::Ok; }
};

// "ok", "nothing collected", or the failure's text.
template <class Record>
std::string outcomeText(const HelixResult<Record>& r) {
  switch (r.outcome) {
    case HelixOutcome::Ok: return "ok";
    case HelixOutcome::NothingCollected: return "nothing collected";
    case HelixOutcome::Failed: return r.error;
  }
  return r.error;
}

// "/helix/users": the first element of "data". An absent or empty "data" list fails with a
// text of its own and no log record.
HelixResult<TwitchUser> fetchUser(const HelixContext& ctx, const User& user);

// "/helix/channels?broadcaster_id=<ID>": the first channel over all pages.
HelixResult<TwitchChannel> fetchChannel(const HelixContext& ctx, const User& user);

// The followers of the broadcaster, paged until `max` records are collected (checked after a
// whole page; -1: no limit). Asks "/helix/users/follows?to_id=<ID>"; when that first page
// answers 410 Gone, the call (and every later one in this process) uses
// "/helix/channels/followers?broadcaster_id=<ID>" instead. A setting helix_page_size of
// 1..100 adds "&first=<N>".
HelixResult<TwitchFollowers> fetchFollows(const HelixContext& ctx, const User& user,
                                          int64_t max);

// "/helix/subscriptions?broadcaster_id=<ID>", paged like fetchFollows.
HelixResult<TwitchSubscriptions> fetchSubs(const HelixContext& ctx, const User& user,
                                           int64_t max);

// "/helix/streams?user_id=<ID>": the first stream over all pages.
HelixResult<TwitchStream> fetchStreams(const HelixContext& ctx, const User& user);

// Fetch and store into the user's slot when a record came back (the user store's use at
// sign-in and start). getUser's failure is the fetch's error.
Status getUser(User& user, const HelixContext& ctx = daemonHelixContext());
void getChannel(User& user, const HelixContext& ctx = daemonHelixContext());
void getFollows(User& user, int64_t max, const HelixContext& ctx = daemonHelixContext());
void getSubs(User& user, int64_t max, const HelixContext& ctx = daemonHelixContext());
void getStreams(User& user, const HelixContext& ctx = daemonHelixContext());

// One authorised request to the Helix API beside the fetches (for example POST
// "/helix/eventsub/subscriptions"): `method` to the API URL followed by `pathAndQuery`, with
// "Client-ID", "Authorization" (an expired token refreshed for this request only) and, when
// `jsonBody` is not empty, "Content-Type: application/json". It waits for an empty bucket,
// keeps the answer's limits, and after a 429 waits and sends again (as the fetches do); it
// never resends after other failures, since the request may have been carried out. Any
// status is a result; a failure is the HTTP client's (or the refresh's) text.
Result<HttpResponse> helixRequest(const HelixContext& ctx, const User& user,
                                  std::string_view method, std::string_view pathAndQuery,
                                  std::string jsonBody = {});

// Whether fetchFollows has switched to "/helix/channels/followers" in this process; and the
// test seam that forgets the switch.
bool followersFallbackActive();
void resetFollowersFallback();

}  // namespace of
