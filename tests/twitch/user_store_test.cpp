/*
 * Saves a user as one line of JSON, reads it back, and completes or creates one from mocked Helix
 * replies, checking bytes, file modes and log records along the way. saveUser takes whatever the
 * global user slot holds, so a test stores a user there first; loadUser fills the same slot when
 * it succeeds, while createUser only returns its result. A save that fails ends the process with
 * code 1, so those saves run in a child process. The tests share the slot, the time zone and the
 * log sink, which are all process-wide.
 */
#include "twitch/user_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "fs/file_ops.h"
#include "model/records.h"
#include "model/globals.h"
#include "support/file_faults.h"
#include "support/helix_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace of {
namespace {

namespace fs = std::filesystem;
using test::HelixEnv;
using test::LogCapture;
using test::jsonReply;
using test::MockReply;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The zone is fixed because one expected file carries a local offset, +01:00, that would differ on
// a machine set to another zone.
class Berlin : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    // setenv alone may leave the C library with the zone it read earlier; tzset makes it read TZ
    // again.
    tzset();
  }
  // The slot outlives the test, so a user left in it would still be there for the next one.
  void TearDown() override { user.store(nullptr); }
};

// With no expiry text the field keeps its default, the zero time, which the file shows as
// 0001-01-01T00:00:00Z. Any other text has to parse as RFC 3339, because the result is unwrapped
// at once.
std::shared_ptr<const OAuthToken> token(std::string access, std::string type,
                                        std::string refresh, std::string expiry) {
  auto t = std::make_shared<OAuthToken>();
  t->AccessToken = std::move(access);
  t->TokenType = std::move(type);
  t->RefreshToken = std::move(refresh);
  if (!expiry.empty()) t->Expiry = parseRfc3339(expiry).value();
  return t;
}

// Names starting with a dot are listed too, so a leftover temporary shows up whatever it is
// called. The order is unspecified; compare directly only when a single name is expected.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

using UserStoreTest = Berlin;

// Covers a full token, a local-zone expiry, a token without expiry and no token at all. The
// expected texts pin down that <, & and > are escaped, that a fraction loses its trailing zeros
// (.250 becomes .25), that the given offset is kept, and that a newline ends the file.
TEST_F(UserStoreTest, WrittenFormIsExact) {
  struct Case {
    std::shared_ptr<const OAuthToken> token;
    std::string file;
  } cases[] = {
      {token("a\"b", "bearer", "r", "2021-07-10T20:30:07.250+02:00"),
       R"({"ID":"1234","Name":"streamer","DisplayName":"A\u003c\u0026\u003e","Token":{"access_token":"a\"b","token_type":"bearer","refresh_token":"r","expiry":"2021-07-10T20:30:07.25+02:00"}})"
       "\n"},
      // Local zone, winter offset; empty type and refresh token are left out.
      {token("a", "", "", "2021-03-10T18:30:07Z"), ""},
      {token("a", "", "", ""),
       R"({"ID":"1234","Name":"streamer","DisplayName":"A\u003c\u0026\u003e","Token":{"access_token":"a","expiry":"0001-01-01T00:00:00Z"}})"
       "\n"},
      {nullptr,
       R"({"ID":"1234","Name":"streamer","DisplayName":"A\u003c\u0026\u003e","Token":null})"
       "\n"},
  };
  // The second case: a token endpoint's expiry is in the local zone.
  auto local = std::make_shared<OAuthToken>(*cases[1].token);
  // Adding zero seconds leaves the instant alone but moves it to the local zone: 18:30:07Z becomes
  // 19:30:07+01:00, since Berlin is still on winter time on 10 March.
  local->Expiry = parseRfc3339("2021-03-10T18:30:07Z").value().plusSecondsLocal(0);
  cases[1].token = local;
  cases[1].file =
      R"({"ID":"1234","Name":"streamer","DisplayName":"A\u003c\u0026\u003e","Token":{"access_token":"a","expiry":"2021-03-10T19:30:07+01:00"}})"
      "\n";

  // One directory serves all four cases, so every save after the first replaces an existing file,
  // and the listing at the end covers the leftovers of them all.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto u = test::makeUser("1234", c.token);
    u->DisplayName = "A<&>";
    u->TwitchUser.store(std::make_shared<const TwitchUser>());  // slots are never stored
    user.store(u);
    LogCapture logs;
    saveUser(dir.file(".user.json"));
    EXPECT_EQ(readFile(dir.file(".user.json")), c.file);
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records()[0].message, "Save user");

    // And it reads back to the same user.
    auto back = decodeStoredUser(c.file);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ((*back)->DisplayName, "A<&>");
    auto t = (*back)->Token.load();
    // Stops the case unless both tokens are null or both are set, so the block below can
    // dereference both.
    ASSERT_EQ(t == nullptr, c.token == nullptr);
    if (t) {
      EXPECT_EQ(t->AccessToken, c.token->AccessToken);
      EXPECT_EQ(t->RefreshToken, c.token->RefreshToken);
      // Compares the moment rather than the written offset; the separate isZero check makes sure
      // that "no expiry" survives the round trip as well.
      EXPECT_EQ(compareInstant(t->Expiry, c.token->Expiry), 0);
      EXPECT_EQ(t->Expiry.isZero(), c.token->Expiry.isZero());
    }
  }
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{".user.json"});
}

// Under umask 022 a file created with the usual 0666 would end up as 0644, so finding 0600 shows
// that the save asks for the private mode itself. The second save must then carry over 0640, a
// mode that neither the default nor the private one would give.
TEST_F(UserStoreTest, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.file(".user.json");
  user.store(test::makeUser());
  mode_t old = umask(022);
  saveUser(path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  saveUser(path);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The umask belongs to the whole process, so the earlier value is put back for the tests that
  // follow.
  umask(old);
}

TEST_F(UserStoreTest, FailedSaveEndsTheProcessAndKeepsTheOldFile) {
  // In this style the child starts the test binary afresh and runs this test again up to the
  // failing statement. Its temporary directory therefore has another path, which is why the
  // patterns match the front of the path with ".*".
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string path = dir.file(".user.json");
  const std::string before = "{\"ID\":\"old\"}\n";

  // The temporary file cannot be created.
  fs::create_directory(dir.file("ro"));
  writeFile(dir.file("ro/.user.json"), before);
  // Mode 0500 still allows listing and entering the directory but not adding a name, so opening
  // the temporary file beside the target is what fails.
  chmod(dir.file("ro").c_str(), 0500);
  {
    ScopedFileOps checks(test::ownerPermissionChecks());  // root too is refused the new name
    user.store(test::makeUser());
    EXPECT_EXIT(saveUser(dir.file("ro/.user.json")), ::testing::ExitedWithCode(1),
                "level=fatal msg=\"Unable to open file\" error=\"open .*/ro/.user.json: "
                "permission denied\"");
    EXPECT_EQ(readFile(dir.file("ro/.user.json")), before);
  }
  // Deleting the file inside needs write permission on its directory, so clean-up depends on this
  // being restored.
  chmod(dir.file("ro").c_str(), 0700);
  user.store(test::makeUser());
  EXPECT_EXIT(saveUser(dir.file("missing/.user.json")), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Unable to open file\" error=.*no such file or directory");

  // Encoding fails: an expiry past the year 9999.
  writeFile(path, before);
  auto t = std::make_shared<OAuthToken>();
  t->AccessToken = "a";
  // This is the first second after 9999-12-31T23:59:59Z. RFC 3339 has room for four year digits
  // only, so the encoder has to refuse it.
  t->Expiry.seconds = 253402300800;  // 10000-01-01
  user.store(test::makeUser("1", t));
  EXPECT_EXIT(saveUser(path), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Unable to encode users data\" error=");
  EXPECT_EQ(readFile(path), before);

  // The rename fails: the name is taken by a directory.
  user.store(test::makeUser());
  // A regular file cannot be renamed over a directory, so this save gets as far as its last step
  // before failing. It reports the same message as an encoding failure.
  fs::create_directory(dir.file("taken"));
  EXPECT_EXIT(saveUser(dir.file("taken")), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Unable to encode users data\" error=");
  EXPECT_TRUE(fs::is_directory(dir.file("taken")));
}

TEST_F(UserStoreTest, FailedSaveLeavesNoTemporaryWithTheToken) {
  // A death test's child runs in a directory of its own, so the leftovers are looked for here
  // after a child of this process has made the failing save.
  TempDir dir;
  fs::create_directory(dir.file("taken"));
  user.store(test::makeUser("1", test::lastingToken("secret-token")));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The sink is replaced only in the child's copy of the process, which keeps its fatal record
    // out of the test output.
    log::setSink([](std::string_view) {});
    saveUser(dir.file("taken"));  // the rename fails: the name is taken by a directory
    // Reached only if saveUser returns, in which case code 0 fails the check for 1 below. _Exit
    // skips exit handlers and static destructors, which belong to the parent's test run.
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"taken"});
}

TEST_F(UserStoreTest, LinkedFileStaysALinkAndItsTargetIsReplaced) {
  TempDir dir;
  fs::create_directory(dir.file("private"));
  // "null" is a stored form without a user, so the ID 42 read back later can only come from the
  // save.
  writeFile(dir.file("private/user.json"), "null\n");
  chmod(dir.file("private/user.json").c_str(), 0640);
  // A relative target is resolved from the link's own directory. A rename onto the link's path
  // would replace the link with a regular file, so the save has to work on the target instead.
  fs::create_symlink("private/user.json", dir.file(".user.json"));
  user.store(test::makeUser("42"));
  saveUser(dir.file(".user.json"));
  EXPECT_TRUE(fs::is_symlink(dir.file(".user.json")));
  auto back = decodeStoredUser(readFile(dir.file("private/user.json")));
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ((*back)->ID, "42");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("private/user.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(filesIn(dir.file("private")), std::vector<std::string>{"user.json"});
}

// A child saves in an endless loop and is killed at a random moment. Whatever the moment, the path
// must hold one complete user, old or new.
TEST_F(UserStoreTest, KilledSaveAlwaysLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir.file(".user.json");
  auto small = test::makeUser("1", test::lastingToken("a"));
  // The lengths differ widely, so a cut-off file or a mix of both users would show up in decoding
  // or in the size check.
  auto large = test::makeUser(std::string(20000, '7'), test::lastingToken(std::string(50000, 'b')));
  user.store(small);
  log::setSink([](std::string_view) {});  // the child's records go nowhere
  // Done before the first fork, so a complete file exists even if a child dies before finishing
  // any save.
  saveUser(path);
  // The fixed seed repeats the same delays from run to run; only the parent draws from it.
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        user.store(i % 2 ? large : small);
        saveUser(path);
      }
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    kill(child, SIGKILL);
    int status = 0;
    // Besides reaping the child, this makes sure it is gone before the file is read.
    waitpid(child, &status, 0);
    auto back = decodeStoredUser(readFile(path));
    ASSERT_TRUE(back.ok()) << "round " << round << ": " << back.error().message;
    ASSERT_TRUE(*back);
    const std::string id = (*back)->ID;
    EXPECT_TRUE(id == small->ID || id == large->ID) << id.size();
    // The token must belong to the same user as the ID: one character for "1", 50000 for the long
    // one.
    EXPECT_EQ((*back)->Token.load()->AccessToken.size(), id == "1" ? 1u : 50000u);
  }
  log::setSink({});
}

// The cases stop at successive stages: reading, decoding, a stored null, and the users request.
// Whichever it is, the slot stays empty and exactly one record carries the expected message.
TEST_F(UserStoreTest, LoadFailuresLeaveNoUser) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    log::Level level;
    std::string message;
    std::string errorHas;
  } cases[] = {
      {"missing", std::nullopt, log::Level::Error, "Unable to read .users.json",
       "no such file or directory"},
      {"empty", "", log::Level::Error, "Unable to decode .users.json", "unexpected end"},
      {"not json", "hello", log::Level::Error, "Unable to decode .users.json", "invalid character"},
      {"wrong shape", R"({"ID":5})", log::Level::Error, "Unable to decode .users.json", ""},
      {"array", "[1]", log::Level::Error, "Unable to decode .users.json", ""},
      {"null", " null\n", log::Level::Warning, "User not existent", ""},
      {"no token", R"({"ID":"1234","Name":"n"})", log::Level::Error,
       "Unable to get user information", "refresh token is not set"},
      {"null token", R"({"ID":"1234","Token":null})", log::Level::Error,
       "Unable to get user information", "refresh token is not set"},
      {"users request refused",
       R"({"ID":"1234","Token":{"access_token":"bad","expiry":"0001-01-01T00:00:00Z"}})",
       log::Level::Error, "Unable to get user information", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelixEnv env;
    env.mock.setRoute("/helix/users",
                      jsonReply(R"({"error":"Unauthorized","status":401,"message":"Invalid OAuth token"})", 401));
    TempDir dir;
    const std::string path = dir.file(".user.json");
    if (c.file) writeFile(path, *c.file);
    LogCapture logs;
    loadUser(path);
    EXPECT_FALSE(user.load());
    auto r = logs.withMessage(c.message);
    ASSERT_EQ(r.size(), 1u) << logs.text();
    EXPECT_EQ(r[0].level, c.level);
    if (c.level == log::Level::Warning) {
      EXPECT_TRUE(r[0].fields.empty());
    } else {
      EXPECT_NE(test::fieldOf(r[0], "error"), "");
      EXPECT_NE(test::fieldOf(r[0], "error").find(c.errorHas), std::string::npos)
          << test::fieldOf(r[0], "error");
    }
    // The channel request comes after the users request, so a load that failed earlier must not
    // have sent it.
    EXPECT_TRUE(env.mock.requestsTo("/helix/channels").empty());
  }
}

TEST_F(UserStoreTest, LoadCompletesTheUserAndLeavesTheFileAlone) {
  HelixEnv env;
  env.mock.setRoute("/helix/users", jsonReply(R"({"data":[{"id":"1234","login":"renamed","display_name":"Renamed"}]})"));
  env.mock.setRoute("/helix/channels", jsonReply(R"({"data":[{"broadcaster_id":"1234","title":"t"}]})"));
  TempDir dir;
  const std::string path = dir.file(".user.json");
  // Expired 5 s from now, with a refresh token: the requests refresh for themselves.
  auto expiry = formatRfc3339(TimePoint::now().plusSecondsLocal(5)).value();
  // The stored text also has a TwitchUser key and words after the closing brace. Loading must
  // accept both: the slot is filled from the reply, and the rest is passed over.
  const std::string content =
      R"({"ID":"1234","Name":"streamer","DisplayName":"Streamer","TwitchUser":{"id":"x"},"Token":{"access_token":"old","refresh_token":"r1","expiry":")" +
      expiry + R"("}} trailing)";
  writeFile(path, content);
  LogCapture logs;
  loadUser(path);
  auto u = user.load();
  ASSERT_TRUE(u) << logs.text();
  EXPECT_EQ(u->ID, "1234");
  EXPECT_EQ(u->Name, "streamer");  // the stored identity, not the users record's
  ASSERT_TRUE(u->TwitchUser.load());
  EXPECT_EQ(u->TwitchUser.load()->Login, "renamed");
  ASSERT_TRUE(u->TwitchChannel.load());
  EXPECT_EQ(u->TwitchChannel.load()->Title, "t");
  EXPECT_FALSE(u->TwitchFollowers.load());
  EXPECT_EQ(u->Token.load()->AccessToken, "old");
  // The users and channels requests refresh separately, which makes two. Neither new token is
  // kept: the loaded user still has "old", and the file is unchanged to the byte.
  EXPECT_EQ(env.mock.requestsTo("/oauth2/token").size(), 2u);  // one per request
  EXPECT_EQ(readFile(path), content);
}

TEST_F(UserStoreTest, CreateUserTakesTheIdentityFromTheUsersRecord) {
  HelixEnv env;
  LogCapture logs;
  env.mock.setRoute("/helix/users", jsonReply(R"({"data":[{"id":"99","login":"who","display_name":"Who"}]})"));
  auto made = createUser(test::lastingToken("fresh"));
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->ID, "99");
  EXPECT_EQ((*made)->Name, "who");
  EXPECT_EQ((*made)->DisplayName, "Who");
  EXPECT_EQ((*made)->Token.load()->AccessToken, "fresh");
  EXPECT_TRUE((*made)->TwitchUser.load());
  EXPECT_FALSE(user.load());  // not published
  EXPECT_EQ(env.mock.requestsTo("/helix/users")[0].header("Authorization"), "Bearer fresh");

  // A successful reply with an empty list names no user, so it counts as a failure.
  env.mock.setRoute("/helix/users", jsonReply(R"({"data":[]})"));
  auto failed = createUser(test::lastingToken("fresh"));
  EXPECT_FALSE(failed.ok());
  auto r = logs.withMessage("Unable to get user");
  // The capture has been running since before the successful call, so a count of one also shows
  // that success logs no such record.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(test::fieldOf(r[0], "error"), failed.error().message);
}

}  // namespace
}  // namespace of
