// The built daemon signing in through the browser's path against the mock of Twitch: the
// redirect chain, the stored user, "/data", and the failures that must leave it running.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "daemon_process.h"
#include "support/log_capture.h"
#include "support/mock_twitch.h"
#include "support/temp_dir.h"
#include "web/raw_http.h"
#include "web/server.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::get;

const std::string kUsersBody =
    R"({"data":[{"id":"1234","login":"streamer","display_name":"Streamer","view_count":7}]})";

// The path and query of an absolute http URL.
std::string targetOf(const std::string& url) {
  size_t slash = url.find('/', url.find("://") + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

class DaemonSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MockReply users;
    users.body = kUsersBody;
    mock_.setRoute("/helix/users", users);
    mock_.setAuthorizeCode("code-from-twitch");
  }

  test::TempDir dir_;
  test::MockTwitch mock_;
};

TEST_F(DaemonSignIn, BrowserRoundTripStoresTheUserAndFillsData) {
  Daemon d(dir_, mock_, freePort());
  ASSERT_TRUE(d.ready()) << d.log();
  EXPECT_EQ(test::rawRequest(d.port(), get("/data")).status, 404);

  auto login = test::rawRequest(d.port(), get("/login"));
  ASSERT_EQ(login.status, 307);
  const std::string authorize = login.header("location");
  const std::string port = std::to_string(d.port());
  const std::string head = mock_.baseUrl() +
                           "/oauth2/authorize?access_type=offline&client_id=the-client"
                           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                           "%2Fcallback&response_type=code&scope=channel%3Aread%3Asubscriptions+";
  EXPECT_EQ(authorize.rfind(head, 0), 0u) << authorize;
  EXPECT_EQ(authorize.substr(authorize.size() - 16), "&state=the-state") << authorize;
  EXPECT_EQ(authorize.find_first_of(" :", head.size()), std::string::npos) << authorize;

  // Twitch sends the browser back with the code and the state.
  auto consent = test::rawRequest(mock_.port(), get(targetOf(authorize)));
  ASSERT_EQ(consent.status, 302);
  auto callback = test::rawRequest(d.port(), get(targetOf(consent.header("location"))));
  EXPECT_EQ(callback.status, 307);
  EXPECT_EQ(callback.header("location"), "/");

  auto exchange = mock_.requestsTo("/oauth2/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].body, "access_type=offline&code=code-from-twitch&grant_type="
                              "authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                  port + "%2Fcallback");
  // base64("the-client:the-client-secret")
  EXPECT_EQ(exchange[0].header("authorization"), "Basic dGhlLWNsaWVudDp0aGUtY2xpZW50LXNlY3JldA==");

  std::string stored = test::readFile(dir_.file(".user.json"));
  EXPECT_EQ(stored.find('\n'), stored.size() - 1) << stored;
  EXPECT_EQ(stored.rfind(R"({"ID":"1234","Name":"streamer","DisplayName":"Streamer","Token":{)"
                         R"("access_token":"mock-access-1","token_type":"bearer",)"
                         R"("refresh_token":"mock-refresh","expiry":")", 0),
            0u)
      << stored;
  struct stat st{};
  ASSERT_EQ(::stat(dir_.file(".user.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto data = test::rawRequest(d.port(), get("/data"));
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(data.header("access-control-allow-headers"), "*");
  EXPECT_EQ(data.body.rfind(R"({"ID":"1234","Name":"streamer","DisplayName":"Streamer",)"
                            R"("User":{"id":"1234","login":"streamer","display_name":"Streamer",)",
                            0),
            0u)
      << data.body;
  EXPECT_NE(data.body.find(R"(,"Channel":null,"Followers":null,"Subscriptions":null,)"
                           R"("Stream":null})" "\n"),
            std::string::npos)
      << data.body;
  EXPECT_NE(d.log().find("level=info msg=\"User: &{ID:1234 Name:streamer DisplayName:Streamer "
                         "Token:0x"),
            std::string::npos)
      << d.log();
}

TEST_F(DaemonSignIn, StoredUserIsLoadedIntoData) {
  test::MockReply channels;
  channels.body = R"({"data":[{"broadcaster_id":"1234","title":"Tom & <Jerry>"}]})";
  mock_.setRoute("/helix/channels", channels);
  test::writeFile(dir_.file(".user.json"),
                  R"({"ID":"1234","Name":"old-name","DisplayName":"Old","Token":)"
                  R"({"access_token":"stored","token_type":"bearer","expiry":"0001-01-01T00:00:00Z"}})"
                  "\n");
  Daemon d(dir_, mock_, freePort());
  ASSERT_TRUE(d.ready()) << d.log();
  auto data = test::rawRequest(d.port(), get("/data"));
  EXPECT_EQ(data.status, 200) << d.log();
  // Identity from the file, records from Twitch.
  EXPECT_EQ(data.body.rfind(R"({"ID":"1234","Name":"old-name","DisplayName":"Old",)"
                            R"("User":{"id":"1234","login":"streamer",)",
                            0),
            0u)
      << data.body;
  EXPECT_NE(data.body.find(R"("title":"Tom \u0026 \u003cJerry\u003e")"), std::string::npos)
      << data.body;
  EXPECT_EQ(data.body.find("stored"), std::string::npos) << data.body;
  EXPECT_EQ(mock_.requestsTo("/helix/users").at(0).header("authorization"), "Bearer stored");
}

TEST_F(DaemonSignIn, WrongOrMissingStateKeepsTheDaemonRunning) {
  Daemon d(dir_, mock_, freePort());
  ASSERT_TRUE(d.ready()) << d.log();
  for (const char* target : {"/callback?state=not-the-state&code=c", "/callback",
                             "/callback?code=c"}) {
    auto r = test::rawRequest(d.port(), get(target));
    EXPECT_EQ(r.status, 307) << target;
    EXPECT_EQ(r.header("location"), "/") << target;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(d.alive());
  EXPECT_EQ(test::rawRequest(d.port(), get("/")).body, "Hi!");
  EXPECT_EQ(test::rawRequest(d.port(), get("/data")).status, 404);
  EXPECT_TRUE(mock_.requestsTo("/oauth2/token").empty());
  std::string log = d.log();
  size_t count = 0;
  for (size_t at = 0; (at = log.find("level=error msg=\"invalid oauth state\"\n", at)) !=
                      std::string::npos;
       ++at) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << log;
  EXPECT_FALSE(std::filesystem::exists(dir_.file(".user.json")));
}

TEST_F(DaemonSignIn, SlowExchangeFailsAtTheFiveSecondDeadline) {
  test::TokenPolicy slow;
  // Well past the deadline, so that a deadline that does not fire shows as a wait of 8 s
  // even on a loaded machine.
  slow.delay = 8s;
  mock_.setTokenPolicy(slow);
  Daemon d(dir_, mock_, freePort());
  ASSERT_TRUE(d.ready()) << d.log();
  auto start = std::chrono::steady_clock::now();
  auto r = test::rawRequest(d.port(), get("/callback?state=the-state&code=c"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 307);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  EXPECT_NE(d.log().find("level=error msg=\"code exchange failed\" error=\"context deadline "
                         "exceeded\"\n"),
            std::string::npos)
      << d.log();
  EXPECT_TRUE(d.alive());
  EXPECT_EQ(test::rawRequest(d.port(), get("/data")).status, 404);
}

TEST_F(DaemonSignIn, FailingSaveEndsTheProcessBeforeTheAnswer) {
  // A directory where the file should be cannot be replaced by the save.
  std::filesystem::create_directory(dir_.file(".user.json"));
  Daemon d(dir_, mock_, freePort());
  ASSERT_TRUE(d.ready()) << d.log();
  test::RawConnection c(d.port());
  c.send(get("/callback?state=the-state&code=c"));
  EXPECT_FALSE(c.read().has_value()) << "no answer may reach the browser";
  EXPECT_EQ(d.waitExit(5s), 1) << d.log();
  EXPECT_NE(d.log().find("level=fatal"), std::string::npos) << d.log();
}

}  // namespace
}  // namespace of
