// The three process-wide references shared by every task. Each is replaced whole;
// a reader keeps the snapshot it loaded. Safe to use from any thread.
#pragma once

#include "core/shared_ref.h"
#include "model/settings.h"
#include "model/user.h"

namespace of {

// Absent until the first successful settings load; replaced by every later one, settings first.
inline SharedRef<const Settings> settings;
inline SharedRef<const OAuthConfig> twitchOauthConfig;
// Absent until a user is loaded at start or signs in.
inline SharedRef<User> user;

}  // namespace of
