// The Twitch Helix records with their field tables: plain structs, immutable once published
// (a newer fetch stores a new record). Safe to read from any thread once stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/field_spec.h"
#include "core/json_reader.h"
#include "core/time_point.h"

namespace of {

template <class T>
using RecordList = std::optional<std::vector<std::shared_ptr<const T>>>;

struct TwitchUser {
  std::string ID;
  std::string Login;
  std::string DisplayName;
  std::string Type;
  std::string BroadcasterType;
  std::string Description;
  std::string ProfileImage;
  std::string OfflineImageURL;
  int64_t ViewCount = 0;
};

struct TwitchChannel {
  std::string BroadcasterID;
  std::string BroadcasterLogin;
  std::string BroadcasterName;
  std::string BroadcasterLanguage;
  std::string GameID;
  std::string GameName;
  std::string Title;
  int64_t Delay = 0;  // a machine-word integer
};

struct TwitchStream {
  std::string GameID;
  std::string ID;
  std::string Language;
  TimePoint StartedAt;
  std::optional<std::vector<std::string>> TagIDs;
  std::string ThumbnailURL;
  std::string Title;
  std::string Type;
  std::string UserID;
  std::string UserName;
  int64_t ViewerCount = 0;  // a machine-word integer
};

struct TwitchFollower {
  std::string FromID;
  std::string FromName;
  std::string ToID;
  std::string ToName;
  TimePoint FollowedAt;
};

struct TwitchSubscription {
  std::string BroadcasterID;
  std::string BroadcasterLogin;
  std::string BroadcasterName;
  std::string GifterID;
  std::string GifterLogin;
  std::string GifterName;
  bool IsGift = false;
  std::string Tier;  // read from "tier" or "gift", written under "gift"
  std::string PlanName;
  std::string UserID;
  std::string UserLogin;
  std::string UserName;
};

struct TwitchPagination {
  std::string Cursor;
};

struct TwitchChannels {
  RecordList<TwitchChannel> Data;
  std::shared_ptr<const TwitchPagination> Pagination;
};

struct TwitchStreams {
  RecordList<TwitchStream> Data;
  std::shared_ptr<const TwitchPagination> Pagination;
};

// One followers page, and the aggregate of all pages that the User holds.
struct TwitchFollowers {
  int64_t Total = 0;
  RecordList<TwitchFollower> Data;
  std::shared_ptr<const TwitchPagination> Pagination;
};

// One subscriptions page, and the aggregate of all pages that the User holds.
struct TwitchSubscriptions {
  RecordList<TwitchSubscription> Data;
  std::shared_ptr<const TwitchPagination> Pagination;
  int64_t Total = 0;
  int64_t Points = 0;
};

template <> const RecordTable& tableOf<TwitchUser>();
template <> const RecordTable& tableOf<TwitchChannel>();
template <> const RecordTable& tableOf<TwitchStream>();
template <> const RecordTable& tableOf<TwitchFollower>();
template <> const RecordTable& tableOf<TwitchSubscription>();
template <> const RecordTable& tableOf<TwitchPagination>();
template <> const RecordTable& tableOf<TwitchChannels>();
template <> const RecordTable& tableOf<TwitchStreams>();
template <> const RecordTable& tableOf<TwitchFollowers>();
template <> const RecordTable& tableOf<TwitchSubscriptions>();

// The users request's document ("data" is looked up by the caller, exactly).
using UsersMap = ListMap<TwitchUser>;
inline Result<UsersMap> decodeUsersMap(std::string_view body) {
  return decodeListMap<TwitchUser>(body);
}

}  // namespace of
