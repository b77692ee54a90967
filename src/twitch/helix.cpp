// The Helix requests: one paged fetch written once over the page record, and the five
// requests built on it.
#include "twitch/helix.h"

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

std::string apiBase() {
  auto s = settings.load();
  return s ? s->TwitchApiURL : Settings{}.TwitchApiURL;
}

// One authorised GET: a new client from the configuration and the user's token of this
// moment, the "Client-ID" of the current settings. A failure is logged here and returned.
Result<HttpResponse> requestPage(User& user, const std::string& url, std::string_view createMsg,
                                 std::string_view sendMsg) {
  AuthorizedClient client(twitchOauthConfig.load(), user.Token.load());
  if (Status valid = checkRequestURL(url); !valid) {
    log::error(createMsg, {{"error", valid.error().message}});
    return valid.error();
  }
  auto s = settings.load();
  Result<HttpResponse> answer = client.get(url, {{"Client-ID", s ? s->ClientID : ""}});
  if (!answer) log::error(sendMsg, {{"error", answer.error().message}});
  return answer;
}

enum class Outcome {
  Done,    // the loop ended normally; the collection is to be stored (or is empty)
  Failed,  // a page could not be requested; everything collected is dropped
  Gone,    // the first page answered 410 and the caller asked to be told
};

// The paging loop shared by every list request. `take(page)` appends the records of a page
// that has some and returns how many have been collected so far; `last(page)` sees the page
// without records that ended the loop, if one did. The max rule is checked only after a
// whole page; max < 0 means no limit.
template <class Page, class Take, class Last>
Outcome fetchPaged(User& user, const std::string& firstUrl, const RequestTexts& texts,
                   int64_t max, Take take, Last last, bool reportGone = false) {
  std::string suffix;
  bool first = true;
  for (;;) {
    Result<HttpResponse> answer = requestPage(user, firstUrl + suffix, texts.create, texts.send);
    if (!answer) return Outcome::Failed;
    if (first && reportGone && answer->status == 410) return Outcome::Gone;
    first = false;

    Page page;
    if (Status s = decodeJson(answer->body, page, JsonMode::FirstValue); !s)
      log::error(texts.decode, {{"error", s.error().message}});
    answer = Error{};  // the body is done with

    if (!page.Data || page.Data->empty()) {
      last(page);
      return Outcome::Done;
    }
    const size_t collected = take(page);
    if (!page.Pagination || page.Pagination->Cursor.empty()) return Outcome::Done;
    if (max >= 0 && collected >= static_cast<uint64_t>(max)) return Outcome::Done;
    suffix = "&after=" + page.Pagination->Cursor;
  }
}

// The first record over all pages of a channels or streams request.
template <class Page, class Record>
void fetchFirst(User& user, const std::string& url, const RequestTexts& texts,
                SharedRef<const Record>& slot) {
  std::shared_ptr<const Record> firstRecord;
  size_t count = 0;
  Outcome o = fetchPaged<Page>(user, url, texts, -1, [&](Page& page) {
    for (auto& r : *page.Data) {
      if (!r) continue;
      if (!firstRecord) firstRecord = r;
      ++count;
    }
    return count;
  }, [](Page&) {});
  if (o == Outcome::Failed) return;
  if (!firstRecord) {
    log::info(texts.nothing);
    return;
  }
  slot.store(std::move(firstRecord));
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
void getChannelFollowers(User& user, int64_t max) {
  auto agg = std::make_shared<TwitchFollowers>();
  std::optional<int64_t> totalOnly;
  const std::string url = apiBase() + "/helix/channels/followers?broadcaster_id=" + user.ID;
  Outcome o = fetchPaged<ChannelFollowers>(
      user, url, kFollowerTexts, max, [&](ChannelFollowers& page) {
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
  if (o == Outcome::Failed) return;
  if (!agg->Data || agg->Data->empty()) {
    // Without the scope "moderator:read:followers" the service sends the total and no list:
    // the total is still worth keeping, with an empty list.
    if (totalOnly && *totalOnly > 0) {
      agg->Total = *totalOnly;
      agg->Data.emplace();
      user.TwitchFollowers.store(std::move(agg));
      return;
    }
    log::info(kFollowerTexts.nothing);
    return;
  }
  user.TwitchFollowers.store(std::move(agg));
}

}  // namespace

bool followersFallbackActive() { return followersFallback.load(); }
void resetFollowersFallback() { followersFallback.store(false); }

Status getUser(User& user) {
  Result<HttpResponse> answer = requestPage(user, apiBase() + "/helix/users",
                                            "Unable to create http request to get twitch user data",
                                            "Unable to get twitch user data");
  if (!answer) return answer.error();
  if (!answer->readError.empty()) {
    Error e{answer->readError};
    log::error("Unable to get response body for user data", {{"error", e.message}});
    return e;
  }
  Result<UsersMap> users = decodeUsersMap(answer->body);
  if (!users) {
    log::error("Unable to parse twitch user data", {{"error", users.error().message}});
    return users.error();
  }
  auto it = users->find("data");
  if (it == users->end() || !it->second || it->second->empty() || !it->second->front())
    return Error{"twitch answered without user data"};
  user.TwitchUser.store(it->second->front());
  return {};
}

void getChannel(User& user) {
  fetchFirst<TwitchChannels>(user, apiBase() + "/helix/channels?broadcaster_id=" + user.ID,
                             kChannelTexts, user.TwitchChannel);
}

void getStreams(User& user) {
  fetchFirst<TwitchStreams>(user, apiBase() + "/helix/streams?user_id=" + user.ID, kStreamTexts,
                            user.TwitchStream);
}

void getSubs(User& user, int64_t max) {
  auto agg = std::make_shared<TwitchSubscriptions>();
  Outcome o = fetchPaged<TwitchSubscriptions>(
      user, apiBase() + "/helix/subscriptions?broadcaster_id=" + user.ID, kSubsTexts, max,
      [&](TwitchSubscriptions& page) {
        agg->Total = page.Total;
        agg->Points = page.Points;
        return appendRecords(*agg, page);
      },
      [](TwitchSubscriptions&) {});
  if (o == Outcome::Failed) return;
  if (!agg->Data || agg->Data->empty()) {
    log::info(kSubsTexts.nothing);
    return;
  }
  user.TwitchSubscriptions.store(std::move(agg));
}

void getFollows(User& user, int64_t max) {
  if (followersFallback.load()) {
    getChannelFollowers(user, max);
    return;
  }
  auto agg = std::make_shared<TwitchFollowers>();
  Outcome o = fetchPaged<TwitchFollowers>(
      user, apiBase() + "/helix/users/follows?to_id=" + user.ID, kFollowerTexts, max,
      [&](TwitchFollowers& page) {
        agg->Total = page.Total;
        return appendRecords(*agg, page);
      },
      [](TwitchFollowers&) {}, /*reportGone=*/true);
  if (o == Outcome::Gone) {
    if (!followersFallback.exchange(true)) log::info("Followers: using /helix/channels/followers");
    getChannelFollowers(user, max);
    return;
  }
  if (o == Outcome::Failed) return;
  if (!agg->Data || agg->Data->empty()) {
    log::info(kFollowerTexts.nothing);
    return;
  }
  user.TwitchFollowers.store(std::move(agg));
}

}  // namespace of
