// The daemon as a streamer runs it for months, seen from outside: what its log says at start,
// one daemon per directory, the temporaries of killed saves, and the orderly stop.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <vector>

#include "daemon_process.h"
#include "support/helix_env.h"

namespace of {
namespace {

namespace fs = std::filesystem;

const std::string kUsersBody =
    R"({"data":[{"id":"1234","login":"streamer","display_name":"Streamer"}]})";

// The messages of the log's records, in order.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = log.find(" msg=", at)) != std::string::npos) {
    at += 5;
    std::string m;
    if (log[at] == '"') {
      for (++at; at < log.size() && log[at] != '"'; ++at) {
        if (log[at] == '\\') ++at;
        m += log[at];
      }
    } else {
      m = log.substr(at, log.find_first_of(" \n", at) - at);
    }
    out.push_back(m);
  }
  return out;
}

// Other tasks may still log while the stop runs, so "Stopping" need not be the last record.
long stopsLogged(const std::string& log) {
  auto all = messages(log);
  return std::count(all.begin(), all.end(), "Stopping");
}

// Every file below `dir` (the daemon's own log files aside) with its content and mtime.
std::map<std::string, std::string> snapshot(const test::TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string rel = fs::relative(e.path(), dir.path()).string();
    if (rel.rfind("stderr", 0) == 0) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string entry = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) entry += ":" + test::readFile(e.path().string());
    files[rel] = entry;
  }
  return files;
}

std::vector<std::string> temporariesBelow(const test::TempDir& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path());
  }
  return found;
}

void storeUser(const test::TempDir& dir) {
  test::writeFile(dir.file(".user.json"),
                  R"({"ID":"1234","Name":"streamer","DisplayName":"Streamer","Token":)"
                  R"({"access_token":"stored","expiry":"0001-01-01T00:00:00Z"}})"
                  "\n");
}

class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MockReply users;
    users.body = kUsersBody;
    mock_.setRoute("/helix/users", users);
  }
  test::TempDir dir_;
  test::MockTwitch mock_;
};

TEST_F(DaemonRun, StartSaysWhereItListensAndThatNobodyIsSignedIn) {
  test::TokenPolicy refuse;
  refuse.refuse = true;
  mock_.setTokenPolicy(refuse);
  // The port is left to the system; a misspelt key is named with the key it was meant as.
  Daemon d(dir_, mock_, 0, "max_follower: 5\neventsub: on\n");
  ASSERT_TRUE(d.ready()) << d.log();
  const std::string url = "http://localhost:" + std::to_string(d.port());

  std::vector<std::string> got = messages(d.log());
  const std::vector<std::string> inOrder = {"Unknown setting", "Unable to read .users.json",
                                            "User: <nil>", "Starting webserver...", "Listening",
                                            "Not signed in"};
  size_t next = 0;
  for (const std::string& m : got) {
    if (next < inOrder.size() && m == inOrder[next]) ++next;
  }
  EXPECT_EQ(next, inOrder.size()) << d.log();
  EXPECT_NE(d.log().find("level=warning msg=\"Unknown setting\" did_you_mean=max_followers "
                         "key=max_follower line=9\n"),
            std::string::npos)
      << d.log();
  EXPECT_NE(d.log().find("level=info msg=Listening url=\"" + url + "\"\n"), std::string::npos)
      << d.log();
  EXPECT_NE(d.log().find("level=info msg=\"Not signed in\" url=\"" + url + "/login\"\n"),
            std::string::npos)
      << d.log();

  // "/status" says the same; the EventSub client exists (switched on) but is not connected.
  auto status = boost::json::parse(test::rawRequest(d.port(), test::get("/status")).body).as_object();
  EXPECT_EQ(status["listening"], boost::json::value(url));
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_EQ(status["eventsub"].at("connected"), false);

  // A sign-in that fails says so again.
  EXPECT_EQ(test::rawRequest(d.port(), test::get("/callback?state=the-state&code=c")).status, 307);
  ASSERT_TRUE(d.waitForLog("code exchange failed")) << d.log();
  got = messages(d.log());
  auto exchange = std::find(got.begin(), got.end(), "code exchange failed");
  ASSERT_NE(exchange, got.end());
  EXPECT_EQ(std::count(exchange, got.end(), "Not signed in"), 1) << d.log();
}

TEST_F(DaemonRun, SecondDaemonInTheDirectoryEndsAndTouchesNothing) {
  // Left behind by an interrupted save of an earlier run: removed by the daemon that locks.
  fs::create_directories(dir_.file("followers"));
  fs::create_directories(dir_.file("static"));
  test::writeFile(dir_.file(".user.json.tmp-77-12345"), R"({"Token":{"access_token":"old"}})");
  test::writeFile(dir_.file("followers/.complete_list.json.tmp-abcd1234"), "{\"to");
  test::writeFile(dir_.file("followers/notes.tmp-x"), "not ours");
  test::writeFile(dir_.file("static/.page.html.tmp-abcd1234"), "not ours");

  Daemon first(dir_, mock_, 0);
  ASSERT_TRUE(first.ready()) << first.log();
  // "eventsub: off" (the test default): no client, nothing about it in "/status".
  EXPECT_TRUE(boost::json::parse(test::rawRequest(first.port(), test::get("/status")).body)
                  .as_object()["eventsub"].is_null());
  EXPECT_FALSE(fs::exists(dir_.file(".user.json.tmp-77-12345")));
  EXPECT_FALSE(fs::exists(dir_.file("followers/.complete_list.json.tmp-abcd1234")));
  EXPECT_TRUE(fs::exists(dir_.file("followers/notes.tmp-x")));
  EXPECT_TRUE(fs::exists(dir_.file("static/.page.html.tmp-abcd1234")));
  EXPECT_NE(first.log().find("msg=\"Removed temporary files left by an interrupted save\" count=1 "
                             "path=.user.json\n"),
            std::string::npos)
      << first.log();

  // The second one must not take the first's temporaries for stale ones either. The first
  // is held still meanwhile, so that every change would be the second's.
  test::writeFile(dir_.file("followers/.total.txt.tmp-aaaa1111"), "12");
  ASSERT_TRUE(first.holdStill());
  const auto before = snapshot(dir_);
  Daemon second(dir_, "stderr-second.txt");
  EXPECT_EQ(second.waitExit(10s), 1) << second.log();
  const auto after = snapshot(dir_);
  first.signal(SIGCONT);
  const std::string log = second.log();
  EXPECT_NE(log.find("level=fatal msg=\"Another overlayfeed is running in this directory\"\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(messages(log).size(), 1u) << log;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(first.alive());

  // SIGINT stops the first in order; then the directory is free again.
  first.signal(SIGINT);
  EXPECT_EQ(first.waitExit(10s), 0) << first.log();
  EXPECT_EQ(stopsLogged(first.log()), 1) << first.log();
  Daemon third(dir_, "stderr-third.txt");
  EXPECT_TRUE(third.waitForLog("msg=Listening")) << third.log();
}

TEST_F(DaemonRun, SigtermDuringALargeSaveLeavesWholeFilesAndNoTemporary) {
  // About 9 MB of followers, so that writing their list takes a while.
  std::vector<std::string> follows;
  const std::string pad(1500, 'x');
  for (int i = 0; i < 6000; ++i) {
    follows.push_back(R"({"from_id":"f)" + std::to_string(i) + R"(","from_name":"n)" + pad +
                      R"(","to_id":"1234","to_name":"Streamer","followed_at":"2021-03-10T18:30:07Z"})");
  }
  mock_.setPaged("/helix/users/follows", follows, 100, "\"total\":6000,");
  // The cycle's channel request comes just before the followers: slow, so that the list is
  // written well after the daemon answers.
  test::MockReply slowChannel;
  slowChannel.body = R"({"data":[{"broadcaster_id":"1234","title":"t"}]})";
  slowChannel.delay = std::chrono::milliseconds(400);
  mock_.setRoute("/helix/channels", slowChannel);
  storeUser(dir_);
  Daemon d(dir_, mock_, 0);
  ASSERT_TRUE(d.ready()) << d.log();

  // SIGTERM as soon as the list's temporary file shows up (or once the list is there).
  const std::string followers = dir_.file("followers");
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool duringSave = false;
  while (!duringSave && std::chrono::steady_clock::now() < until && d.alive()) {
    if (DIR* dir = ::opendir(followers.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        if (std::string_view(e->d_name).rfind(".complete_list.json.tmp-", 0) == 0) duringSave = true;
      }
      ::closedir(dir);
    }
    if (!duringSave && fs::exists(followers + "/complete_list.json")) break;
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(15s), 0) << d.log();
  EXPECT_EQ(stopsLogged(d.log()), 1) << d.log();
  if (!duringSave) std::cerr << "note: the signal came after the save\n";

  EXPECT_EQ(temporariesBelow(dir_), std::vector<std::string>{});
  // Every file written is whole: the JSON lists parse, and the stored user is the one given.
  for (const char* list : {"followers/complete_list.json", "subscriptions/complete_list.json"}) {
    if (!fs::exists(dir_.file(list))) continue;
    const std::string text = test::readFile(dir_.file(list));
    boost::system::error_code ec;
    boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << list << " is cut short at " << text.size() << " bytes";
    EXPECT_EQ(text.back(), '\n') << list;
  }
  EXPECT_NE(test::readFile(dir_.file(".user.json")).find("\"stored\""), std::string::npos);
}

}  // namespace
}  // namespace of
