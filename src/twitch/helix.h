// The five Helix requests made for the signed-in broadcaster. Each sends authorised GETs
// (a fresh authorised client per page, from the current OAuth configuration and the user's
// current token), follows the paging cursor, and replaces one record slot of the User at the
// end. Failures are logged here and leave the slot as it was. Safe to call from any thread;
// a call holds no lock while it waits for the network.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "model/user.h"

namespace of {

// "/helix/users": stores the first element of "data" in user.TwitchUser. The failure is that
// of the step that failed, or of an absent or empty "data" list.
Status getUser(User& user);

// "/helix/channels?broadcaster_id=<ID>": the first channel collected, into user.TwitchChannel.
void getChannel(User& user);

// The followers of the broadcaster, paged until `max` records are collected (checked after a
// whole page; -1: no limit), into user.TwitchFollowers. Asks "/helix/users/follows?to_id=<ID>";
// when that first page answers 410 Gone, the call (and every later one in this process) uses
// "/helix/channels/followers?broadcaster_id=<ID>" instead.
void getFollows(User& user, int64_t max);

// "/helix/subscriptions?broadcaster_id=<ID>", paged like getFollows, into
// user.TwitchSubscriptions.
void getSubs(User& user, int64_t max);

// "/helix/streams?user_id=<ID>": the first stream collected, into user.TwitchStream.
void getStreams(User& user);

// Whether getFollows has switched to "/helix/channels/followers" in this process; and the
// test seam that forgets the switch.
bool followersFallbackActive();
void resetFollowersFallback();

}  // namespace of
