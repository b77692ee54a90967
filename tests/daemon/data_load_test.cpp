// Load: eight keep-alive pollers of "/data" while sign-ins, refresh cycles, settings reloads
// and token replacements run beside them for a bounded time. Every reply must be a whole
// document; the sanitizer builds make this the race test of the shared references.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cli.h"
#include "daemon/refresh_cycle.h"
#include "daemon/settings_updater.h"
#include "daemon/token_watcher.h"
#include "signin_env.h"
#include "support/log_capture.h"
#include "twitch/oauth.h"
#include "twitch/user_store.h"
#include "web/raw_http.h"

namespace of {
namespace {

using namespace std::chrono_literals;

TEST(DataLoad, PollersSeeWholeDocumentsWhileEverythingChanges) {
  clearRememberedAuthStyles();
  Settings s;
  s.ClientID = "id";
  s.ClientSecret = "secret";
  test::SignInEnv env(s);
  test::writeFile(env.dir.file("settings.yml"),
                  "client_id: id\nclient_secret: secret\nverification_token: the-state\n"
                  "twitch_api_url: " + env.helix.mock.baseUrl() + "\ntwitch_id_url: " +
                      env.helix.mock.baseUrl() + "\n");
  cfg.SettingsFile = env.dir.file("settings.yml");
  test::LogCapture logs;  // keeps the run's records off standard error

  std::atomic<bool> stop{false};
  std::atomic<int> replies{0}, documents{0}, signIns{0}, cycles{0}, reloads{0}, refreshes{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failuresMutex);
    if (failures.size() < 5) failures.push_back(std::move(what));
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      test::RawConnection c(env.port());
      while (!stop) {
        // Read before sending: a sign-in counted now published its user before this request,
        // while one counted only after the reply may have come just too late for it.
        const bool signedIn = signIns > 0;
        c.send(test::get("/data"));
        auto r = c.read();
        if (!r) return fail("connection lost");
        ++replies;
        if (r->status == 404 && !signedIn) continue;
        if (r->status != 200) return fail("status " + std::to_string(r->status));
        boost::json::error_code ec;
        auto doc = boost::json::parse(r->body, ec);
        if (ec || !doc.is_object() || r->body.back() != '\n') return fail("not JSON: " + r->body);
        ++documents;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      auto r = test::rawRequest(env.port(), test::get(env.callback()));
      if (r.status != 307) fail("sign-in answered " + std::to_string(r.status));
      ++signIns;
      std::this_thread::sleep_for(20ms);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      handleSaves();
      ++cycles;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      if (!loadSettings()) fail("settings load failed");
      ++reloads;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> saves;  // joined below, so no save outlives the test
  threads.emplace_back([&] {
    TokenWatcherOptions watch;
    watch.userFile = env.userFile();
    watch.startSave = [&](const std::string& file) {
      saves.emplace_back([file] { saveUser(file); });
    };
    while (!stop) {
      if (auto u = user.load()) {
        auto expired = std::make_shared<OAuthToken>();
        expired->AccessToken = "expired";
        expired->RefreshToken = "r";
        expired->Expiry = TimePoint::now().plusSecondsLocal(-60);
        u->Token.store(expired);
        if (!checkTokenOnce(watch)) fail("refresh failed");
        ++refreshes;
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  // At least 1.5 s of everything at once, and on until each task has had its turns (a loaded
  // machine may need longer), within a generous bound.
  auto enough = [&] {
    return documents > 100 && signIns > 3 && cycles > 1 && reloads > 3 && refreshes > 3;
  };
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  while (!enough() && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& t : saves) t.join();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(documents.load(), 100);
  EXPECT_GT(signIns.load(), 3);
  EXPECT_GT(cycles.load(), 1);
  EXPECT_GT(reloads.load(), 3);
  EXPECT_GT(refreshes.load(), 3);
  RecordProperty("replies", replies.load());
  cfg = CommandLine{};
  clearRememberedAuthStyles();
}

}  // namespace
}  // namespace of
