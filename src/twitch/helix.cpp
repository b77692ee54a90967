// The Helix requests: one page request with its waits and retries, one paged fetch written
// once over the page record, and the five requests built on it.
#include "twitch/helix.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "core/json_reader.h"
#include "log/log.h"
#include "model/records.h"
#include "model/globals.h"
#include "twitch/http_client.h"
#include "twitch/oauth.h"
#include "twitch/rate_limit.h"

namespace of {

// The answer of "/helix/channels/followers": one follower of the broadcaster's channel.
struct ChannelFollower {
  std::string UserID;
  std::string UserLogin;
  std::string UserName;
  TimePoint FollowedAt;
};

struct ChannelFollowers {
  int64_t Total = 0;
  RecordList<ChannelFollower> Data;
  std::shared_ptr<const TwitchPagination> Pagination;
};

template <>
const RecordTable& tableOf<ChannelFollower>() {
  static const RecordTable table = makeTable<ChannelFollower>(
      "ChannelFollower", {
                             field<&ChannelFollower::UserID>("UserID", "user_id"),
                             field<&ChannelFollower::UserLogin>("UserLogin", "user_login"),
                             field<&ChannelFollower::UserName>("UserName", "user_name"),
                             field<&ChannelFollower::FollowedAt>("FollowedAt", "followed_at"),
                         });
  return table;
}

template <>
const RecordTable& tableOf<ChannelFollowers>() {
  static const RecordTable table = makeTable<ChannelFollowers>(
      "ChannelFollowers", {
                              field<&ChannelFollowers::Total>("Total", "total"),
                              field<&ChannelFollowers::Data>("Data", "data"),
                              field<&ChannelFollowers::Pagination>("Pagination", "pagination"),
                          });
  return table;
}

namespace {

std::atomic<bool> followersFallback{false};

// The log messages of one kind of request.
struct RequestTexts {
  std::string_view create;
  std::string_view send;
  std::string_view decode;
  std::string_view nothing;
};

constexpr RequestTexts kStreamTexts{
    "Unable to create http request to get twitch streams data",
    "Unable to get twitch stream data",
    "Unable to parse twitch streams data",
    "No streams",
};
constexpr RequestTexts kChannelTexts{kStreamTexts.create, kStreamTexts.send,
                                     kStreamTexts.decode, "No channels"};
constexpr RequestTexts kSubsTexts{kStreamTexts.create, kStreamTexts.send, kStreamTexts.decode,
                                  "No subs"};
constexpr RequestTexts kFollowerTexts{
    "Unable to create http request to get twitch follower data",
    "Unable to get twitch follower data",
    "Unable to parse twitch followers data",
    "No followers",
};
constexpr RequestTexts kUserTexts{
    "Unable to create http request to get twitch user data",
    "Unable to get twitch user data",
    "Unable to parse twitch user data",
    "",
};

std::shared_ptr<const Settings> settingsOf(const HelixContext& ctx) {
  auto s = ctx.settings ? ctx.settings() : nullptr;
  return s ? s : std::make_shared<const Settings>();
}

std::string apiBase(const HelixContext& ctx) { return settingsOf(ctx)->TwitchApiURL; }

// "&first=N" when a page size is set.
std::string pageSizeQuery(const HelixContext& ctx) {
  int64_t n = settingsOf(ctx)->HelixPageSize;
  return n > 0 ? "&first=" + std::to_string(n) : std::string{};
}

HttpSender& httpOf(const HelixContext& ctx) { return ctx.http ? *ctx.http : defaultHttpClient(); }
HelixRateLimit& bucketOf(const HelixContext& ctx) {
  return ctx.rateLimit ? *ctx.rateLimit : helixRateLimit();
}

std::string failureText(std::string_view method, std::string_view url, std::string_view reason) {
  return methodWord(method) + " " + log::quote(url) + ": " + std::string(reason);
}

constexpr std::string_view kCutShort = "the wait was cut short: the daemon is stopping";

bool isPassingStatus(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// Logs one wait and sleeps it; false when the daemon is stopping.
bool waitFor(const HelixContext& ctx, Duration d, std::string_view url) {
  d = std::clamp<Duration>(d, Duration::zero(), ctx.pacing.longestWait);
  log::warning("Helix rate limit reached",
               {{"url", std::string(url)},
                {"wait", formatDuration(std::chrono::ceil<std::chrono::milliseconds>(d))}});
  return ctx.pacing.sleep(d);
}

// Waits for the reset when the bucket is known to be empty; false when cut short.
bool waitForBucket(const HelixContext& ctx, std::string_view url) {
  HelixRateLimit& bucket = bucketOf(ctx);
  auto until = bucket.emptyUntil();
  if (!until) return true;
  Duration d = *until - ctx.pacing.now();
  if (d > Duration::zero() && !waitFor(ctx, d, url)) return false;
  bucket.refilled();
  return true;
}

// How long a 429 asks to wait: until its Ratelimit-Reset, else the default. At least the
// first retry's pause, since the bucket is empty at this moment.
Duration waitAfter429(const HelixContext& ctx, const HttpResponse& answer) {
  auto reset = rateLimitReset(answer);
  Duration d = reset ? Duration(*reset - ctx.pacing.now()) : ctx.pacing.rateLimitDefault;
  return std::max(d, ctx.pacing.firstRetry);
}

// One authorised request as it went in the end, after the waits and retries.
struct Sent {
  enum Kind {
    Answered,   // `answer` holds an answer with a complete body (any status)
    Broken,     // `answer` holds an answer whose body broke off (see readError)
    NotSent,    // no answer: `error` says why
  } kind = NotSent;
  std::optional<HttpResponse> answer;
  std::string error;
};

// Sends `request` with the user's authorisation: waits while the bucket is empty; after a
// 429 waits and sends again (at most rateLimitRetries times); when `retryFaults`, sends
// again after a 500, 502, 503, 504 or a broken or failed connection, after the first and
// then the second retry pause.
Sent sendAuthorized(const HelixContext& ctx, const User& user, HttpRequest request,
                    bool retryFaults) {
  const HelixPacing& pacing = ctx.pacing;
  int faults = 0;
  int limited = 0;
  for (;;) {
    Sent out;
    if (!waitForBucket(ctx, request.url)) {
      out.error = failureText(request.method, request.url, kCutShort);
      return out;
    }
    AuthorizedClient client(ctx.oauthConfig ? ctx.oauthConfig() : nullptr,
                            ctx.token ? ctx.token(user) : user.Token.load(), httpOf(ctx));
    HttpRequest attempt = request;
    attempt.deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           pacing.pageTimeLimit);
    Result<HttpResponse> answer = client.send(std::move(attempt));
    if (answer) {
      bucketOf(ctx).observe(*answer);
      out.kind = answer->readError.empty() ? Sent::Answered : Sent::Broken;
      if (out.kind == Sent::Broken)
        out.error = failureText(request.method, request.url, answer->readError);
      out.answer = std::move(answer).value();
    } else {
      out.error = answer.error().message;
    }

    if (out.kind == Sent::Answered && out.answer->status == 429 &&
        limited < pacing.rateLimitRetries) {
      ++limited;
      if (!waitFor(ctx, waitAfter429(ctx, *out.answer), request.url)) {
        out = Sent{};
        out.error = failureText(request.method, request.url, kCutShort);
        return out;
      }
      bucketOf(ctx).refilled();
      continue;
    }
    // A refresh that failed sent nothing: sending again would fail the same way.
    const bool sentSomething = out.answer || client.usedToken();
    const bool passing = out.kind != Sent::Answered || isPassingStatus(out.answer->status);
    if (retryFaults && passing && sentSomething && faults < 2) {
      Duration pause = faults++ == 0 ? pacing.firstRetry : pacing.secondRetry;
      if (!pacing.sleep(pause)) {
        out = Sent{};
        out.error = failureText(request.method, request.url, kCutShort);
        return out;
      }
      continue;
    }
    return out;
  }
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// One Helix GET with "Client-ID". A failure to create or send is logged here.
Sent requestPage(const HelixContext& ctx, const User& user, const std::string& url,
                 const RequestTexts& texts) {
  if (Status valid = checkRequestURL(url); !valid) {
    log::error(texts.create, {{"error", valid.error().message}});
    Sent out;
    out.error = valid.error().message;
    return out;
  }
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Client-ID", settingsOf(ctx)->ClientID}};
  Sent sent = sendAuthorized(ctx, user, std::move(request), /*retryFaults=*/true);
  if (sent.kind == Sent::NotSent) log::error(texts.send, {{"error", sent.error}});
  return sent;
}

enum class Paging {
  Done,    // the loop ended normally; the collection is to be stored (or is empty)
  Failed,  // a page could not be had; everything collected is dropped (see `error`)
  Gone,    // the first page answered 410 and the caller asked to be told
};

struct PagingEnd {
  Paging how = Paging::Done;
  std::string error;  // Failed: the failure's text
};

// The paging loop shared by every list request. `take(page)` appends the records of a page
// that has some and returns how many have been collected so far; `last(page)` sees the page
// without records that ended the loop, if one did. The max rule is checked only after a
// whole page; max < 0 means no limit. An answer that is not a success fails the request:
// on a later page with an error record naming the status; on the first page the body is
// read as before (an error document is a page without records) and nothing is collected.
template <class Page, class Take, class Last>
PagingEnd fetchPaged(const HelixContext& ctx, const User& user, const std::string& firstUrl,
                     const RequestTexts& texts, int64_t max, Take take, Last last,
                     bool reportGone = false) {
  std::string suffix;
  bool first = true;
  for (;;) {
    const std::string url = firstUrl + suffix;
    Sent sent = requestPage(ctx, user, url, texts);
    if (sent.kind == Sent::NotSent) return {Paging::Failed, sent.error};
    if (sent.kind == Sent::Broken) {
      log::error(texts.send, {{"error", sent.error}});
      return {Paging::Failed, sent.error};
    }
    HttpResponse& answer = *sent.answer;
    if (first && reportGone && answer.status == 410) return {Paging::Gone, {}};
    if (!isSuccess(answer.status)) {
      std::string error = failureText("GET", url, answer.statusLine);
      if (first) {
        Page page;
        if (Status s = decodeJson(answer.body, page, JsonMode::FirstValue); !s)
          log::error(texts.decode, {{"error", s.error().message}});
        log::info(texts.nothing);
      } else {
        log::error(texts.send, {{"error", error}});
      }
      return {Paging::Failed, std::move(error)};
    }
    first = false;

    Page page;
    if (Status s = decodeJson(answer.body, page, JsonMode::FirstValue); !s)
      log::error(texts.decode, {{"error", s.error().message}});
    sent.answer.reset();  // the body is done with

    if (!page.Data || page.Data->empty()) {
      last(page);
      return {Paging::Done, {}};
    }
    const size_t collected = take(page);
    if (!page.Pagination || page.Pagination->Cursor.empty()) return {Paging::Done, {}};
    if (max >= 0 && collected >= static_cast<uint64_t>(max)) return {Paging::Done, {}};
    suffix = "&after=" + page.Pagination->Cursor;
  }
}

template <class Record>
HelixResult<Record> failed(std::string error) {
  HelixResult<Record> r;
  r.outcome = HelixOutcome::Failed;
  r.error = std::move(error);
  return r;
}

template <class Record>
HelixResult<Record> collected(std::shared_ptr<const Record> record) {
  HelixResult<Record> r;
  r.record = std::move(record);
  r.outcome = HelixOutcome::Ok;
  return r;
}

// The end of a list request: a failure as it was; an empty collection logs the
// nothing-collected message; anything else is the result.
template <class Record>
HelixResult<Record> finish(PagingEnd end, const RequestTexts& texts,
                           std::shared_ptr<const Record> record, bool empty) {
  if (end.how == Paging::Failed) {
    return failed<Record>(std::move(end.error));
  }
  if (empty) {
    log::info(texts.nothing);
    return {};
  }
  return collected(std::move(record));
}

// The first record over all pages of a channels or streams request.
template <class Page, class Record>
HelixResult<Record> fetchFirst(const HelixContext& ctx, const User& user, const std::string& url,
                               const RequestTexts& texts) {
  std::shared_ptr<const Record> firstRecord;
  size_t count = 0;
  PagingEnd end = fetchPaged<Page>(ctx, user, url, texts, -1, [&](Page& page) {
    for (auto& r : *page.Data) {
      if (!r) continue;
      if (!firstRecord) firstRecord = r;
      ++count;
    }
    return count;
  }, [](Page&) {});
  return finish<Record>(std::move(end), texts, firstRecord, !firstRecord);
}

// Appends the page's non-null records to the aggregate's list.
template <class Aggregate, class Page>
size_t appendRecords(Aggregate& into, Page& page) {
  if (!into.Data) into.Data.emplace();
  for (auto& r : *page.Data)
    if (r) into.Data->push_back(std::move(r));
  return into.Data->size();
}

// Followers from "/helix/channels/followers", mapped onto the follow records.
HelixResult<TwitchFollowers> fetchChannelFollowers(const HelixContext& ctx, const User& user,
                                                   int64_t max) {
  auto agg = std::make_shared<TwitchFollowers>();
  std::optional<int64_t> totalOnly;
  const std::string url = apiBase(ctx) + "/helix/channels/followers?broadcaster_id=" + user.ID +
                          pageSizeQuery(ctx);
  PagingEnd end = fetchPaged<ChannelFollowers>(
      ctx, user, url, kFollowerTexts, max, [&](ChannelFollowers& page) {
        agg->Total = page.Total;
        if (!agg->Data) agg->Data.emplace();
        for (const auto& c : *page.Data) {
          if (!c) continue;
          auto f = std::make_shared<TwitchFollower>();
          f->FromID = c->UserID;
          f->FromName = c->UserName;
          f->ToID = user.ID;
          f->ToName = user.DisplayName;
          f->FollowedAt = c->FollowedAt;
          agg->Data->push_back(std::move(f));
        }
        return agg->Data->size();
      },
      [&](ChannelFollowers& page) { totalOnly = page.Total; });
  const bool empty = !agg->Data || agg->Data->empty();
  if (end.how == Paging::Done && empty && totalOnly && *totalOnly > 0) {
    // Without the scope "moderator:read:followers" the service sends the total and no list:
    // the total is still worth keeping, with an empty list.
    agg->Total = *totalOnly;
    agg->Data.emplace();
    return collected<TwitchFollowers>(std::move(agg));
  }
  return finish<TwitchFollowers>(std::move(end), kFollowerTexts, std::move(agg), empty);
}

}  // namespace

HelixContext daemonHelixContext() {
  HelixContext ctx;
  ctx.settings = [] { return settings.load(); };
  ctx.oauthConfig = [] { return twitchOauthConfig.load(); };
  ctx.token = [](const User& u) { return u.Token.load(); };
  return ctx;
}

bool followersFallbackActive() { return followersFallback.load(); }
void resetFollowersFallback() { followersFallback.store(false); }

HelixResult<TwitchUser> fetchUser(const HelixContext& ctx, const User& user) {
  Sent sent = requestPage(ctx, user, apiBase(ctx) + "/helix/users", kUserTexts);
  if (sent.kind == Sent::NotSent) return failed<TwitchUser>(std::move(sent.error));
  if (sent.kind == Sent::Broken) {
    // The users request names the read failure alone, as it always has.
    log::error("Unable to get response body for user data", {{"error", sent.answer->readError}});
    return failed<TwitchUser>(sent.answer->readError);
  }
  Result<UsersMap> users = decodeUsersMap(sent.answer->body);
  if (!users) {
    log::error(kUserTexts.decode, {{"error", users.error().message}});
    return failed<TwitchUser>(users.error().message);
  }
  if (!isSuccess(sent.answer->status))
    return failed<TwitchUser>(failureText("GET", apiBase(ctx) + "/helix/users",
                                          sent.answer->statusLine));
  auto it = users->find("data");
  if (it == users->end() || !it->second || it->second->empty() || !it->second->front())
    return failed<TwitchUser>("twitch answered without user data");
  return collected<TwitchUser>(it->second->front());
}

HelixResult<TwitchChannel> fetchChannel(const HelixContext& ctx, const User& user) {
  return fetchFirst<TwitchChannels, TwitchChannel>(
      ctx, user, apiBase(ctx) + "/helix/channels?broadcaster_id=" + user.ID, kChannelTexts);
}

HelixResult<TwitchStream> fetchStreams(const HelixContext& ctx, const User& user) {
  return fetchFirst<TwitchStreams, TwitchStream>(
      ctx, user, apiBase(ctx) + "/helix/streams?user_id=" + user.ID, kStreamTexts);
}

HelixResult<TwitchSubscriptions> fetchSubs(const HelixContext& ctx, const User& user,
                                           int64_t max) {
  auto agg = std::make_shared<TwitchSubscriptions>();
  PagingEnd end = fetchPaged<TwitchSubscriptions>(
      ctx, user,
      apiBase(ctx) + "/helix/subscriptions?broadcaster_id=" + user.ID + pageSizeQuery(ctx),
      kSubsTexts, max,
      [&](TwitchSubscriptions& page) {
        agg->Total = page.Total;
        agg->Points = page.Points;
        return appendRecords(*agg, page);
      },
      [](TwitchSubscriptions&) {});
  const bool empty = !agg->Data || agg->Data->empty();
  return finish<TwitchSubscriptions>(std::move(end), kSubsTexts, std::move(agg), empty);
}

HelixResult<TwitchFollowers> fetchFollows(const HelixContext& ctx, const User& user,
                                          int64_t max) {
  if (followersFallback.load()) return fetchChannelFollowers(ctx, user, max);
  auto agg = std::make_shared<TwitchFollowers>();
  PagingEnd end = fetchPaged<TwitchFollowers>(
      ctx, user, apiBase(ctx) + "/helix/users/follows?to_id=" + user.ID + pageSizeQuery(ctx),
      kFollowerTexts, max,
      [&](TwitchFollowers& page) {
        agg->Total = page.Total;
        return appendRecords(*agg, page);
      },
      [](TwitchFollowers&) {}, /*reportGone=*/true);
  if (end.how == Paging::Gone) {
    if (!followersFallback.exchange(true)) log::info("Followers: using /helix/channels/followers");
    return fetchChannelFollowers(ctx, user, max);
  }
  const bool empty = !agg->Data || agg->Data->empty();
  return finish<TwitchFollowers>(std::move(end), kFollowerTexts, std::move(agg), empty);
}

namespace {

template <class Record>
void storeInto(SharedRef<const Record>& slot, HelixResult<Record> r) {
  if (r.record) slot.store(std::move(r.record));
}

}  // namespace

Status getUser(User& user, const HelixContext& ctx) {
  HelixResult<TwitchUser> r = fetchUser(ctx, user);
  if (!r.record) return Error{r.error};
  user.TwitchUser.store(std::move(r.record));
  return {};
}

void getChannel(User& user, const HelixContext& ctx) {
  storeInto(user.TwitchChannel, fetchChannel(ctx, user));
}

void getFollows(User& user, int64_t max, const HelixContext& ctx) {
  storeInto(user.TwitchFollowers, fetchFollows(ctx, user, max));
}

void getSubs(User& user, int64_t max, const HelixContext& ctx) {
  storeInto(user.TwitchSubscriptions, fetchSubs(ctx, user, max));
}

void getStreams(User& user, const HelixContext& ctx) {
  storeInto(user.TwitchStream, fetchStreams(ctx, user));
}

Result<HttpResponse> helixRequest(const HelixContext& ctx, const User& user,
                                  std::string_view method, std::string_view pathAndQuery,
                                  std::string jsonBody) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = apiBase(ctx) + std::string(pathAndQuery);
  request.headers = {{"Client-ID", settingsOf(ctx)->ClientID}};
  if (!jsonBody.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(jsonBody);
  Sent sent = sendAuthorized(ctx, user, std::move(request), /*retryFaults=*/false);
  if (sent.kind == Sent::NotSent) return Error{std::move(sent.error)};
  if (sent.kind == Sent::Broken) return Error{std::move(sent.error)};
  return std::move(*sent.answer);
}

}  // namespace of
