// data_bench: serves "/data" for a user holding 1,000 followers (and every other record) on
// the daemon's own server and handler, for scripts/bench-data to measure with wrk next to
// nginx serving the same bytes from a file.
//
//   data_bench <dir>   writes <dir>/data.json (the document as served) and <dir>/port, then
//                      serves on 127.0.0.1 until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/time_point.h"
#include "model/records.h"
#include "model/globals.h"
#include "web/data_endpoint.h"
#include "web/raw_http.h"
#include "web/router.h"
#include "web/server.h"

namespace {

std::shared_ptr<of::User> benchUser(int followers) {
  auto u = std::make_shared<of::User>();
  u->ID = "141981764";
  u->Name = "twitchdev";
  u->DisplayName = "TwitchDev";
  auto tu = std::make_shared<of::TwitchUser>();
  tu->ID = u->ID;
  tu->Login = u->Name;
  tu->DisplayName = u->DisplayName;
  tu->Description = "Supporting third-party developers building Twitch integrations & more";
  tu->ProfileImage = "https://static-cdn.jtvnw.net/jtv_user_pictures/8a6381c7-profile_image-300x300.png";
  tu->ViewCount = 5980557;
  u->TwitchUser.store(tu);
  auto ch = std::make_shared<of::TwitchChannel>();
  ch->BroadcasterID = u->ID;
  ch->BroadcasterName = u->DisplayName;
  ch->GameName = "Science & Technology";
  ch->Title = "TwitchDev Monthly Update // <live>";
  u->TwitchChannel.store(ch);
  auto fs = std::make_shared<of::TwitchFollowers>();
  fs->Total = followers;
  fs->Data.emplace();
  const of::TimePoint at = of::parseRfc3339("2021-03-10T18:30:07.123Z").value();
  for (int i = 0; i < followers; ++i) {
    auto f = std::make_shared<of::TwitchFollower>();
    f->FromID = std::to_string(100000000 + i);
    f->FromName = "follower_" + std::to_string(i);
    f->ToID = u->ID;
    f->ToName = u->DisplayName;
    f->FollowedAt = at;
    fs->Data->push_back(f);
  }
  u->TwitchFollowers.store(fs);
  auto subs = std::make_shared<of::TwitchSubscriptions>();
  subs->Data.emplace();
  subs->Total = 0;
  u->TwitchSubscriptions.store(subs);
  auto st = std::make_shared<of::TwitchStream>();
  st->ID = "40952121085";
  st->Title = "Live";
  st->StartedAt = at;
  st->TagIDs.emplace(1, "6ea6bca4-4712-4ab9-a906-e3336a9d8039");
  st->ViewerCount = 1234;
  u->TwitchStream.store(st);
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>   (run through scripts/bench-data)\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  of::user.store(benchUser(1000));

  of::web::Router routes;
  routes.exact("/data", of::web::handleData);
  of::web::ServerOptions options;  // the daemon's defaults, on loopback
  options.address = "127.0.0.1";
  of::web::Server server(routes.handler(), options);
  if (!server.listen()) return 1;
  server.start();

  auto reply = of::test::rawRequest(server.port(), of::test::get("/data"));
  std::ofstream(dir + "/data.json", std::ios::binary) << reply.body;
  std::ofstream(dir + "/port") << server.port() << "\n";
  std::fprintf(stderr, "serving /data (%zu bytes) on 127.0.0.1:%u\n", reply.body.size(),
               unsigned(server.port()));

  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  return 0;
}
