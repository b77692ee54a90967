/*
 * Checks the request and reply helpers on objects built by hand, with no server or socket. Form
 * values are read from a query, a body or both, and headers are looked up under names in differing
 * case. The error and redirect helpers are judged by the status, headers and body they leave in a
 * Response. Escaping and date functions are compared with fixed strings. The tests share no state,
 * so they can run in any order.
 */
#include "web/http.h"

#include <gtest/gtest.h>

#include "web/http_date.h"

namespace of::web {
namespace {

// An empty contentType leaves the header out altogether, which is not the same as sending it with
// an empty value.
Request formRequest(std::string method, std::string query, std::string contentType,
                    std::string body) {
  Request r;
  r.method = std::move(method);
  r.path = "/callback";
  r.rawQuery = std::move(query);
  if (!contentType.empty()) r.headers.add("content-type", contentType);
  r.body = std::move(body);
  return r;
}

TEST(FormValue, QueryDecodingFirstValueAndMissing) {
  // Both %20 and + decode to a space. A name that is empty, bare or missing gives "" in each case,
  // so a caller can't tell these apart through formValue.
  auto r = formRequest("GET", "state=a%20b+c&code=x&state=second&empty=&bare", "", "");
  EXPECT_EQ(r.formValue("state"), "a b c");
  EXPECT_EQ(r.formValue("code"), "x");
  EXPECT_EQ(r.formValue("empty"), "");
  EXPECT_EQ(r.formValue("bare"), "");
  EXPECT_EQ(r.formValue("missing"), "");
  EXPECT_EQ(r.formValue("State"), "");  // names are case-sensitive
}

TEST(FormValue, BadPairsAreSkippedNotFatal) {
  // The first code has a bad escape, so the second one counts. The semicolon spoils its whole
  // pair: a gives "", not "1" or "1;b=2". The escape %4 is cut short, so state is dropped too.
  auto r = formRequest("GET", "code=%zz&code=good&a=1;b=2&state=%4", "", "");
  EXPECT_EQ(r.formValue("code"), "good");
  EXPECT_EQ(r.formValue("a"), "");
  EXPECT_EQ(r.formValue("state"), "");
}

TEST(FormValue, BodyOnlyForFormPostsPutsPatches) {
  const char* form = "application/x-www-form-urlencoded; charset=utf-8";
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    // The body has no state, so that name falls back to the query while code is taken from the
    // body.
    auto r = formRequest(method, "code=fromquery&state=q", form, "code=frombody");
    EXPECT_EQ(r.formValue("code"), "frombody") << method;  // the body's value comes first
    EXPECT_EQ(r.formValue("state"), "q") << method;
  }
  // The right content type is not enough: with GET or DELETE the body is ignored. With POST, the
  // type must match, though in any case.
  EXPECT_EQ(formRequest("GET", "", form, "code=b").formValue("code"), "");
  EXPECT_EQ(formRequest("DELETE", "", form, "code=b").formValue("code"), "");
  EXPECT_EQ(formRequest("POST", "", "text/plain", "code=b").formValue("code"), "");
  EXPECT_EQ(formRequest("POST", "", "Application/X-WWW-Form-Urlencoded", "code=b")
                .formValue("code"),
            "b");
}

TEST(Headers, CaseInsensitiveSetReplacesAll) {
  Headers h;
  h.add("X-A", "1");
  h.add("x-a", "2");
  // get returns the value added first, while values returns both.
  EXPECT_EQ(h.get("X-a"), "1");
  EXPECT_EQ(h.values("X-A").size(), 2u);
  h.set("X-A", "3");
  EXPECT_EQ(h.values("x-a"), std::vector<std::string>{"3"});
  h.remove("X-A");
  EXPECT_FALSE(h.has("x-a"));
}

TEST(StandardError, ReplacesTypeAndBodyKeepsOtherHeaders) {
  Response res;
  res.headers.set("Access-Control-Allow-Headers", "*");
  res.headers.set("Content-Type", "application/json");
  // The handler had begun a JSON reply; the error must replace both its type and its body, or a
  // client would parse the message as JSON.
  res.body = "partial";
  standardError(res, 500, "Unable to encode user data");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Unable to encode user data\n");
  EXPECT_EQ(res.headers.values("Content-Type"),
            std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), "*");
}

TEST(Redirect, BodyAndTypeDependOnMethod) {
  // The characters & and < and > must reach Location unchanged but be escaped in the HTML link.
  const std::string target = "https://id.example/authorize?a=1&b=<x>";
  for (const char* method : {"GET", "HEAD", "POST"}) {
    Request req;
    req.method = method;
    req.path = "/login";
    Response res;
    redirect(req, res, target, 307);
    EXPECT_EQ(res.status, 307);
    EXPECT_EQ(res.headers.get("Location"), target);
    bool getOrHead = std::string(method) != "POST";
    // A POST gets neither type nor body, and HEAD gets the type without the body.
    EXPECT_EQ(res.headers.get("Content-Type"), getOrHead ? "text/html; charset=utf-8" : "")
        << method;
    EXPECT_EQ(res.body, std::string(method) == "GET"
                            ? "<a href=\"https://id.example/authorize?a=1&amp;b=&lt;x&gt;\">"
                              "Temporary Redirect</a>.\n\n"
                            : "")
        << method;
  }
}

TEST(Redirect, EscapesNonAsciiAndResolvesRelative) {
  Request req;
  req.method = "GET";
  req.path = "/a/b/callback";
  // Relative targets resolve against the directory of req.path, /a/b/. So "next" gives /a/b/next,
  // and "../up/?x=1" climbs to /a/ and keeps its slash and query. A target starting with // names
  // its own host and is left alone.
  struct Case {
    const char* location;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"https://h/\xC3\xA9?q=\xC3\xA9", "https://h/%C3%A9?q=%C3%A9"},
      {"next", "/a/b/next"},
      {"../up/?x=1", "/a/up/?x=1"},
      {"//other.host/p", "//other.host/p"},
  };
  for (const auto& c : cases) {
    Response res;
    redirect(req, res, c.location, 302);
    EXPECT_EQ(res.headers.get("Location"), c.want) << c.location;
  }
  Response res;
  redirect(req, res, "/x", 301);
  EXPECT_EQ(res.body, "<a href=\"/x\">Moved Permanently</a>.\n\n");
  Response found;
  redirect(req, found, "/x", 302);
  EXPECT_EQ(found.body, "<a href=\"/x\">Found</a>.\n\n");
}

TEST(Escaping, HtmlAndPath) {
  EXPECT_EQ(htmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  // A raw ? or # would end the path and a raw % would start an escape, so these are encoded, while
  // / + : @ stay.
  EXPECT_EQ(escapePath("a b/c?d#e%f+g:h@\xC3\xA9"), "a%20b/c%3Fd%23e%25f+g:h@%C3%A9");
  std::string out;
  // Unlike in form values, + stays a plus in a path.
  EXPECT_TRUE(unescapePath("/a%20b+c%2F", out));
  EXPECT_EQ(out, "/a b+c/");
  EXPECT_FALSE(unescapePath("/bad%zz", out));
  EXPECT_FALSE(unescapePath("/bad%2", out));
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The older form has a two-digit year, 94, which must be read as 1994. The third form pads the
  // day with a space.
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  // In turn: empty, no zone, a one-digit day, an hour past 23, and no date at all.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "yesterday"}) {
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace of::web
