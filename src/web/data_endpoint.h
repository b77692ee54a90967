// The "/data" endpoint: the signed-in broadcaster's identity and latest Twitch records as one
// JSON document for web pages. Stateless; the handler may run on any number of threads at once.
#pragma once

#include <memory>
#include <string>

#include "core/field_spec.h"
#include "model/records.h"
#include "model/user.h"
#include "web/http.h"

namespace of {

// The document served on "/data". The five references share the very records the User holds;
// the token is deliberately not part of it.
struct WebUser {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::shared_ptr<const of::TwitchUser> TwitchUser;
  std::shared_ptr<const of::TwitchChannel> TwitchChannel;
  std::shared_ptr<const of::TwitchFollowers> TwitchFollowers;
  std::shared_ptr<const of::TwitchSubscriptions> TwitchSubscriptions;
  std::shared_ptr<const of::TwitchStream> TwitchStream;
};

template <> const RecordTable& tableOf<WebUser>();

// A WebUser holding copies of the user's identity texts and of its five record references,
// each read whole.
WebUser getWebUser(const User& user);

namespace web {

// The handler of "/data", for every method: 404 "404 page not found" while no user is
// present; else "Access-Control-Allow-Headers: *" and the WebUser document with one newline,
// with no Content-Type of its own. A document that cannot be written (a point in time outside
// the years 0..9999) is logged as "Unable to encode user data" and answered with a 500.
void handleData(const Request& req, Response& res);

}  // namespace web
}  // namespace of
