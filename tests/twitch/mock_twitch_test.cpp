// The mock's own behaviour that other tests lean on: paging, scripted sequences, dropped
// requests and the authorize redirect.
#include "support/mock_twitch.h"

#include <gtest/gtest.h>

#include "twitch/http_client.h"

namespace of {
namespace {

using test::MockReply;
using test::MockTwitch;

TEST(MockTwitch, PagesByCursorUntilTheLastPage) {
  MockTwitch mock;
  std::vector<std::string> records;
  for (int i = 0; i < 45; ++i) records.push_back("{\"n\":" + std::to_string(i) + "}");
  mock.setPaged("/helix/users/follows", records, 20, "\"total\":45,");
  HttpClient client;
  std::string base = mock.baseUrl() + "/helix/users/follows?to_id=1";

  auto p1 = client.get(base);
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->body.substr(0, 29), R"({"total":45,"data":[{"n":0},{)");
  EXPECT_NE(p1->body.find(R"({"n":19}],"pagination":{"cursor":"cursor20"}})"), std::string::npos)
      << p1->body;
  auto p3 = client.get(base + "&after=cursor40");
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3->body,
            R"({"total":45,"data":[{"n":40},{"n":41},{"n":42},{"n":43},{"n":44}],"pagination":{}})");
  auto bad = client.get(base + "&after=nonsense");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(mock.requestsTo("/helix/users/follows")[1].query("after"), "cursor40");
}

TEST(MockTwitch, SequencesDropsAndUnknownPaths) {
  MockTwitch mock;
  MockReply a, b;
  a.body = "first";
  b.body = "then";
  mock.setRouteSequence("/s", {a, b});
  mock.dropRequest("/s", 2, 2);
  HttpClient client;
  std::string url = mock.baseUrl() + "/s";
  auto r1 = client.get(url);
  auto r2 = client.get(url);  // dropped on the reused connection, and its retry too
  auto r3 = client.get(url);
  auto r4 = client.get(url);
  ASSERT_TRUE(r1.ok() && r3.ok() && r4.ok());
  EXPECT_FALSE(r2.ok());
  EXPECT_EQ(r1->body, "first");
  EXPECT_EQ(r3->body, "then");  // the dropped requests took no answer from the sequence
  EXPECT_EQ(r4->body, "then");
  EXPECT_EQ(mock.requestsTo("/s").size(), 5u);

  // A single drop on a reused connection is healed by the client's one retry.
  mock.dropRequest("/s", 1);
  auto healed = client.get(url);
  ASSERT_TRUE(healed.ok()) << healed.error().message;
  EXPECT_EQ(healed->body, "then");

  auto missing = client.get(mock.baseUrl() + "/helix/nothing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST(MockTwitch, AuthorizeRedirectsWithCodeAndState) {
  MockTwitch mock;
  mock.setAuthorizeCode("the-code");
  HttpClient client;
  auto r = client.get(mock.baseUrl() +
                      "/oauth2/authorize?client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2F"
                      "callback&response_type=code&scope=chat%3Aread&state=st+1");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"),
            "http://127.0.0.1:9/callback?code=the-code&scope=chat%3Aread&state=st+1");
}

}  // namespace
}  // namespace of
