// Small helpers shared by the benchmarks: follower records for the mock of Twitch, a signed-in
// user holding every record, timing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/time_point.h"
#include "model/records.h"
#include "model/user.h"
#include "web/router.h"
#include "web/server.h"

namespace of::bench {

// One legacy follows record, numbered so that every record of a long list differs.
inline std::string follower(int i) {
  std::string n = std::to_string(i);
  return R"({"from_id":")" + n + R"(","from_login":"viewer_)" + n + R"(","from_name":"Viewer_)" +
         n + R"(","to_id":"1234","to_login":"streamer","to_name":"Streamer",)" +
         R"("followed_at":"2021-03-10T18:30:07Z"})";
}

// A user holding every record, with `followers` followers (about 150 bytes each on /data).
inline std::shared_ptr<of::User> benchUser(int followers) {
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

// A server with the daemon's defaults on 127.0.0.1 serving `routes` (which must outlive it),
// started; null when it cannot listen.
inline std::unique_ptr<of::web::Server> loopbackServer(const of::web::Router& routes) {
  of::web::ServerOptions options;
  options.address = "127.0.0.1";
  options.planner = routes.planner();
  auto server = std::make_unique<of::web::Server>(routes.handler(), options);
  if (!server->listen()) return nullptr;
  server->start();
  return server;
}

inline double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace of::bench
