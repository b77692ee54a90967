// Signing in again while the daemon runs: the broadcaster who is signed in keeps the records
// the daemon holds, so "/data" never goes blank; another broadcaster starts without them.
#include <gtest/gtest.h>

#include "daemon/refresh_cycle.h"
#include "model/records.h"
#include "signin_env.h"
#include "web/raw_http.h"

namespace of {
namespace {

TEST(SignInAgain, SameBroadcasterKeepsTheRecordsAnotherStartsEmpty) {
  test::SignInEnv env(Settings{});
  ASSERT_EQ(test::rawRequest(env.port(), test::get(env.callback())).status, 307);
  handleSaves();
  auto first = user.load();
  ASSERT_TRUE(first && first->TwitchChannel.load() && first->TwitchFollowers.load() &&
              first->TwitchSubscriptions.load() && first->TwitchStream.load());

  // The same broadcaster: a new User, its fresh users record, and the records held so far.
  ASSERT_EQ(test::rawRequest(env.port(), test::get(env.callback())).status, 307);
  auto again = user.load();
  ASSERT_NE(again, first);
  EXPECT_NE(again->TwitchUser.load(), first->TwitchUser.load());
  EXPECT_EQ(again->TwitchChannel.load(), first->TwitchChannel.load());
  EXPECT_EQ(again->TwitchFollowers.load(), first->TwitchFollowers.load());
  EXPECT_EQ(again->TwitchSubscriptions.load(), first->TwitchSubscriptions.load());
  EXPECT_EQ(again->TwitchStream.load(), first->TwitchStream.load());
  auto data = test::rawRequest(env.port(), test::get("/data"));
  for (const char* blank : {"\"Channel\":null", "\"Followers\":null", "\"Subscriptions\":null",
                            "\"Stream\":null"}) {
    EXPECT_EQ(data.body.find(blank), std::string::npos) << blank;
  }

  // Another broadcaster: nothing of the first one's records.
  env.helix.mock.setRoute("/helix/users", test::jsonReply(R"({"data":[{"id":"999","login":"other",)"
                                                          R"("display_name":"Other"}]})"));
  ASSERT_EQ(test::rawRequest(env.port(), test::get(env.callback())).status, 307);
  auto other = user.load();
  ASSERT_EQ(other->ID, "999");
  EXPECT_EQ(other->TwitchUser.load()->Login, "other");
  EXPECT_FALSE(other->TwitchChannel.load());
  EXPECT_FALSE(other->TwitchFollowers.load());
  EXPECT_FALSE(other->TwitchSubscriptions.load());
  EXPECT_FALSE(other->TwitchStream.load());
  user.store(nullptr);
}

}  // namespace
}  // namespace of
