// The browser sign-in: "/login" sends the browser to Twitch's authorize endpoint, "/callback"
// checks the state, exchanges the code for a token, makes and stores the new user, and sends
// the browser to "/". The handlers read the shared references once per request and may run on
// any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "model/user.h"
#include "twitch/http_client.h"
#include "web/http.h"

namespace of {
namespace web {

struct SignInOptions {
  // Bounds the whole code exchange, both client-authentication attempts included.
  std::chrono::milliseconds exchangeDeadline{5000};
  // Where saveUser writes the signed-in user.
  std::string userFile = ".user.json";
  HttpClient* http = nullptr;  // null: the process-wide client
  // The "/login" address as the daemon's log gives it; when set, a failed sign-in that leaves
  // nobody signed in logs "Not signed in" with it.
  std::function<std::string()> loginURL;
};

// True when `a` and `b` hold the same bytes; the time taken depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// "/login": a 307 to the authorize URL built from the current configuration, with the
// state set to the verification token and access_type=offline.
void handleTwitchLogin(const Request& req, Response& res);

// "/callback": reads the form values "state" and "code", runs twitchAuthToToken, and only
// then answers with a 307 to "/", whatever the outcome.
void handleTwitchCallback(const Request& req, Response& res);
Handler twitchCallbackHandler(SignInOptions options);

// Checks the state against the verification token (a mismatch is logged as
// "invalid oauth state" and changes nothing), exchanges the code under the deadline, creates
// the user, publishes it as `user`, logs it and saves it. A sign-in of the broadcaster who is
// signed in already (same ID) carries the records held for them over to the new user; another
// broadcaster starts without records. Every failure is logged and leaves `user` as it was.
// `req` and `res` are passed through and not used.
void twitchAuthToToken(std::string_view state, std::string_view code, const Response& res,
                       const Request& req, const SignInOptions& options = {});

}  // namespace web
}  // namespace of
