#include "daemon/settings_updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/cli.h"
#include "model/globals.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace of {
namespace {

using namespace std::chrono_literals;

class SettingsUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.store(nullptr);
    twitchOauthConfig.store(nullptr);
    cfg.SettingsFile = dir.file("settings.yml");
  }
  void TearDown() override {
    settings.store(nullptr);
    twitchOauthConfig.store(nullptr);
    cfg = CommandLine{};
  }
  void write(const std::string& yaml) { test::writeFile(cfg.SettingsFile, yaml); }

  test::TempDir dir;
  test::LogCapture log;
};

TEST_F(SettingsUpdaterTest, PublishesSettingsAndOAuthConfig) {
  write("client_id: abc\nclient_secret: s\nmax_subs: 5\ntwitch_id_url: http://127.0.0.1:1/\n");
  EXPECT_TRUE(loadSettings());
  auto s = settings.load();
  auto c = twitchOauthConfig.load();
  ASSERT_TRUE(s && c);
  EXPECT_EQ(s->ClientID, "abc");
  EXPECT_EQ(s->MaxSubs, 5);
  EXPECT_EQ(c->ClientID, "abc");
  EXPECT_EQ(c->ClientSecret, "s");
  EXPECT_EQ(c->TokenURL, "http://127.0.0.1:1/oauth2/token");
  EXPECT_TRUE(log.records().empty());  // nothing is logged on success

  // A later load builds new records; the ones a reader holds stay as they were.
  write("client_id: def\n");
  EXPECT_TRUE(loadSettings());
  EXPECT_EQ(settings.load()->ClientID, "def");
  EXPECT_EQ(settings.load()->MaxSubs, 0);  // nothing carried over
  EXPECT_EQ(s->ClientID, "abc");
  EXPECT_EQ(twitchOauthConfig.load()->ClientID, "def");
}

TEST_F(SettingsUpdaterTest, MissingFileNamesThePathAsConfigured) {
  test::WorkingDir here(dir.path());
  cfg.SettingsFile = "settings.yml";
  EXPECT_FALSE(loadSettings());
  auto records = log.withMessage("Unable to read settings.yml");
  ASSERT_EQ(records.size(), 1u) << log.text();
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(test::fieldOf(records[0], "error"), "open settings.yml: no such file or directory");
  EXPECT_EQ(settings.load(), nullptr);

  cfg.SettingsFile = "";
  EXPECT_FALSE(loadSettings());
  ASSERT_EQ(log.withMessage("Unable to read ").size(), 1u) << log.text();
  EXPECT_EQ(test::fieldOf(log.withMessage("Unable to read ")[0], "error"),
            "open : no such file or directory");
}

TEST_F(SettingsUpdaterTest, DirectoryIsUnreadable) {
  cfg.SettingsFile = dir.path().string();
  EXPECT_FALSE(loadSettings());
  auto records = log.withMessage("Unable to read " + cfg.SettingsFile);
  ASSERT_EQ(records.size(), 1u) << log.text();
  EXPECT_EQ(test::fieldOf(records[0], "error"), "read " + cfg.SettingsFile + ": is a directory");
}

// Every bad file gives one decode record and leaves the previous pair in force.
TEST_F(SettingsUpdaterTest, BadFileKeepsPreviousSettings) {
  write("client_id: good\nmax_subs: 7\n");
  ASSERT_TRUE(loadSettings());
  auto good = settings.load();
  auto goodOAuth = twitchOauthConfig.load();

  std::mt19937 rng(7);
  std::string random(4096, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += std::string(i, ' ') + "k:\n";
  struct Case {
    std::string content, error;  // error: the expected "error" text, or "" for any
  };
  const Case cases[] = {
      {"client_id: new\nmax_subs: \"50\"\n", ""},
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {random, ""},
      {std::string("\0\1\2\3binary\xff", 11), ""},
      {std::string(kMaxSettingsSize + 100, 'a'), ""},
      {std::string(200000, '['), ""},
      {deep, ""},
  };
  for (const Case& c : cases) {
    log.clear();
    write(c.content);
    EXPECT_FALSE(loadSettings());
    auto records = log.withMessage("Unable to decode " + cfg.SettingsFile);
    ASSERT_EQ(records.size(), 1u) << log.text();
    ASSERT_EQ(log.records().size(), 1u) << log.text();
    EXPECT_EQ(records[0].level, log::Level::Error);
    if (!c.error.empty()) {
      EXPECT_EQ(test::fieldOf(records[0], "error"), c.error);
    }
    EXPECT_FALSE(test::fieldOf(records[0], "error").empty());
    EXPECT_EQ(settings.load(), good);
    EXPECT_EQ(twitchOauthConfig.load(), goodOAuth);
  }
}

// Polls `done` for up to ten seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {  // up to 10 s, for a loaded machine
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST_F(SettingsUpdaterTest, ReloadPicksUpChangesAndRetriesAfterFailures) {
  // No file at start: the first load fails at once, and again on every tick.
  auto reload = settingsUpdater(20ms);
  const std::string readError = "Unable to read " + cfg.SettingsFile;
  EXPECT_EQ(log.withMessage(readError).size(), 1u) << log.text();
  EXPECT_EQ(settings.load(), nullptr);
  EXPECT_TRUE(eventually([&] { return log.withMessage(readError).size() >= 3; }));

  write("webserver_port: 1\n");
  EXPECT_TRUE(eventually([] { return settings.load() != nullptr; }));
  waitForSettings(1ms);
  EXPECT_EQ(settings.load()->WebserverPort, "1");

  write("webserver_port: 2\n");
  EXPECT_TRUE(eventually([] { return settings.load()->WebserverPort == "2"; }));
  EXPECT_TRUE(eventually([] { return twitchOauthConfig.load() != nullptr; }));

  reload->stop();
  write("webserver_port: 3\n");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(settings.load()->WebserverPort, "2");
}

TEST_F(SettingsUpdaterTest, WarnsOnceAboutUnknownKeysAndEmptyCredentials) {
  forgetSettingsNotices();
  write("client_id: \"\"\nclient_secret: s\nmax_follower: 5\n");
  ASSERT_TRUE(loadSettings());
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u) << log.text();
  EXPECT_EQ(records[0].level, log::Level::Warning);
  EXPECT_EQ(records[0].message, kEmptyCredentialMessage);
  EXPECT_EQ(test::fieldOf(records[0], "key"), "client_id");
  EXPECT_NE(records[0].message.find("https://dev.twitch.tv/console/apps"), std::string::npos);
  EXPECT_EQ(records[1].message, "Unknown setting");
  EXPECT_EQ(records[1].level, log::Level::Warning);
  EXPECT_EQ(test::fieldOf(records[1], "key"), "max_follower");
  EXPECT_EQ(test::fieldOf(records[1], "line"), "3");
  EXPECT_EQ(test::fieldOf(records[1], "did_you_mean"), "max_followers");

  // The reload of the same file says nothing again; a changed warning is written.
  ASSERT_TRUE(loadSettings());
  EXPECT_EQ(log.records().size(), 2u) << log.text();
  write("client_id: a\nclient_secret: s\nmax_follower: 5\nzzz: 1\n");
  ASSERT_TRUE(loadSettings());
  auto unknown = log.withMessage("Unknown setting");
  ASSERT_EQ(unknown.size(), 3u) << log.text();
  EXPECT_EQ(test::fieldOf(unknown[2], "key"), "zzz");
  EXPECT_FALSE(test::hasField(unknown[2], "did_you_mean"));
  EXPECT_EQ(log.withMessage(std::string(kEmptyCredentialMessage)).size(), 1u);
}

TEST_F(SettingsUpdaterTest, MissingFileAtStartIsFollowedByOneHint) {
  auto reload = settingsUpdater(std::chrono::minutes(1));
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u) << log.text();
  EXPECT_EQ(records[0].message, "Unable to read " + cfg.SettingsFile);
  EXPECT_EQ(records[1].level, log::Level::Info);
  EXPECT_EQ(records[1].message,
            "The settings file is read again every minute; settings.example.yml is a template "
            "to copy");
  EXPECT_EQ(test::fieldOf(records[1], "path"), cfg.SettingsFile);
  reload.reset();

  // A file that is there but does not decode gets no hint.
  log.clear();
  write("max_subs: [\n");
  reload = settingsUpdater(std::chrono::minutes(1));
  ASSERT_EQ(log.records().size(), 1u) << log.text();
  EXPECT_EQ(log.records()[0].message, "Unable to decode " + cfg.SettingsFile);
}

TEST_F(SettingsUpdaterTest, UpdaterLoadsOnceBeforeReturning) {
  write("webserver_port: 8080\n");
  auto reload = settingsUpdater(std::chrono::hours(1));
  ASSERT_NE(settings.load(), nullptr);
  EXPECT_EQ(settings.load()->WebserverPort, "8080");
}

}  // namespace
}  // namespace of
