/*
 * Compares the record a poll replaces with the one it brought and drafts an event for each
 * finding. Followers are told apart by id and time, subscribers by id alone, a stream by its id. A
 * null old record gives no draft, since there is nothing to compare with. DraftBuilder writes each
 * field twice, into the JSON text and into a flat map, so the two forms agree.
 */
#include "daemon/polled_events.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "core/json_writer.h"

namespace of {

namespace {

// Writes the event object and its flattened fields side by side.
class DraftBuilder {
 public:
  explicit DraftBuilder(std::string type) : type_(std::move(type)) { w_.beginObject(); }

  DraftBuilder& text(std::string_view key, std::string_view value) {
    w_.key(key);
    w_.string(value);
    fields_.insert_or_assign(std::string(key), std::string(value));
    return *this;
  }
  DraftBuilder& boolean(std::string_view key, bool value) {
    w_.key(key);
    w_.boolean(value);
    fields_.insert_or_assign(std::string(key), value ? "true" : "false");
    return *this;
  }
  // A point in time as RFC 3339 text; a year outside 0..9999 gives an empty text.
  DraftBuilder& time(std::string_view key, const TimePoint& t) {
    Result<std::string> s = formatRfc3339(t);
    return text(key, s ? s.value() : std::string());
  }
  DraftBuilder& broadcaster(const User& u) {
    return text("broadcaster_user_id", u.ID)
        .text("broadcaster_user_login", u.Name)
        .text("broadcaster_user_name", u.DisplayName);
  }
  // Closes the object that the constructor opened and moves the contents out, so a builder yields
  // one draft.
  EventDraft take() {
    w_.endObject();
    return EventDraft{std::move(type_), "", "poll", w_.take(), std::move(fields_)};
  }

 private:
  std::string type_;
  JsonWriter w_;
  FieldMap fields_;
};

// The entries that are not null, in list order; a null list gives an empty vector. Callers may
// therefore dereference every element.
template <class T>
std::vector<std::shared_ptr<const T>> present(const RecordList<T>& list) {
  std::vector<std::shared_ptr<const T>> out;
  if (list)
    for (const auto& r : *list)
      if (r) out.push_back(r);
  return out;
}

}  // namespace

// Both the time and the id must show a follower as new. By id alone, an old follower who moves
// into the list when others leave it would be reported.
std::vector<EventDraft> polledFollowEvents(const User& broadcaster, const TwitchFollowers* before,
                                           const TwitchFollowers& after, size_t max) {
  std::vector<EventDraft> out;
  if (before == nullptr) return out;
  auto old = present(before->Data);
  if (old.empty()) return out;
  // The list is newest first, but a list changed by events may not be strictly so.
  TimePoint newest = old.front()->FollowedAt;
  std::unordered_set<std::string> known;
  for (const auto& f : old) {
    known.insert(f->FromID);
    if (compareInstant(f->FollowedAt, newest) > 0) newest = f->FollowedAt;
  }
  std::vector<std::shared_ptr<const TwitchFollower>> fresh;
  // Equal times are let through because two follows can share an instant; the id check removes
  // those already listed. If the newest known follow is at 10:05, an unknown one at 10:05 is
  // reported and an unknown one at 10:03 is not.
  for (const auto& f : present(after.Data))
    if (compareInstant(f->FollowedAt, newest) >= 0 && !known.count(f->FromID)) fresh.push_back(f);
  // Stable, so follows of the same instant keep their list order.
  std::stable_sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
    return compareInstant(a->FollowedAt, b->FollowedAt) < 0;
  });
  // The list is now oldest first, so the surplus is cut at the front: of five with `max` 3, the
  // first two go.
  if (fresh.size() > max) fresh.erase(fresh.begin(), fresh.end() - static_cast<ptrdiff_t>(max));
  for (const auto& f : fresh) {
    out.push_back(DraftBuilder("channel.follow")
                      .text("user_id", f->FromID)
                      .text("user_login", "")
                      .text("user_name", f->FromName)
                      .broadcaster(broadcaster)
                      .time("followed_at", f->FollowedAt)
                      .take());
  }
  return out;
}

// There is no time to compare here, so an old list that is present but empty makes every
// subscriber new, unlike polledFollowEvents().
std::vector<EventDraft> polledSubscriptionEvents(const User& broadcaster,
                                                 const TwitchSubscriptions* before,
                                                 const TwitchSubscriptions& after, size_t max) {
  std::vector<EventDraft> out;
  if (before == nullptr) return out;
  std::unordered_set<std::string> known;
  for (const auto& s : present(before->Data)) known.insert(s->UserID);
  for (const auto& s : present(after.Data)) {
    if (out.size() >= max) break;
    if (known.count(s->UserID)) continue;
    // Added at once, so a subscriber listed twice in `after` is reported once.
    known.insert(s->UserID);
    out.push_back(DraftBuilder("channel.subscribe")
                      .text("user_id", s->UserID)
                      .text("user_login", s->UserLogin)
                      .text("user_name", s->UserName)
                      .broadcaster(broadcaster)
                      .text("tier", s->Tier)
                      .boolean("is_gift", s->IsGift)
                      .take());
  }
  return out;
}

std::optional<EventDraft> polledStreamEvent(const User& broadcaster, const TwitchStream* before,
                                            const TwitchStream& after) {
  // An old record with an empty id still counts as a different stream, so any stream with an id is
  // reported after it.
  if (before == nullptr || before->ID == after.ID || after.ID.empty()) return std::nullopt;
  return DraftBuilder("stream.online")
      .text("id", after.ID)
      .broadcaster(broadcaster)
      .text("type", after.Type.empty() ? std::string("live") : after.Type)
      .time("started_at", after.StartedAt)
      .take();
}

}  // namespace of
