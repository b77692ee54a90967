/*
 * Ties the members of each Twitch record to the keys they go by, one table per record type. Single
 * records come first, then the list records that wrap them under "data". Each table is a
 * function-local static, built on the first call of its tableOf and shared by reference from then
 * on. The label rules search the user, channel and stream tables, so a key changed there also
 * changes which placeholders are accepted.
 */
#include "model/records.h"

namespace of {

// The language makes other threads wait while the first call builds the table, so no lock is
// needed, and the reference stays good for the rest of the run. Member name and key can differ by
// more than case: ProfileImage goes by "profile_image_url".
template <>
const RecordTable& tableOf<TwitchUser>() {
  static const RecordTable table = makeTable<TwitchUser>("TwitchUser", {
      field<&TwitchUser::ID>("ID", "id"),
      field<&TwitchUser::Login>("Login", "login"),
      field<&TwitchUser::DisplayName>("DisplayName", "display_name"),
      field<&TwitchUser::Type>("Type", "type"),
      field<&TwitchUser::BroadcasterType>("BroadcasterType", "broadcaster_type"),
      field<&TwitchUser::Description>("Description", "description"),
      field<&TwitchUser::ProfileImage>("ProfileImage", "profile_image_url"),
      field<&TwitchUser::OfflineImageURL>("OfflineImageURL", "offline_image_url"),
      field<&TwitchUser::ViewCount>("ViewCount", "view_count"),
  });
  return table;
}

// Delay states its kind outright, where the other entries leave it to field. Int is among the
// kinds the label rules accept, so "channel.delay" can stand in a template.
template <>
const RecordTable& tableOf<TwitchChannel>() {
  static const RecordTable table = makeTable<TwitchChannel>("TwitchChannel", {
      field<&TwitchChannel::BroadcasterID>("BroadcasterID", "broadcaster_id"),
      field<&TwitchChannel::BroadcasterLogin>("BroadcasterLogin", "broadcaster_login"),
      field<&TwitchChannel::BroadcasterName>("BroadcasterName", "broadcaster_name"),
      field<&TwitchChannel::BroadcasterLanguage>("BroadcasterLanguage", "broadcaster_language"),
      field<&TwitchChannel::GameID>("GameID", "game_id"),
      field<&TwitchChannel::GameName>("GameName", "game_name"),
      field<&TwitchChannel::Title>("Title", "title"),
      field<&TwitchChannel::Delay>("Delay", "delay", FieldKind::Int),
  });
  return table;
}

// Keys are compared letter for letter by the label rules: "stream.viewer_count" is found here,
// "stream.ViewerCount" is not.
template <>
const RecordTable& tableOf<TwitchStream>() {
  static const RecordTable table = makeTable<TwitchStream>("TwitchStream", {
      field<&TwitchStream::GameID>("GameID", "game_id"),
      field<&TwitchStream::ID>("ID", "id"),
      field<&TwitchStream::Language>("Language", "language"),
      field<&TwitchStream::StartedAt>("StartedAt", "started_at"),
      field<&TwitchStream::TagIDs>("TagIDs", "tag_ids"),
      field<&TwitchStream::ThumbnailURL>("ThumbnailURL", "thumbnail_url"),
      field<&TwitchStream::Title>("Title", "title"),
      field<&TwitchStream::Type>("Type", "type"),
      field<&TwitchStream::UserID>("UserID", "user_id"),
      field<&TwitchStream::UserName>("UserName", "user_name"),
      field<&TwitchStream::ViewerCount>("ViewerCount", "viewer_count", FieldKind::Int),
  });
  return table;
}

// The label rules do not search this table, so adding a key here creates no placeholder. The
// "from" pair is the account that follows, the "to" pair the one followed.
template <>
const RecordTable& tableOf<TwitchFollower>() {
  static const RecordTable table = makeTable<TwitchFollower>("TwitchFollower", {
      field<&TwitchFollower::FromID>("FromID", "from_id"),
      field<&TwitchFollower::FromName>("FromName", "from_name"),
      field<&TwitchFollower::ToID>("ToID", "to_id"),
      field<&TwitchFollower::ToName>("ToName", "to_name"),
      field<&TwitchFollower::FollowedAt>("FollowedAt", "followed_at"),
  });
  return table;
}

// Beware of two similar keys: "is_gift" tells whether the subscription was given, while "gift"
// holds the tier. Dropping the read option from the Tier entry would lose the tier in Twitch's
// replies; renaming its first part would break whoever reads the files or /data.
template <>
const RecordTable& tableOf<TwitchSubscription>() {
  static const RecordTable table = makeTable<TwitchSubscription>("TwitchSubscription", {
      field<&TwitchSubscription::BroadcasterID>("BroadcasterID", "broadcaster_id"),
      field<&TwitchSubscription::BroadcasterLogin>("BroadcasterLogin", "broadcaster_login"),
      field<&TwitchSubscription::BroadcasterName>("BroadcasterName", "broadcaster_name"),
      field<&TwitchSubscription::GifterID>("GifterID", "gifter_id"),
      field<&TwitchSubscription::GifterLogin>("GifterLogin", "gifter_login"),
      field<&TwitchSubscription::GifterName>("GifterName", "gifter_name"),
      field<&TwitchSubscription::IsGift>("IsGift", "is_gift"),
      // Twitch sends the tier as "tier"; files and /data have always carried it as "gift",
      // so it is written there and read from both.
      field<&TwitchSubscription::Tier>("Tier", "gift,read=tier"),
      field<&TwitchSubscription::PlanName>("PlanName", "plan_name"),
      field<&TwitchSubscription::UserID>("UserID", "user_id"),
      field<&TwitchSubscription::UserLogin>("UserLogin", "user_login"),
      field<&TwitchSubscription::UserName>("UserName", "user_name"),
  });
  return table;
}

// The list records below each carry a Pagination member; its cursor is keyed here once for all of
// them.
template <>
const RecordTable& tableOf<TwitchPagination>() {
  static const RecordTable table = makeTable<TwitchPagination>("TwitchPagination", {
      field<&TwitchPagination::Cursor>("Cursor", "cursor"),
  });
  return table;
}

// Unlike the follower and subscription lists, this one has no total.
template <>
const RecordTable& tableOf<TwitchChannels>() {
  static const RecordTable table = makeTable<TwitchChannels>("TwitchChannels", {
      field<&TwitchChannels::Data>("Data", "data"),
      field<&TwitchChannels::Pagination>("Pagination", "pagination"),
  });
  return table;
}

template <>
const RecordTable& tableOf<TwitchStreams>() {
  static const RecordTable table = makeTable<TwitchStreams>("TwitchStreams", {
      field<&TwitchStreams::Data>("Data", "data"),
      field<&TwitchStreams::Pagination>("Pagination", "pagination"),
  });
  return table;
}

// The placeholder "followers.total" is accepted by its literal name, not through this table, so
// renaming the key here would leave the label rules unchanged.
template <>
const RecordTable& tableOf<TwitchFollowers>() {
  static const RecordTable table = makeTable<TwitchFollowers>("TwitchFollowers", {
      field<&TwitchFollowers::Total>("Total", "total"),
      field<&TwitchFollowers::Data>("Data", "data"),
      field<&TwitchFollowers::Pagination>("Pagination", "pagination"),
  });
  return table;
}

// Total and Points are likewise matched by literal name in the label rules; a further count added
// here would need its own name there before a template could use it.
template <>
const RecordTable& tableOf<TwitchSubscriptions>() {
  static const RecordTable table = makeTable<TwitchSubscriptions>("TwitchSubscriptions", {
      field<&TwitchSubscriptions::Data>("Data", "data"),
      field<&TwitchSubscriptions::Pagination>("Pagination", "pagination"),
      field<&TwitchSubscriptions::Total>("Total", "total"),
      field<&TwitchSubscriptions::Points>("Points", "points"),
  });
  return table;
}

}  // namespace of
