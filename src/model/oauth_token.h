// OAuthToken: an access token with its type, refresh token and expiry. Immutable once
// published; a refreshed token is a new object.
#pragma once

#include <string>

#include "core/time_point.h"

namespace of {

struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  TimePoint Expiry;  // the zero point: no expiry known
};

}  // namespace of
