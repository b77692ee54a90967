/*
 * Runs the SaveFiles overloads on a user, channel, stream, follower list and subscription list and
 * compares the directory each fills with the expected files. Input is either decoded from JSON or
 * built by hand, and goes out as small text files, plus complete_list.json for the two lists. The
 * fixture gives each test its own working directory, a zero umask, UTC as time zone and a log
 * capture. The last two tests block a target and check that the files not blocked are still
 * written.
 */
#include "output/writers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/json_reader.h"
#include "fs/file_ops.h"
#include "support/file_faults.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace of {
namespace {

namespace fs = std::filesystem;
using test::fieldOf;
using test::hasField;
using test::readFile;
using test::writeFile;

// name -> content of every file in `dir`.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    files[e.path().filename().string()] = readFile(e.path().string());
  return files;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

template <class T>
T decoded(const std::string& json) {
  T out;
  Status s = decodeJson(json, out, JsonMode::WholeDocument);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
  return out;
}

// FromID is built before name is moved into FromName; in the other order name would be read after
// its content was moved away. follower("older") thus gets the id id-older, and every record shares
// one follow time.
std::shared_ptr<const TwitchFollower> follower(std::string name) {
  auto f = std::make_shared<TwitchFollower>();
  f->FromID = "id-" + name;
  f->FromName = std::move(name);
  f->ToID = "9";
  f->ToName = "me";
  f->FollowedAt = parseRfc3339("2021-03-10T18:30:07Z").value();
  return f;
}

class WritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(0);
    // started_at.txt is expected with +0000 UTC, so the zone is pinned here; tzset makes the C
    // library read TZ again.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { ::umask(oldMask_); }

  test::TempDir dir_;
  test::WorkingDir cwd_{dir_.path()};
  test::LogCapture log_;
  mode_t oldMask_ = 0;
};

TEST_F(WritersTest, UserChannelAndStreamFiles) {
  // The adjacent raw strings join into one JSON text. Its \n and \" are JSON escapes, which
  // decoding turns into a real line break and quotes before the description is written.
  SaveFiles(decoded<TwitchUser>(
      R"({"id":"141981764","login":"twitchdev","display_name":"TwitchDev","type":"",)"
      R"("broadcaster_type":"partner","description":"Line one\nline <two> & \"three\"",)"
      R"("profile_image_url":"https://p/1.png","offline_image_url":"","view_count":5980557})"));
  SaveFiles(decoded<TwitchChannel>(
      R"({"broadcaster_id":"1","broadcaster_login":"l","broadcaster_name":"N",)"
      R"("broadcaster_language":"en","game_id":"509658","game_name":"Just Chatting",)"
      R"("title":"Ünïcode & <b>","delay":-2})"));
  SaveFiles(decoded<TwitchStream>(
      R"({"game_id":"g","id":"s","language":"de","started_at":"2021-03-10T18:30:07.5Z",)"
      R"("tag_ids":["a","b"],"thumbnail_url":"t","title":"T","type":"live","user_id":"u",)"
      R"("user_name":"U","viewer_count":0})"));
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  // Comparing the whole map catches a missing file and an unexpected one as well as wrong text.
  // Empty values such as type still get a file, an empty one.
  EXPECT_EQ(tree("user"), (std::map<std::string, std::string>{
                              {"id.txt", "141981764"},
                              {"login.txt", "twitchdev"},
                              {"display_name.txt", "TwitchDev"},
                              {"type.txt", ""},
                              {"broadcaster_type.txt", "partner"},
                              {"description.txt", "Line one\nline <two> & \"three\""},
                              {"profile_image_url.txt", "https://p/1.png"},
                              {"offline_image_url.txt", ""},
                              {"view_count.txt", "5980557"},
                          }));
  EXPECT_EQ(tree("channel"), (std::map<std::string, std::string>{
                                 {"broadcaster_id.txt", "1"},
                                 {"broadcaster_login.txt", "l"},
                                 {"broadcaster_name.txt", "N"},
                                 {"broadcaster_language.txt", "en"},
                                 {"game_id.txt", "509658"},
                                 {"game_name.txt", "Just Chatting"},
                                 {"title.txt", "Ünïcode & <b>"},
                                 {"delay.txt", "-2"},
                             }));
  // The two tags are joined by a line break with none at the end. The half second stays as .5, and
  // a viewer count of 0 is written, not skipped.
  EXPECT_EQ(tree("stream"), (std::map<std::string, std::string>{
                                {"game_id.txt", "g"},
                                {"id.txt", "s"},
                                {"language.txt", "de"},
                                {"started_at.txt", "2021-03-10 18:30:07.5 +0000 UTC"},
                                {"tag_ids.txt", "a\nb"},
                                {"thumbnail_url.txt", "t"},
                                {"title.txt", "T"},
                                {"type.txt", "live"},
                                {"user_id.txt", "u"},
                                {"user_name.txt", "U"},
                                {"viewer_count.txt", "0"},
                            }));
  for (const char* d : {"user", "channel", "stream"}) EXPECT_EQ(modeOf(d), 0777u);
  EXPECT_EQ(modeOf("user/id.txt"), 0644u);

  // A stream without tags, and without a start, on the next cycle.
  SaveFiles(TwitchStream{});
  // The second save overwrites the earlier tags with nothing; an unset start is written as a time
  // in year 1, not left out.
  EXPECT_EQ(readFile("stream/tag_ids.txt"), "");
  EXPECT_EQ(readFile("stream/started_at.txt"), "0001-01-01 00:00:00 +0000 UTC");
}

TEST_F(WritersTest, FollowersFiles) {
  TwitchFollowers f;
  f.Total = 42;  // may exceed the list when collection stopped early
  f.Data.emplace();
  // The first entry counts as the latest: last_follower.txt takes its name from here, not from the
  // back of the list.
  f.Data->push_back(follower("new<est>&"));
  f.Data->push_back(follower("older"));
  SaveFiles(f);
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  EXPECT_EQ(tree("followers"),
            (std::map<std::string, std::string>{
                {"total.txt", "42"},
                {"last_follower.txt", "new<est>&"},
                {"complete_list.json",
                 R"({"total":42,"data":[{"from_id":"id-new\u003cest\u003e\u0026",)"
                 R"("from_name":"new\u003cest\u003e\u0026","to_id":"9","to_name":"me",)"
                 R"("followed_at":"2021-03-10T18:30:07Z"},{"from_id":"id-older","from_name":"older",)"
                 R"("to_id":"9","to_name":"me","followed_at":"2021-03-10T18:30:07Z"}],"pagination":null})"
                 "\n"},
            }));
  EXPECT_EQ(modeOf("followers"), 0777u);
  EXPECT_EQ(modeOf("followers/total.txt"), 0644u);
  EXPECT_EQ(modeOf("followers/complete_list.json"), 0666u);
}

TEST_F(WritersTest, FollowersWithEmptyListKeepLastFollower) {
  TwitchFollowers none;
  none.Data.emplace();
  SaveFiles(none);
  // A list that is present but empty is encoded as [], and last_follower.txt is not created, since
  // there is no entry to take a name from.
  EXPECT_EQ(tree("followers"), (std::map<std::string, std::string>{
                                   {"total.txt", "0"},
                                   {"complete_list.json", "{\"total\":0,\"data\":[],\"pagination\":null}\n"},
                               }));
  writeFile("followers/last_follower.txt", "someone");
  // Here Data is never set, which gives null in place of []. The name saved earlier has to survive
  // this too, and the total of -1 passes through unchanged.
  TwitchFollowers absent;
  absent.Total = -1;
  SaveFiles(absent);
  EXPECT_EQ(readFile("followers/last_follower.txt"), "someone");
  EXPECT_EQ(readFile("followers/total.txt"), "-1");
  EXPECT_EQ(readFile("followers/complete_list.json"), "{\"total\":-1,\"data\":null,\"pagination\":null}\n");
  EXPECT_TRUE(log_.records().empty()) << log_.text();
}

TEST_F(WritersTest, SubscriptionsFiles) {
  TwitchSubscriptions s = decoded<TwitchSubscriptions>(
      R"({"data":[{"broadcaster_id":"1","user_name":"Sub&","tier":"1000","is_gift":false}],)"
      R"("pagination":{"cursor":"c"},"total":13,"points":17})");
  s.Pagination = nullptr;  // an aggregate carries no cursor
  SaveFiles(s);
  EXPECT_TRUE(log_.records().empty()) << log_.text();
  // Fields missing from the input come out as empty strings, and the value read as tier goes out
  // under the key gift. Unlike followers, this directory has no file for the latest entry.
  EXPECT_EQ(tree("subscriptions"),
            (std::map<std::string, std::string>{
                {"total.txt", "13"},
                {"complete_list.json",
                 R"({"data":[{"broadcaster_id":"1","broadcaster_login":"","broadcaster_name":"",)"
                 R"("gifter_id":"","gifter_login":"","gifter_name":"","is_gift":false,"gift":"1000",)"
                 R"("plan_name":"","user_id":"","user_login":"","user_name":"Sub\u0026"}],)"
                 R"("pagination":null,"total":13,"points":17})"
                 "\n"},
            }));
}

TEST_F(WritersTest, FileNamedUserFailsEachUserFileAndOthersGoOn) {
  writeFile("user", "in the way");
  SaveFiles(TwitchUser{});
  SaveFiles(TwitchChannel{});
  auto r = log_.withMessage("Unable to create directory");
  // One record for each of the nine user files: a failure does not keep the others from being
  // tried. The set below proves that nine different paths were reported, since a repeat would
  // shrink it.
  ASSERT_EQ(r.size(), 9u) << log_.text();
  std::set<std::string> paths;
  for (const auto& rec : r) {
    EXPECT_EQ(rec.level, log::Level::Error);
    EXPECT_FALSE(fieldOf(rec, "error").empty());
    paths.insert(fieldOf(rec, "path"));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"user/id.txt", "user/login.txt", "user/display_name.txt",
                                          "user/type.txt", "user/broadcaster_type.txt",
                                          "user/description.txt", "user/profile_image_url.txt",
                                          "user/offline_image_url.txt", "user/view_count.txt"}));
  // Still nine records in all, so the channel save added none; its eight files are counted next.
  EXPECT_EQ(log_.records().size(), 9u);
  EXPECT_EQ(tree("channel").size(), 8u);
  EXPECT_EQ(readFile("user"), "in the way");
}

TEST_F(WritersTest, UnwritableTitleFailsAloneWithoutPath) {
  fs::create_directory("channel");
  writeFile("channel/title.txt", "old");
  ::chmod("channel/title.txt", 0444);
  ScopedFileOps checks(test::ownerPermissionChecks());  // refused as root too
  TwitchChannel c;
  c.Title = "new";
  c.GameName = "game";
  SaveFiles(c);
  auto r = log_.withMessage("Unable to write content");
  ASSERT_EQ(r.size(), 1u) << log_.text();
  EXPECT_EQ(log_.records().size(), 1u);
  EXPECT_FALSE(hasField(r[0], "path"));
  EXPECT_EQ(fieldOf(r[0], "error"), "open channel/title.txt: permission denied");
  // A non-const copy, because operator[] on a map needs one and adds an empty entry for a missing
  // name; the size is therefore checked first.
  auto files = tree("channel");
  EXPECT_EQ(files.size(), 8u);
  EXPECT_EQ(files["game_name.txt"], "game");
  EXPECT_EQ(files["title.txt"], "old");
}

}  // namespace
}  // namespace of
