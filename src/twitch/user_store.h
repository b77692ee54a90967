// The user store: createUser for a fresh token, and ".user.json" (the broadcaster's identity
// and token) written by saveUser and read by loadUser. Thread-safe: saves are serialised by
// one lock, and each replaces the file whole (temporary file, fsync, rename).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "model/oauth_token.h"
#include "model/user.h"

namespace of {

inline constexpr std::string_view kUserFile = ".user.json";

// A new User holding `token`, completed by the users request (ID, Name and DisplayName from
// the TwitchUser it stores). Logs "Unable to get user" on failure. Does not publish the user.
Result<std::shared_ptr<User>> createUser(std::shared_ptr<const OAuthToken> token);

// Writes the current `user` to `path` (".user.json" in the working directory by default).
// Ends the process with a fatal record when the file cannot be written; the previous file
// stays whole then.
void saveUser(const std::string& path = std::string(kUserFile));

// Reads `path` at start-up, completes the user with the users and channel requests, and
// publishes it as `user`. Every failure is logged and leaves `user` absent.
void loadUser(const std::string& path = std::string(kUserFile));

// The stored form: one line, keys ID, Name, DisplayName, Token, ending in a newline.
Result<std::string> encodeStoredUser(const User& user);
// Reads the first JSON value of `content`; a JSON null gives a null pointer.
Result<std::shared_ptr<User>> decodeStoredUser(std::string_view content);

}  // namespace of
