/*
 * Runs YAML settings texts through decodeSettings and checks the record, the error text or the
 * notices that come out. Most tests are tables of small files: accepted ones are compared field by
 * field with an expected record that starts from the defaults, and rejected ones must give an
 * error. The rest covers what is built on a decoded record or on the key table, such as the OAuth
 * configuration and the suggestions for misspelt keys. The cases share no state, so rows can be
 * added or moved freely.
 */
#include "model/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace of {
namespace {

using namespace std::chrono_literals;

// The fields a case expects; unset ones must keep their zero value (or default URL).
struct Expect {
  std::string ClientID, ClientSecret, RedirectURL, VerificationToken, WebserverPort;
  int64_t MaxFollowers = 0, MaxSubs = 0;
  Duration UpdateInterval{0};
  // A case that does not mention the service addresses must still end up with these two, so they
  // are part of the expectation and not left empty.
  std::string TwitchApiURL = "https://api.twitch.tv";
  std::string TwitchIdURL = "https://id.twitch.tv";
};

// Compares every field even when a case sets just one, so a value that leaks into a neighbouring
// field is caught. The YAML is attached to each check because all rows fail at the same source
// lines.
void expectFields(const Settings& s, const Expect& e, const std::string& yaml) {
  EXPECT_EQ(s.ClientID, e.ClientID) << yaml;
  EXPECT_EQ(s.ClientSecret, e.ClientSecret) << yaml;
  EXPECT_EQ(s.MaxFollowers, e.MaxFollowers) << yaml;
  EXPECT_EQ(s.MaxSubs, e.MaxSubs) << yaml;
  EXPECT_EQ(s.RedirectURL, e.RedirectURL) << yaml;
  EXPECT_EQ(s.UpdateInterval.count(), e.UpdateInterval.count()) << yaml;
  EXPECT_EQ(s.VerificationToken, e.VerificationToken) << yaml;
  EXPECT_EQ(s.WebserverPort, e.WebserverPort) << yaml;
  EXPECT_EQ(s.TwitchApiURL, e.TwitchApiURL) << yaml;
  EXPECT_EQ(s.TwitchIdURL, e.TwitchIdURL) << yaml;
}

// This and the two helpers below give an expectation with one field set and the others at their
// defaults, which keeps a table row to one line.
Expect port(std::string p) {
  Expect e;
  e.WebserverPort = std::move(p);
  return e;
}
Expect followers(int64_t n) {
  Expect e;
  e.MaxFollowers = n;
  return e;
}
Expect interval(Duration d) {
  Expect e;
  e.UpdateInterval = d;
  return e;
}

TEST(DecodeSettings, AcceptedFiles) {
  Expect full;
  full.ClientID = "abc";
  full.ClientSecret = "s3cret";
  full.MaxFollowers = 100;
  full.MaxSubs = -1;
  full.RedirectURL = "http://localhost:8080/callback";
  full.UpdateInterval = 60s;
  full.VerificationToken = "tok";
  full.WebserverPort = "8080";
  // The API address is expected without the final slash its input has; the other one has a path
  // and no slash to drop.
  Expect urls;
  urls.TwitchApiURL = "http://127.0.0.1:4000";
  urls.TwitchIdURL = "http://127.0.0.1:4001/id";
  // Used by two rows: one where the second of two equal keys wins, and one where a second document
  // follows.
  Expect last;
  last.ClientID = "second";
  last.MaxSubs = 3;

  struct Case {
    std::string yaml;
    Expect expect;
  };
  // Worked values: 017 and 0o17 are octal, 1*8 + 7 = 15, and underscores are skipped, so 0_17 is
  // also 15 and 0x_1F is 31. Fractions are cut toward zero: -2.9 gives -2. A text field keeps
  // 08.50 as it is spelt, and quoting 'null' makes it a text instead of a null. For durations,
  // 1.5h is 90 minutes but a bare 90 is 90 nanoseconds. The document after "---" has an unclosed
  // list and still does no harm, since reading ends before it.
  const Case cases[] = {
      {"client_id: abc\nclient_secret: s3cret\nmax_followers: 100\nmax_subs: -1\n"
       "redirect_url: http://localhost:8080/callback\nupdate_interval: 60s\n"
       "verification_token: tok\nwebserver_port: \"8080\"\n",
       full},
      // A document that is only null gives the zero record.
      {"---\n", Expect{}},
      {"~\n", Expect{}},
      // Unknown keys, keys in another case and non-text keys are ignored.
      {"max_follower: 5\nWebserver_Port: 1\n[a]: 1\n? {b: 1}\n: 2\n", Expect{}},
      // Any scalar into a text field, as written.
      {"webserver_port: 8080\n", port("8080")},
      {"webserver_port: '8080'\n", port("8080")},
      {"webserver_port: 08.50\n", port("08.50")},
      {"webserver_port: true\n", port("true")},
      {"webserver_port: 'null'\n", port("null")},
      {"webserver_port: !!str 5\n", port("5")},
      {"webserver_port: \"\"\n", port("")},
      // Null values leave the zero value.
      {"webserver_port: ~\n", port("")},
      {"webserver_port: null\nmax_followers: NULL\n", Expect{}},
      {"webserver_port:\nupdate_interval:\n", Expect{}},
      // YAML 1.1 integers and float truncation.
      {"max_followers: 0x1F\n", followers(31)},
      {"max_followers: 0b101\n", followers(5)},
      {"max_followers: 017\n", followers(15)},
      {"max_followers: 0o17\n", followers(15)},
      {"max_followers: 1_000\n", followers(1000)},
      {"max_followers: 0x_1F\n", followers(31)},
      {"max_followers: 0_17\n", followers(15)},
      {"max_followers: -0x10\n", followers(-16)},
      {"max_followers: +7\n", followers(7)},
      {"max_followers: 0\n", followers(0)},
      {"max_followers: 100.7\n", followers(100)},
      {"max_followers: 2.9\n", followers(2)},
      {"max_followers: -2.9\n", followers(-2)},
      {"max_followers: 1e3\n", followers(1000)},
      {"max_followers: 9223372036854775807\n", followers(INT64_MAX)},
      {"max_followers: -9223372036854775808\n", followers(INT64_MIN)},
      {"max_followers: !!int 12\n", followers(12)},
      // Durations: text (quoted or not), or a bare number of nanoseconds.
      {"update_interval: 90s\n", interval(90s)},
      {"update_interval: \"1m30s\"\n", interval(90s)},
      {"update_interval: 90\n", interval(90ns)},
      {"update_interval: 2.9\n", interval(2ns)},
      {"update_interval: 1.5h\n", interval(90min)},
      {"update_interval: -1m\n", interval(-1min)},
      {"update_interval: 0\n", interval(0s)},
      {"update_interval: '0'\n", interval(0s)},
      {"update_interval: 0x10\n", interval(16ns)},
      // The last of duplicate keys wins; only the first document counts.
      {"client_id: first\nmax_subs: 1\nclient_id: second\nmax_subs: 3\n", last},
      {"client_id: second\nmax_subs: 3\n---\nclient_id: third\nmax_subs: [\n", last},
      // Service addresses: default when missing or null, trailing "/" dropped.
      {"twitch_api_url: http://127.0.0.1:4000/\ntwitch_id_url: http://127.0.0.1:4001/id\n",
       urls},
      {"twitch_api_url: ~\ntwitch_id_url: ''\n", Expect{}},
      // Comments and a byte order mark are fine.
      {"\xEF\xBB\xBFwebserver_port: 1 # the port\n", port("1")},
  };
  for (const Case& c : cases) {
    Result<Settings> r = decodeSettings(c.yaml);
    // The assertion has to come before the dereference, and it prints the decoder's message beside
    // the input.
    ASSERT_TRUE(r.ok()) << c.yaml << "-> " << r.error().message;
    expectFields(*r, c.expect, c.yaml);
  }
}

TEST(DecodeSettings, RejectedFiles) {
  // Quotes turn a number into text, so "50" fails where 50 passes, and "90" as a duration lacks
  // its unit although '0' is accepted. 9223372036854775808 is one above the int64 maximum. 0x__
  // has no digit left once the underscores are skipped. The last row has good fields on both sides
  // of the bad one and must still fail as a whole.
  const std::string cases[] = {
      // Numbers: quoted, text, other types, out of range.
      "max_subs: \"50\"\n",
      "max_subs: '50'\n",
      "max_subs: abc\n",
      "max_subs: true\n",
      "max_subs: [1]\n",
      "max_subs: {a: 1}\n",
      "max_subs: 9223372036854775808\n",
      "max_subs: 1e30\n",
      "max_subs: .inf\n",
      "max_subs: .nan\n",
      "max_subs: 0x\n",
      "max_subs: 0x__\n",
      "max_subs: _1\n",
      "max_subs: !!str 5\n",
      // Durations.
      "update_interval: 1d\n",
      "update_interval: \"90\"\n",
      "update_interval: 1 s\n",
      "update_interval: 1e30\n",
      "update_interval: [1s]\n",
      // Text fields take no lists or mappings.
      "client_id: [a, b]\n",
      "client_secret: {a: b}\n",
      // The top level must be a mapping.
      "- a\n- b\n",
      "just text\n",
      "42\n",
      // Syntax.
      "a: [1\n",
      "a: b: c\n",
      "a:\n  - b\n c: d\n",
      // Only web addresses for the services.
      "twitch_api_url: file:///etc\n",
      "twitch_id_url: [a]\n",
      // A good field does not save a file with a bad one.
      "client_id: good\nmax_subs: \"50\"\nwebserver_port: 8080\n",
  };
  for (const std::string& yaml : cases) {
    Result<Settings> r = decodeSettings(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    // The wording is left open here; the tests further down compare exact messages.
    EXPECT_FALSE(r.error().message.empty()) << yaml;
  }
}

TEST(DecodeSettings, EmptyOrCommentOnlyIsEOF) {
  // These texts hold no document at all. That differs from "---" or "~", which hold a null
  // document and decode to the default record.
  for (std::string yaml : {"", "\n\n", "# nothing\n  # here\n", "   "}) {
    Result<Settings> r = decodeSettings(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    EXPECT_EQ(r.error().message, "EOF") << yaml;
  }
}

TEST(DecodeSettings, ReportsEveryFailingFieldWithItsLine) {
  Result<Settings> r = decodeSettings(
      "max_subs: \"50\"\nclient_id: x\nmax_followers: abc\nupdate_interval: 1d\n"
      "webserver_port: [1]\nmax_subs: a_very_long_value\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `50` into int64\n"
            "  line 3: cannot unmarshal !!str `abc` into int64\n"
            "  line 4: cannot unmarshal !!str `1d` into duration\n"
            "  line 5: cannot unmarshal !!seq into string\n"
            "  line 6: cannot unmarshal !!str `a_very_...` into int64");
}

TEST(DecodeSettings, SyntaxErrorCarriesTheReadersText) {
  Result<Settings> r = decodeSettings("client_id: x\nmax_subs: [1\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("line 3"), std::string::npos) << r.error().message;
}

TEST(DecodeSettings, HostileInputFailsWithoutCrashing) {
  // Nesting is the danger here: a reader that calls itself for each level could run out of stack.
  // The three deep texts try lists, indented blocks and flow mappings.
  std::string deepFlow(100000, '[');
  std::string deepBlock;
  // Each level is indented by one blank more than the one before, which makes 1200 nested
  // mappings.
  for (int i = 0; i < 1200; ++i) deepBlock += std::string(i, ' ') + "a:\n";
  std::string deepMap = "client_id: " + std::string(50000, '{');
  // The filler is a comment, so the text would be valid YAML if it were shorter; its size alone
  // has to cause the refusal.
  std::string huge = "client_id: x\n" + std::string(kMaxSettingsSize, '#') + "\n";
  // The length is given because the text contains NUL bytes, and a constructor taking just the
  // pointer would stop at the first one. The same goes for the last input below.
  std::string binary("\x7f" "ELF\x02\x01\x01\0\0\0client_id: x\n", 22);
  std::string invalidUtf8 = "client_id: \xff\xfe\n";
  std::string nul("client_id: a\0b\n", 15);
  for (const std::string& yaml : {deepFlow, deepBlock, deepMap, huge, binary, invalidUtf8, nul}) {
    Result<Settings> r = decodeSettings(yaml);
    // Prints the first 40 bytes at most, as some of these inputs are very long.
    EXPECT_FALSE(r.ok()) << yaml.substr(0, 40);
  }
  // Random bytes, deterministic: every one is refused, none crashes.
  std::mt19937 rng(42);
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 16 to 515 bytes. The fixed seed and the generator defined by the standard
    // give the same inputs in each run, so a failing index can be repeated.
    std::string bytes(16 + rng() % 500, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    EXPECT_FALSE(decodeSettings(bytes).ok()) << i;
  }
}

TEST(DecodeSettings, EventSubKeys) {
  const std::string kDefault = "wss://eventsub.wss.twitch.tv/ws";
  struct Case {
    std::string yaml;
    std::string url;
    bool on;
  };
  // Only the lower-case text off, quoted or not, turns the switch off; OFF, false and null leave
  // it on. This is a comparison of text and not a YAML boolean. An empty or null address falls
  // back to the default.
  const Case accepted[] = {
      {"", kDefault, true},
      {"twitch_eventsub_url: ws://127.0.0.1:9/ws?keepalive_timeout_seconds=10\n",
       "ws://127.0.0.1:9/ws?keepalive_timeout_seconds=10", true},
      // Used as written: no trailing "/" dropped.
      {"twitch_eventsub_url: wss://example.test/\n", "wss://example.test/", true},
      {"twitch_eventsub_url: ''\n", kDefault, true},
      {"twitch_eventsub_url: ~\n", kDefault, true},
      {"eventsub: off\n", kDefault, false},
      {"eventsub: 'off'\n", kDefault, false},
      {"eventsub: on\n", kDefault, true},
      {"eventsub: OFF\n", kDefault, true},
      {"eventsub: false\n", kDefault, true},
      {"eventsub:\n", kDefault, true},
  };
  for (const Case& c : accepted) {
    // A leading key keeps the document a mapping for the empty case too.
    std::string yaml = "client_id: x\n" + c.yaml;
    Result<Settings> r = decodeSettings(yaml);
    ASSERT_TRUE(r.ok()) << yaml << "-> " << r.error().message;
    EXPECT_EQ(r->TwitchEventSubURL, c.url) << yaml;
    EXPECT_EQ(r->EventSub, c.on) << yaml;
  }
  // The event address needs a WebSocket scheme, so https and a bare host name are refused. Lists
  // and mappings fail for both keys, even when they contain a good value.
  for (std::string yaml : {"twitch_eventsub_url: https://eventsub.wss.twitch.tv/ws\n",
                           "twitch_eventsub_url: eventsub.wss.twitch.tv\n",
                           "twitch_eventsub_url: [ws://a]\n", "eventsub: [off]\n",
                           "eventsub: {a: off}\n"}) {
    Result<Settings> r = decodeSettings(yaml);
    EXPECT_FALSE(r.ok()) << yaml;
  }
}

TEST(DecodeSettings, ShippedExampleDecodes) {
  // OF_SOURCE_DIR has to be a string literal, as it is joined with the path at compile time. If
  // the file cannot be opened the text stays empty, and decoding then fails with EOF, so a missing
  // example does not pass unnoticed.
  std::ifstream in(OF_SOURCE_DIR "/settings.example.yml");
  std::stringstream text;
  text << in.rdbuf();
  Result<Settings> r = decodeSettings(text.str());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->WebserverPort, "8080");
  EXPECT_EQ(r->UpdateInterval.count(), Duration(std::chrono::seconds(60)).count());
  EXPECT_EQ(r->RedirectURL, "http://localhost:8080/callback");
}

TEST(DecodeSettings, NoticesUnknownKeysWithSuggestionsAndEmptyCredentials) {
  SettingsNotices n;
  Result<Settings> r = decodeSettings(
      "client_id: abc\n"
      "webserver_prot: 8080\n"   // two letters swapped: one edit
      "max_follower: 5\n"        // one letter missing
      "update_intervall: 30s\n"  // one letter too many
      "Client_Secret: x\n"       // case counts: one edit
      "colour: blue\n"           // nothing close
      "nested:\n  webserver_port: 1\n"
      "webserver_port: \"9\"\n",
      &n);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The value comes from the top-level key. The one inside "nested" is not used, and the misspelt
  // one is only noted.
  EXPECT_EQ(r->WebserverPort, "9");
  EXPECT_EQ(r->MaxFollowers, 0);  // the misspelt key is still ignored
  using U = SettingsNotices::UnknownKey;
  // Each entry holds the key as written, its line and the suggestion, which is empty when nothing
  // is near enough. "nested" is listed once, without the known key inside it. The order is that of
  // the file.
  const std::vector<U> want = {{"webserver_prot", 2, "webserver_port"},
                               {"max_follower", 3, "max_followers"},
                               {"update_intervall", 4, "update_interval"},
                               {"Client_Secret", 5, "client_secret"},
                               {"colour", 6, ""},
                               {"nested", 7, ""}};
  EXPECT_EQ(n.unknown, want);
  // Client_Secret does not count as client_secret, so the secret is reported as empty, while
  // client_id has a value and is not.
  EXPECT_EQ(n.empty, std::vector<std::string>{"client_secret"});

  // Every key of the table is known to the notices; three edits are too far.
  SettingsNotices none;
  std::string all;
  // Writes each key of the table with a null value. This must decode without an unknown key, so a
  // key added to the table but not to the notices would show up here.
  for (std::string_view k : settingsKeys()) all += std::string(k) + ":\n";
  ASSERT_TRUE(decodeSettings(all, &none).ok());
  EXPECT_TRUE(none.unknown.empty());
  // Seven letters would have to go to reach max_subs, so nothing is suggested; max_sub lacks a
  // single letter.
  EXPECT_EQ(suggestKey("max_subscribers"), "");
  EXPECT_EQ(suggestKey("max_sub"), "max_subs");
}

TEST(MakeOAuthConfig, CarriesCredentialsScopesAndEndpoints) {
  Settings s;
  s.ClientID = "id";
  s.ClientSecret = "secret";
  s.RedirectURL = "http://localhost:8080/callback";
  s.TwitchIdURL = "http://127.0.0.1:9000";
  OAuthConfig c = makeOAuthConfig(s);
  EXPECT_EQ(c.ClientID, "id");
  EXPECT_EQ(c.ClientSecret, "secret");
  EXPECT_EQ(c.RedirectURL, "http://localhost:8080/callback");
  // The OAuth paths follow the configured id address directly, with one slash between them. The
  // record is filled by hand here, so the slash trimming of decodeSettings plays no part.
  EXPECT_EQ(c.AuthURL, "http://127.0.0.1:9000/oauth2/authorize");
  EXPECT_EQ(c.TokenURL, "http://127.0.0.1:9000/oauth2/token");
  const std::vector<std::string> scopes = {
      "channel:read:subscriptions", "user:read:broadcast",   "chat:read",
      "chat:edit",                  "channel_read",          "channel_editor",
      "channel_subscriptions",      "channel:moderate",      "bits:read",
      "channel:read:redemptions",   "moderator:read:followers"};
  // Compares vectors, so the order of the scopes counts as well as their names.
  EXPECT_EQ(c.Scopes, scopes);
  // A record that was never decoded already has the default id address.
  EXPECT_EQ(makeOAuthConfig(Settings{}).AuthURL, "https://id.twitch.tv/oauth2/authorize");
}

TEST(DecodeSettings, HelixPageSizeTakesOneToAHundred) {
  // Missing, null and an explicit 0 all give 0, so a reader of the field cannot tell them apart. 1
  // and 100 are the two ends of the accepted range.
  const std::pair<std::string, int64_t> accepted[] = {
      {"client_id: x\n", 0}, {"helix_page_size: 0\n", 0}, {"helix_page_size: ~\n", 0},
      {"helix_page_size: 1\n", 1}, {"helix_page_size: 100\n", 100}};
  for (const auto& [yaml, size] : accepted) {
    Result<Settings> r = decodeSettings(yaml);
    ASSERT_TRUE(r.ok()) << yaml << r.error().message;
    EXPECT_EQ(r->HelixPageSize, size) << yaml;
  }
  // 101 and -1 are valid integers and fail for the range alone; the other two fail for their type,
  // as a quoted number does in the other integer fields.
  for (const char* yaml : {"helix_page_size: 101\n", "helix_page_size: -1\n",
                           "helix_page_size: \"20\"\n", "helix_page_size: many\n"}) {
    Result<Settings> r = decodeSettings(yaml);
    ASSERT_FALSE(r.ok()) << yaml;
    // Range errors must name the line just as type errors do; the key is on the first line in each
    // row.
    EXPECT_NE(r.error().message.find("line 1"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace of
