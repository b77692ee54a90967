// Events from polling: what a refresh cycle's new record shows that the record it replaces did
// not (new followers, new subscriptions, a new stream), as drafts in the field names of the
// matching EventSub events. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "model/events.h"
#include "model/records.h"
#include "model/user.h"

namespace of {

// A channel.follow for every follower of `after` that followed at or after the newest
// follower of `before` and is absent from `before`; oldest first, the newest `max` of them.
// No `before` (the first list since start) or an empty one gives nothing.
std::vector<EventDraft> polledFollowEvents(const User& broadcaster, const TwitchFollowers* before,
                                           const TwitchFollowers& after, size_t max);

// A channel.subscribe for every subscriber of `after` absent from `before`, at most `max`
// (the first of the list). No `before` gives nothing.
std::vector<EventDraft> polledSubscriptionEvents(const User& broadcaster,
                                                 const TwitchSubscriptions* before,
                                                 const TwitchSubscriptions& after, size_t max);

// A stream.online when `after` has another id than `before`. No `before` gives nothing.
std::optional<EventDraft> polledStreamEvent(const User& broadcaster, const TwitchStream* before,
                                            const TwitchStream& after);

}  // namespace of
