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

}  // namespace of
