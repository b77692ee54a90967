// Applying events to the records at once, before the next refresh cycle brings Helix's word:
// a follow or a subscription put first in its list, a channel update into the channel record.
// Every change goes through the publisher (stored, written, told; kept for re-applying over
// a list whose fetch began before it). Safe to call from any thread.
#pragma once

#include "daemon/publish.h"
#include "model/events.h"
#include "model/user.h"

namespace of {

// Applies `event` to the user's records:
// - channel.follow: the follower first in the followers list (from_id/from_name from the
//   event's user, to_id/to_name from the broadcaster, followed_at), total + 1; a user already
//   first changes nothing, one further down the list moves to the front (total kept).
// - channel.subscribe: the subscription first in its list, total + 1, points + 1, 2 or 6 for
//   tiers 1000, 2000, 3000, unless that user is already in the list.
// - channel.update: title, language, game id and game name from the event, the rest kept.
// - anything else, a test alert and an event for another broadcaster change no record.
// Returns whether an immediate refresh cycle is wanted: stream.online, or a follow, a
// subscription or a channel update while no such record is held yet (the caller asks the
// update loop, see requestRefreshCycle).
bool applyEvent(User& user, const Event& event);
bool applyEvent(User& user, const Event& event, Publisher& publisher);

}  // namespace of
