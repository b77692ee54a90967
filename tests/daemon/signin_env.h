// SignInEnv: the sign-in, "/data" and "/status" routes on a real server, the mock of Twitch scripted for
// a whole refresh cycle, and a working directory of its own; for the daemon-level tests of the
// sign-in, the token watcher and "/data" working together. One per test.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/token_watcher.h"
#include "model/globals.h"
#include "support/helix_env.h"
#include "support/temp_dir.h"
#include "twitch/user_store.h"
#include "web/data_endpoint.h"
#include "web/router.h"
#include "web/server.h"
#include "web/signin.h"
#include "web/status_endpoint.h"

namespace of::test {

class SignInEnv {
 public:
  explicit SignInEnv(Settings s) {
    s.VerificationToken = "the-state";
    helix.publish(s);
    helix.mock.setRoute("/helix/users", jsonReply(R"({"data":[{"id":"1234","login":"streamer",)"
                                                  R"("display_name":"Streamer","view_count":5}]})"));
    helix.mock.setRoute("/helix/channels",
                        jsonReply(R"({"data":[{"broadcaster_id":"1234","title":"Fun & <games>"}]})"));
    helix.mock.setPaged("/helix/users/follows", followRecords(1000), 100, "\"total\":1000,");
    std::vector<std::string> subs;
    for (int i = 0; i < 30; ++i) subs.push_back(R"({"user_id":"s)" + std::to_string(i) + R"("})");
    helix.mock.setPaged("/helix/subscriptions", subs, 20, "\"total\":30,\"points\":40,");
    helix.mock.setRoute("/helix/streams",
                        jsonReply(R"({"data":[{"id":"st","title":"Live","tag_ids":[],)"
                                  R"("started_at":"2021-03-10T18:30:07Z"}],"pagination":{}})"));

    web::SignInOptions options;
    options.userFile = userFile();
    router.exact("/callback", web::twitchCallbackHandler(options))
        .exact("/data", web::handleData)
        .exact("/status", web::statusHandler(status));
    web::ServerOptions so;
    so.address = "127.0.0.1";
    so.threads = 4;
    server = std::make_unique<web::Server>(router.handler(), so);
    if (!server->listen().ok()) ADD_FAILURE() << "the test server could not listen";
    server->start();
  }
  ~SignInEnv() { server->stop(); }

  uint16_t port() const { return server->port(); }

  // The signed-in user's token runs out; the token endpoint will answer with `next`, and one
  // check of the watcher refreshes the token and saves the user (waited for). Returns whether
  // the check succeeded.
  bool expireAndRefresh(const TokenPolicy& next) {
    auto u = user.load();
    if (!u || !u->Token.load()) return false;
    auto expired = std::make_shared<OAuthToken>(*u->Token.load());
    expired->Expiry = TimePoint::now().plusSecondsLocal(-60);
    u->Token.store(expired);
    helix.mock.setTokenPolicy(next);
    std::thread save;
    TokenWatcherOptions watch;
    watch.userFile = userFile();
    watch.startSave = [&](const std::string& file) { save = std::thread([file] { saveUser(file); }); };
    const bool refreshed = checkTokenOnce(watch);
    if (save.joinable()) save.join();
    return refreshed;
  }
  std::string userFile() const { return dir.file(".user.json"); }
  std::string callback() const { return "/callback?state=the-state&code=c"; }

  TempDir dir;
  WorkingDir cwd{dir.path()};
  HelixEnv helix;
  DaemonStatus status;  // what "/status" shows beside the user
  web::Router router;
  std::unique_ptr<web::Server> server;
};

}  // namespace of::test
