// The settings key "labels": file names and templates checked when the file is decoded.
#include <gtest/gtest.h>

#include <string>

#include "model/label_names.h"
#include "model/settings.h"

namespace of {
namespace {

TEST(LabelSettings, AcceptsTemplatesOverEveryPlaceholderKind) {
  // A bar inside a placeholder starts a fallback text, and doubled braces stand for a literal
  // brace. Names may hold blanks, dashes and underscores.
  Result<Settings> r = decodeSettings(
      "labels:\n"
      "  follower_goal.txt: \"{followers.total} / 500\"\n"
      "  subs.txt: '{subscriptions.total} ({subscriptions.points} points)'\n"
      "  now.txt: \"{stream.title} ({stream.viewer_count|0} watching) {stream.started_at}\"\n"
      "  who.txt: \"{user.display_name} {user.view_count} {channel.game_name} {channel.delay}\"\n"
      "  tags.txt: \"{stream.tag_ids}\"\n"
      "  latest.txt: \"{latest_cheer|nobody yet} {{literal}}\"\n"
      "  empty.txt:\n"
      "  a_b-c 1.txt: plain\n");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->Labels.size(), 8u);
  // Decoding checks the template but keeps it as written; nothing is filled in here.
  EXPECT_EQ(r->Labels.at("follower_goal.txt"), "{followers.total} / 500");
  // A null template is not the same as a missing label: the entry stays, with an empty text, and
  // counts among the eight.
  EXPECT_EQ(r->Labels.at("empty.txt"), "");
  EXPECT_EQ(r->Labels.at("a_b-c 1.txt"), "plain");

  // Every built-in label is a placeholder too.
  std::string yaml = "labels:\n  all.txt: \"";
  // Joins the names into one template of the form {a}{b}{c}, so a single unknown name fails the
  // whole file and a newly added built-in label is covered without touching the test.
  for (std::string_view name : kBuiltinLabels) yaml += "{" + std::string(name) + "}";
  yaml += "\"\n";
  EXPECT_TRUE(decodeSettings(yaml).ok()) << yaml;

  // No key, or a null one, leaves no labels.
  for (const char* none : {"client_id: x\n", "labels:\n", "labels: ~\n", "labels: {}\n"}) {
    Result<Settings> n = decodeSettings(none);
    ASSERT_TRUE(n.ok()) << none;
    EXPECT_TRUE(n->Labels.empty()) << none;
  }
}

TEST(LabelSettings, RejectsTheFileNamingTheLabel) {
  // 97 letters and the 4 of ".txt" make 101, one byte over the limit.
  const std::string longName = std::string(97, 'a') + ".txt";  // 101 bytes
  struct Case {
    std::string yaml;
    std::string line;  // the whole error line for the label
  };
  const Case cases[] = {
      {"labels:\n  sub/goal.txt: x\n", "line 2: label \"sub/goal.txt\": file name may not hold \"/\""},
      {"labels:\n  ../up.txt: x\n", "line 2: label \"../up.txt\": file name may not hold \"/\""},
      {"labels:\n  a..b.txt: x\n", "line 2: label \"a..b.txt\": file name may not hold \"..\""},
      {"labels:\n  .hidden.txt: x\n",
       "line 2: label \".hidden.txt\": file name may not start with \".\""},
      {"labels:\n  goal.json: x\n", "line 2: label \"goal.json\": file name must end in \".txt\""},
      {"labels:\n  txt: x\n", "line 2: label \"txt\": file name must end in \".txt\""},
      {"labels:\n  \"a\\nb.txt\": x\n",
       "line 2: label \"a\\nb.txt\": file name may not hold control characters"},
      {"labels:\n  " + longName + ": x\n",
       "line 2: label \"" + longName + "\": file name longer than 100 bytes"},
      {"labels:\n  ok.txt: x\n  goal.txt: \"{followers.totl} / 500\"\n",
       "line 3: label \"goal.txt\": unknown placeholder \"{followers.totl}\""},
      {"labels:\n  a.txt: \"{user.token}\"\n", "line 2: label \"a.txt\": unknown placeholder \"{user.token}\""},
      {"labels:\n  a.txt: \"{stream}\"\n", "line 2: label \"a.txt\": unknown placeholder \"{stream}\""},
      {"labels:\n  a.txt: \"{session_followers.txt}\"\n",
       "line 2: label \"a.txt\": unknown placeholder \"{session_followers.txt}\""},
      {"labels:\n  a.txt: \"{nope|fallback}\"\n", "line 2: label \"a.txt\": unknown placeholder \"{nope}\""},
      {"labels:\n  a.txt: \"{followers.total\"\n", "line 2: label \"a.txt\": unclosed \"{\" at byte 1"},
      {"labels:\n  a.txt: \"x }\"\n",
       "line 2: label \"a.txt\": unmatched \"}\" (write \"}}\" for a brace) at byte 3"},
      {"labels:\n  a.txt: [x]\n", "line 2: cannot unmarshal !!seq into string"},
      {"labels: [a.txt]\n", "line 1: cannot unmarshal !!seq into map[string]string"},
      {"labels: text\n", "line 1: cannot unmarshal !!str `text` into map[string]string"},
  };
  for (const Case& c : cases) {
    Result<Settings> r = decodeSettings("client_id: x\n" + c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    // One line 1 down: the client_id line comes first.
    std::string line = c.line;
    // Index 5 is the digit after "line ", so '2' becomes '3'. This works for one-digit line
    // numbers up to 8; a longer snippet in the table would need real arithmetic.
    line[5] = static_cast<char>(line[5] + 1);
    // The full message is compared, so a second error for the same snippet would fail the case
    // too.
    EXPECT_EQ(r.error().message, "yaml: unmarshal errors:\n  " + line) << c.yaml;
  }
}

}  // namespace
}  // namespace of
