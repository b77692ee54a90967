/*
 * Turns a live event into a change of the user's stored records. The entry point sorts out events
 * that must not touch them, then passes the rest to one handler per event type. A handler copies
 * what it needs from the event into a function that maps the current record to a changed copy, or
 * to null for no change, and gives that function to the publisher. Records are not edited in
 * place, so a reader holding the old one keeps a consistent view. A handler returns true when the
 * publisher hands back null, which asks the caller for a refresh.
 */
#include "daemon/apply_events.h"

#include <algorithm>

namespace of {

namespace {

using FollowerPtr = std::shared_ptr<const TwitchFollower>;
using SubscriptionPtr = std::shared_ptr<const TwitchSubscription>;

// The index of the first element of `list` that `is` picks, or -1.
template <class T, class Pred>
ptrdiff_t find(const RecordList<T>& list, Pred is) {
  // A list that is absent gives -1 just like one without a match, and null entries are passed
  // over.
  if (!list) return -1;
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& r) { return r && is(*r); });
  return it == list->end() ? -1 : it - list->begin();
}

// An event that names no broadcaster is taken to be for this user.
bool forAnotherBroadcaster(const User& user, const Event& event) {
  std::string_view b = event.field("broadcaster_user_id");
  return !b.empty() && b != user.ID;
}

FollowerPtr followerFrom(const User& user, const Event& event) {
  auto f = std::make_shared<TwitchFollower>();
  f->FromID = event.field("user_id");
  f->FromName = event.field("user_name");
  std::string_view to = event.field("broadcaster_user_id");
  f->ToID = to.empty() ? user.ID : std::string(to);
  std::string_view toName = event.field("broadcaster_user_name");
  f->ToName = toName.empty() ? user.DisplayName : std::string(toName);
  Result<TimePoint> at = parseRfc3339(event.field("followed_at"));
  // Without a readable follow time, the time of the event stands in.
  f->FollowedAt = at ? at.value() : event.time;
  return f;
}

bool applyFollow(User& user, const Event& event, Publisher& pub) {
  FollowerPtr f = followerFrom(user, event);
  // Without an id the follower could not be matched against the list, so the event is dropped and
  // no refresh is asked for.
  if (f->FromID.empty()) return false;
  // Captures the shared pointer by value, so the follower stays alive in copies of these functions
  // that outlive this call.
  auto isHim = [f](const TwitchFollower& g) { return g.FromID == f->FromID; };
  // Live: the follower first; one already first changes nothing, one further down moves up.
  RecordChange<TwitchFollowers> change =
      [f, isHim](const std::shared_ptr<const TwitchFollowers>& cur) -> std::shared_ptr<const TwitchFollowers> {
    if (!cur) return nullptr;
    const ptrdiff_t at = find(cur->Data, isHim);
    if (at == 0) return nullptr;
    auto next = std::make_shared<TwitchFollowers>(*cur);
    if (!next->Data) next->Data.emplace();
    // A follower found further down is taken out and keeps the total: at index 3 of 50, the total
    // stays 50. One not in the list makes it 51.
    if (at > 0) {
      next->Data->erase(next->Data->begin() + at);
    } else {
      next->Total += 1;
    }
    next->Data->insert(next->Data->begin(), f);
    next->Pagination = nullptr;
    return next;
  };
  // Over a list fetched before the follow: only where the list lacks the follower.
  RecordChange<TwitchFollowers> reapply =
      [change, isHim](const std::shared_ptr<const TwitchFollowers>& cur) -> std::shared_ptr<const TwitchFollowers> {
    // Without this test, running `change` on a newer list would move a follower already in it back
    // to the front, ahead of later ones.
    if (!cur || find(cur->Data, isHim) >= 0) return nullptr;
    return change(cur);
  };
  return pub.update<TwitchFollowers>(user, change, reapply) == nullptr;
}

// A tier not listed here adds no points, though the subscription itself still goes into the list.
int64_t tierPoints(std::string_view tier) {
  if (tier == "1000") return 1;
  if (tier == "2000") return 2;
  if (tier == "3000") return 6;
  return 0;
}

bool applySubscribe(User& user, const Event& event, Publisher& pub) {
  auto s = std::make_shared<TwitchSubscription>();
  s->UserID = event.field("user_id");
  s->UserLogin = event.field("user_login");
  s->UserName = event.field("user_name");
  s->BroadcasterID = event.field("broadcaster_user_id");
  if (s->BroadcasterID.empty()) s->BroadcasterID = user.ID;
  s->BroadcasterLogin = event.field("broadcaster_user_login");
  s->BroadcasterName = event.field("broadcaster_user_name");
  s->Tier = event.field("tier");
  s->IsGift = event.field("is_gift") == "true";
  if (s->UserID.empty()) return false;
  SubscriptionPtr sub = s;
  RecordChange<TwitchSubscriptions> change =
      [sub](const std::shared_ptr<const TwitchSubscriptions>& cur) -> std::shared_ptr<const TwitchSubscriptions> {
    if (!cur) return nullptr;
    // A user already listed leaves list, total and points alone, so running this again over a list
    // that has the subscription counts nothing twice.
    if (find(cur->Data, [&](const TwitchSubscription& t) { return t.UserID == sub->UserID; }) >= 0)
      return nullptr;
    auto next = std::make_shared<TwitchSubscriptions>(*cur);
    if (!next->Data) next->Data.emplace();
    next->Data->insert(next->Data->begin(), sub);
    next->Total += 1;
    // With a total of 10 and 12 points, a new tier 2000 subscription gives 11 and 14.
    next->Points += tierPoints(sub->Tier);
    next->Pagination = nullptr;
    return next;
  };
  return pub.update<TwitchSubscriptions>(user, change) == nullptr;
}

bool applyChannelUpdate(User& user, const Event& event, Publisher& pub) {
  // Copied into strings of their own because the function below may be kept after the event is
  // gone.
  const std::string title(event.field("title"));
  const std::string language(event.field("language"));
  const std::string gameId(event.field("category_id"));
  const std::string gameName(event.field("category_name"));
  RecordChange<TwitchChannel> change =
      [=](const std::shared_ptr<const TwitchChannel>& cur) -> std::shared_ptr<const TwitchChannel> {
    if (!cur) return nullptr;
    // Equal values give null, so an update that brings nothing new makes no new record.
    if (cur->Title == title && cur->BroadcasterLanguage == language && cur->GameID == gameId &&
        cur->GameName == gameName)
      return nullptr;
    auto next = std::make_shared<TwitchChannel>(*cur);
    next->Title = title;
    next->BroadcasterLanguage = language;
    next->GameID = gameId;
    next->GameName = gameName;
    return next;
  };
  return pub.update<TwitchChannel>(user, change) == nullptr;
}

}  // namespace

bool applyEvent(User& user, const Event& event) { return applyEvent(user, event, publisher()); }

bool applyEvent(User& user, const Event& event, Publisher& pub) {
  if (event.source == "test") return false;  // test alerts never touch the records
  // Changes no record and only asks for a refresh. It stands after the test-alert check, so a test
  // alert of this type asks for none.
  if (event.type == "stream.online") return !forAnotherBroadcaster(user, event);
  if (forAnotherBroadcaster(user, event)) return false;
  if (event.type == "channel.follow") return applyFollow(user, event, pub);
  if (event.type == "channel.subscribe") return applySubscribe(user, event, pub);
  if (event.type == "channel.update") return applyChannelUpdate(user, event, pub);
  return false;
}

}  // namespace of
