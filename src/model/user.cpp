/*
 * Builds the one-line log form of a User, showing the token and the record slots as identities
 * only.
 */
#include "model/user.h"

#include "core/placeholders.h"

namespace of {

std::string formatUserPlusV(const User* u) {
  if (u == nullptr) return "<nil>";
  // Each slot is loaded separately, so the line can mix older and newer records if another thread
  // replaces some meanwhile.
  return plusV({
      {"ID", u->ID},
      {"Name", u->Name},
      {"DisplayName", u->DisplayName},
      {"Token", pointerText(u->Token.load().get())},
      {"TwitchUser", pointerText(u->TwitchUser.load().get())},
      {"TwitchChannel", pointerText(u->TwitchChannel.load().get())},
      {"TwitchFollowers", pointerText(u->TwitchFollowers.load().get())},
      {"TwitchSubscriptions", pointerText(u->TwitchSubscriptions.load().get())},
      {"TwitchStream", pointerText(u->TwitchStream.load().get())},
  });
}

}  // namespace of
