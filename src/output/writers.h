// The writers of the output tree: one directory per record kind. Failures are logged and
// the writer goes on with its next file. Run on the update loop's task; they only read the
// records they are given.
#pragma once

#include "model/records.h"

namespace of {

// user/<key>.txt for every key of the record.
void SaveFiles(const TwitchUser& u);
// channel/<key>.txt for every key of the record.
void SaveFiles(const TwitchChannel& c);
// stream/<key>.txt for every key of the record.
void SaveFiles(const TwitchStream& s);
// followers/total.txt, followers/last_follower.txt (the first follow's name; left alone when
// the list is empty) and followers/complete_list.json.
void SaveFiles(const TwitchFollowers& f);
// subscriptions/total.txt and subscriptions/complete_list.json.
void SaveFiles(const TwitchSubscriptions& s);

}  // namespace of
