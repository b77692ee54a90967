// SignInEnv: the sign-in, "/data" and "/status" routes on a real server, the mock of Twitch scripted for
// a whole refresh cycle, and a working directory of its own; for the daemon-level tests of the
// sign-in, the token watcher and "/data" working together. One per test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/globals.h"
#include "support/helix_env.h"
#include "support/temp_dir.h"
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
