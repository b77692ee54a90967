// User: the signed-in broadcaster. Identity is fixed once the User is published; the
// token and the five record slots are each replaced whole, safely from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/shared_ref.h"
#include "model/oauth_token.h"

namespace of {

struct TwitchUser;
struct TwitchChannel;
struct TwitchFollowers;
struct TwitchSubscriptions;
struct TwitchStream;

struct User {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  SharedRef<const OAuthToken> Token;
  SharedRef<const of::TwitchUser> TwitchUser;
  SharedRef<const of::TwitchChannel> TwitchChannel;
  SharedRef<const of::TwitchFollowers> TwitchFollowers;
  SharedRef<const of::TwitchSubscriptions> TwitchSubscriptions;
  SharedRef<const of::TwitchStream> TwitchStream;
};

// "&{ID:1 Name:n DisplayName:N Token:0x... TwitchUser:0x... TwitchChannel:<nil> ...}": the
// "%+v" form of a User; references (the token among them) print only as identities, so the
// token's content never reaches a log. A null user gives "<nil>".
std::string formatUserPlusV(const User* user);

}  // namespace of
