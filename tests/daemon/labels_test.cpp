/*
 * Drives Labels through its queue and its step, mostly without a thread: a test queues events,
 * cycles or reports, calls step with a time of its choosing, and reads what was saved from an
 * in-memory sink. Nothing queued shows in the files until a step runs, and the steps' times decide
 * when held-back writes and the uptime are due. The state file is real and lies in a temporary
 * working directory, so one instance can pick up where another stopped. The last two tests run the
 * real task and the service, and so wait for results with a deadline.
 */
#include "daemon/labels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/label_events.h"
#include "model/globals.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace of {
namespace {

using namespace std::chrono_literals;
using test::cheer;
using test::follow;
using test::labelEvent;
using test::liveStream;
using test::offline;
using test::online;
using Sys = std::chrono::system_clock::time_point;

// Gives whole seconds only; the text must be a valid time, as the result is dereferenced
// unchecked.
Sys at(const std::string& rfc3339) { return Sys(std::chrono::seconds(parseRfc3339(rfc3339)->seconds)); }

// The label files as written, and how often each was written. Safe from any thread.
class Sink {
 public:
  // The returned callback holds a pointer to this Sink, so the Sink must outlive the Labels that
  // uses it.
  LabelFiles::Save save() {
    return [this](std::string_view name, std::string_view text) {
      std::lock_guard lock(m_);
      texts_[std::string(name)] = std::string(text);
      ++writes_[std::string(name)];
    };
  }
  std::map<std::string, std::string> texts() const {
    std::lock_guard lock(m_);
    return texts_;
  }
  // The placeholder tells a file that was never saved from one saved with empty text, which
  // several labels have.
  std::string text(const std::string& name) const {
    std::lock_guard lock(m_);
    auto it = texts_.find(name);
    return it == texts_.end() ? "<never written>" : it->second;
  }
  // Hands out the counts and starts them again from zero, so a test can look at one stretch of
  // steps. The texts stay.
  std::map<std::string, int> takeWrites() {
    std::lock_guard lock(m_);
    return std::exchange(writes_, {});
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, int> writes_;
};

// Settings and user are process-wide, so the fixture sets both to a known start and clears them
// afterwards; otherwise one test's templates or records would reach the next.
class LabelsTest : public ::testing::Test {
 protected:
  LabelsTest() : in_(dir_.path()) {
    settings.store(std::make_shared<const Settings>());
    user.store(nullptr);
  }
  ~LabelsTest() override {
    settings.store(nullptr);
    user.store(nullptr);
  }
  // Only the label files go to the sink. The state is still written to .labels.json in the working
  // directory.
  LabelsOptions options() {
    LabelsOptions o;
    o.save = sink_.save();
    return o;
  }
  // Stores a new Settings object instead of changing the current one, which is shared as const.
  void setLabels(std::map<std::string, std::string> labels) {
    auto s = std::make_shared<Settings>();
    s->Labels = std::move(labels);
    settings.store(s);
  }
  // The order counts: in_ is built from the path of dir_, so dir_ must come first, and it is then
  // also destroyed after in_.
  test::TempDir dir_;
  test::WorkingDir in_;
  Sink sink_;
};

TEST_F(LabelsTest, WritesEveryFileAtStartThenOnlyWhatChanged) {
  Labels labels(options());
  const Sys t0 = at("2026-01-01T20:00:00Z");
  labels.step(t0);
  auto writes = sink_.takeWrites();
  EXPECT_EQ(writes.size(), 15u);
  EXPECT_EQ(sink_.text("live.txt"), "false");
  EXPECT_EQ(sink_.text("session_followers.txt"), "0");
  EXPECT_EQ(sink_.text("uptime.txt"), "");

  // Asks for the records to be looked at again; as no text comes out different, nothing is
  // written.
  labels.queueRecords();
  labels.step(t0 + 5s);
  EXPECT_TRUE(sink_.takeWrites().empty());

  labels.queueEvent(follow("Ada"));
  labels.step(t0 + 10s);
  // The stream is offline, so the follow moves the two name files and leaves session_followers.txt
  // at 0, unwritten.
  EXPECT_EQ(sink_.takeWrites(),
            (std::map<std::string, int>{{"latest_follower.txt", 1}, {"recent_followers.txt", 1}}));
  EXPECT_EQ(sink_.text("latest_follower.txt"), "Ada");

  // A test alert changes nothing at all.
  labels.queueEvent(labelEvent("channel.follow", R"({"user_name":"Test"})", "test"));
  labels.step(t0 + 20s);
  EXPECT_TRUE(sink_.takeWrites().empty());
}

TEST_F(LabelsTest, BurstOfEventsEndsInTheFinalTextsWithBoundedWrites) {
  LabelsOptions o = options();
  Labels labels(o);
  const Sys t0 = at("2026-01-01T20:00:00Z");
  labels.queueEvent(online("s1"));
  labels.step(t0);
  // Discards the writes of the first step, which saves every file, so that the burst is counted
  // alone.
  sink_.takeWrites();

  // A second copy of the state takes the same events directly, without queue or timing, and serves
  // as the expected result.
  LabelState expected = labels.state();
  std::vector<std::shared_ptr<const Event>> events;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    // Gives 200 events of each kind. The cheers come from only seven names, so their totals build
    // up over the burst.
    switch (i % 5) {
      case 0: events.push_back(follow("F" + n)); break;
      case 1: events.push_back(cheer("C" + std::to_string(i % 7), i)); break;
      case 2: events.push_back(labelEvent("channel.subscribe", R"({"user_name":"S)" + n + R"(","is_gift":false})")); break;
      case 3: events.push_back(labelEvent("channel.subscription.gift", R"({"user_name":"G)" + n + R"(","total":2})")); break;
      case 4: events.push_back(labelEvent("channel.raid", R"({"from_broadcaster_user_name":"R)" + n + R"(","viewers":)" + n + "}")); break;
    }
  }
  // The events arrive over 3 s, a step after every ten of them.
  Sys now = t0;
  for (size_t i = 0; i < events.size(); ++i) {
    labels.queueEvent(events[i]);
    applyLabelEvent(expected, *events[i]);
    if (i % 10 == 9) {
      now += 30ms;
      labels.step(now);
    }
  }
  // A last step a second later lets the writes that were held back come out; before it, files may
  // still lag behind the events.
  labels.step(now + 1s);
  const std::map<std::string, int> writes = sink_.takeWrites();
  for (const auto& [name, count] : writes) EXPECT_LE(count, 5) << name;  // 4 periods, 1 each

  std::map<std::string, std::string> want = builtinLabelTexts(expected, "0:00:00");
  // The uptime depends on the time of the steps and not on the events, so it is left out of the
  // comparison.
  want.erase("uptime.txt");
  std::map<std::string, std::string> got = sink_.texts();
  got.erase("uptime.txt");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.at("session_followers.txt"), "200");
  // 200 subscriptions plus 200 gifts of 2 each make 600.
  EXPECT_EQ(got.at("session_subs.txt"), "600");
  EXPECT_EQ(got.at("latest_raid.txt"), "R999 (999)");

  // The saved state holds the same.
  Result<LabelState> saved = decodeLabelState(test::readFile(".labels.json"));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(builtinLabelTexts(*saved, ""), builtinLabelTexts(expected, ""));
}

TEST_F(LabelsTest, RestartInTheMiddleOfAStreamContinuesItsCounts) {
  const Sys t0 = at("2026-01-01T20:00:00Z");
  {
    // This instance is destroyed before the next is constructed, and the two share nothing but
    // .labels.json.
    Labels first(options());
    first.queueEvent(online("s1", "2026-01-01T19:00:00Z"));
    first.queueEvent(follow("Ada"));
    first.queueEvent(follow("Bo"));
    first.queueEvent(cheer("Ada", 300));
    first.step(t0);
  }
  // A separate sink, so the texts checked below can only come from the second instance.
  Sink after;
  LabelsOptions o = options();
  o.save = after.save();
  Labels second(o);
  // The restored state already holds s1, so this does not open a new session: Ada and Bo still
  // count, and Cy makes 3.
  second.queueCycle(liveStream("s1", "2026-01-01T19:00:00Z"));  // the same stream, polled
  second.queueEvent(follow("Cy"));
  second.step(t0 + 90s);
  EXPECT_EQ(after.text("live.txt"), "true");
  EXPECT_EQ(after.text("session_followers.txt"), "3");
  EXPECT_EQ(after.text("recent_followers.txt"), "Cy\nBo\nAda");
  EXPECT_EQ(after.text("top_cheerer_session.txt"), "Ada (300)");
  // The start of 19:00:00 survives the restart; the step runs at 20:01:30.
  EXPECT_EQ(after.text("uptime.txt"), "1:01:30");
}

TEST_F(LabelsTest, UnreadableOrHostileStateFileIsLoggedAndReplaced) {
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"garbage", [] { test::writeFile(".labels.json", "\x01\x02 not json"); }},
      {"truncated", [] { test::writeFile(".labels.json", "{\"live\":true,\"session_bits\":"); }},
      {"a list", [] { test::writeFile(".labels.json", "[{\"live\":true}]"); }},
      {"a FIFO, which is never opened (it would block)", [] { ASSERT_EQ(::mkfifo(".labels.json", 0644), 0); }},
      {"too large", [] { test::writeFile(".labels.json", std::string(kMaxLabelStateSize + 10, ' ')); }},
  };
  for (const Case& c : cases) {
    ::unlink(".labels.json");
    c.make();
    // The constructor reads the state file, so the capture has to be in place before Labels is
    // built.
    test::LogCapture logs;
    Labels labels(options());
    auto records = logs.withMessage("Unable to read labels state");
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(test::fieldOf(records[0], "path"), ".labels.json") << c.what;
    EXPECT_FALSE(test::fieldOf(records[0], "error").empty()) << c.what;
    labels.step(at("2026-01-01T20:00:00Z"));
    EXPECT_EQ(sink_.text("live.txt"), "false") << c.what;
    // One step is enough to put a decodable state where the bad file or the FIFO was.
    Result<LabelState> replaced = decodeLabelState(test::readFile(".labels.json"));
    EXPECT_TRUE(replaced.ok()) << c.what;
  }
  // A directory in its place cannot be replaced: both failures are logged, the labels go on.
  ::unlink(".labels.json");
  ASSERT_EQ(::mkdir(".labels.json", 0755), 0);
  {
    test::LogCapture logs;
    Sink sink;
    LabelsOptions o = options();
    o.save = sink.save();
    Labels labels(o);
    labels.queueEvent(follow("Ada"));
    labels.step(at("2026-01-01T20:00:00Z"));
    EXPECT_TRUE(logs.has("Unable to read labels state"));
    EXPECT_TRUE(logs.has("Unable to save labels state"));
    EXPECT_EQ(sink.text("latest_follower.txt"), "Ada");
  }
  // Only an empty directory can be removed this way, so this also shows that the failed save left
  // nothing in it.
  ASSERT_EQ(::rmdir(".labels.json"), 0);

  // No file at all is the usual first start: nothing to log.
  ::unlink(".labels.json");
  test::LogCapture logs;
  Labels fresh(options());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(LabelsTest, UptimeMovesOncePerPeriodWhileLive) {
  Labels labels(options());
  const Sys start = at("2026-01-01T20:00:00Z");
  labels.queueEvent(online("s1", "2026-01-01T20:00:00Z"));
  labels.step(start + 5s);
  EXPECT_EQ(sink_.text("uptime.txt"), "0:00:05");
  sink_.takeWrites();
  // Uptime is not rewritten for every step: from 0:00:05 it stays as it is until the minute is
  // full.
  labels.step(start + 30s);
  labels.step(start + 59s);
  EXPECT_TRUE(sink_.takeWrites().empty());
  // Due on the session's whole minute.
  EXPECT_EQ(labels.step(start + 59s), start + 60s);
  labels.step(start + 60s);
  EXPECT_EQ(sink_.takeWrites(), (std::map<std::string, int>{{"uptime.txt", 1}}));
  EXPECT_EQ(sink_.text("uptime.txt"), "0:01:00");
  // A step that comes late writes the real elapsed time, 3723 s, and not the last whole minute.
  labels.step(start + 3723s);
  EXPECT_EQ(sink_.text("uptime.txt"), "1:02:03");

  labels.queueEvent(offline());
  labels.step(start + 3730s);
  EXPECT_EQ(sink_.text("uptime.txt"), "");
  EXPECT_EQ(sink_.text("live.txt"), "false");

  // A polled stream that does not say when it started counts from when it was seen.
  auto undated = std::make_shared<TwitchStream>(*liveStream("s2"));
  undated->StartedAt = TimePoint{};
  labels.queueCycle(undated);
  // With no start in the record, the time of this step becomes the start, and the step at 4060 s
  // below shows one minute.
  labels.step(start + 4000s);
  EXPECT_EQ(sink_.text("uptime.txt"), "0:00:00");
  labels.step(start + 4060s);
  EXPECT_EQ(sink_.text("uptime.txt"), "0:01:00");
}

TEST_F(LabelsTest, TemplatesFollowRecordsAndSettingsReloads) {
  auto u = std::make_shared<User>();
  auto followers = std::make_shared<TwitchFollowers>();
  followers->Total = 312;
  u->TwitchFollowers.store(followers);
  auto subs = std::make_shared<TwitchSubscriptions>();
  subs->Total = 7;
  subs->Points = 9;
  u->TwitchSubscriptions.store(subs);
  auto tu = std::make_shared<TwitchUser>();
  tu->DisplayName = "Caster";
  u->TwitchUser.store(tu);
  user.store(u);
  // A name in braces is replaced by its value, and the text after the bar is used when there is
  // none or it is empty. Doubled braces give a literal one, so the triple braces put the display
  // name between single braces. No channel record is stored, hence the question mark, while the
  // word false is a value and keeps the fallback of live.txt unused.
  setLabels({{"goal.txt", "{followers.total} / 500"},
             {"subs.txt", "{subscriptions.total}/{subscriptions.points}"},
             {"now.txt", "{stream.title|offline} {{{user.display_name}}} {channel.game_name|?}"},
             {"bits.txt", "bits: {session_bits}, top: {top_cheerer_session|nobody}"},
             {"live.txt", "{live|?}!"}});
  Labels labels(options());
  const Sys t0 = at("2026-01-01T20:00:00Z");
  labels.step(t0);
  EXPECT_EQ(sink_.text("goal.txt"), "312 / 500");
  EXPECT_EQ(sink_.text("subs.txt"), "7/9");
  EXPECT_EQ(sink_.text("now.txt"), "offline {Caster} ?");
  EXPECT_EQ(sink_.text("bits.txt"), "bits: 0, top: nobody");
  EXPECT_EQ(sink_.text("live.txt"), "false!");  // a template takes a built-in name's place
  sink_.takeWrites();

  // A record stored and an event: the next step rewrites only what changed.
  u->TwitchStream.store(liveStream("s1"));
  labels.queueEvent(online("s1"));
  labels.queueEvent(cheer("Ada", 50));
  labels.step(t0 + 2s);
  EXPECT_EQ(sink_.text("now.txt"), "Speedrun {Caster} ?");
  EXPECT_EQ(sink_.text("bits.txt"), "bits: 50, top: Ada (50)");
  EXPECT_EQ(sink_.text("live.txt"), "true!");
  EXPECT_EQ(sink_.takeWrites().count("goal.txt"), 0u);

  // A reload: a changed template is rewritten at the next step, a removed one is left alone.
  setLabels({{"goal.txt", "{followers.total} / 1000"}, {"subs.txt", "{subscriptions.total}/{subscriptions.points}"}});
  // Nothing was queued after the reload; the step notices the new settings by itself.
  labels.step(t0 + 4s);
  auto writes = sink_.takeWrites();
  EXPECT_EQ(sink_.text("goal.txt"), "312 / 1000");
  EXPECT_EQ(writes.count("now.txt"), 0u);
  EXPECT_EQ(writes.count("subs.txt"), 0u);
  EXPECT_EQ(sink_.text("live.txt"), "true");  // the built-in file is back
}

TEST_F(LabelsTest, SessionFollowsTheRefreshCyclesReports) {
  Labels labels(options());
  // Start and uptime in this test are measured from here; the stream began a minute earlier.
  const Sys t0 = at("2026-01-01T20:00:00Z");
  // Only the outcome of the streams request varies; the other requests succeed in every report
  // built here.
  auto report = [](const std::string& streams) {
    CycleReport r;
    r.requests = {{"users", "ok"}, {"channel", "ok"}, {"followers", "ok"},
                  {"subscriptions", "ok"}, {"streams", streams}};
    return r;
  };
  auto held = liveStream("s1", "2026-01-01T19:59:00Z");
  labels.queueCycleReport(report("ok"), held);
  labels.queueEvent(follow("Ada"));
  labels.step(t0);
  EXPECT_EQ(sink_.text("live.txt"), "true");
  EXPECT_EQ(sink_.text("uptime.txt"), "0:01:00");

  // Failed stream requests (and cycles without a user) say nothing: the session goes on.
  for (const char* failure : {"Get \"http://x/helix/streams\": connection refused", "429 Too Many Requests"}) {
    labels.queueCycleReport(report(failure), held);
  }
  // This is the third report in a row that brings no sighting, more than the two empty cycles that
  // end a session, so the session would be over if these were counted as empty.
  labels.queueCycleReport(CycleReport{}, nullptr);
  labels.step(t0 + 10s);
  EXPECT_EQ(sink_.text("live.txt"), "true");

  // Two cycles that find no stream end it; the stream record still held does not matter.
  labels.queueCycleReport(report("nothing collected"), held);
  labels.step(t0 + 20s);
  EXPECT_EQ(sink_.text("live.txt"), "true");
  labels.queueCycleReport(report("nothing collected"), held);
  labels.step(t0 + 30s);
  EXPECT_EQ(sink_.text("live.txt"), "false");
  EXPECT_EQ(sink_.text("session_followers.txt"), "1");
}

TEST_F(LabelsTest, QueueIsBounded) {
  LabelsOptions o = options();
  o.maxQueued = 10;
  Labels labels(o);
  // Takes one of the ten places. Nine follows fit after it and the remaining five are refused, so
  // it is the late arrivals that are lost: had the oldest gone, no session would have opened and
  // the count would be 0.
  labels.queueEvent(online("s1"));
  for (int i = 0; i < 14; ++i) labels.queueEvent(follow("F" + std::to_string(i)));
  // The capture starts after the queue has overflowed, so the message comes from the step, once
  // and with the total, not once per lost event.
  test::LogCapture logs;
  labels.step(at("2026-01-01T20:00:00Z"));
  EXPECT_EQ(sink_.text("session_followers.txt"), "9");
  auto dropped = logs.withMessage("Labels: events dropped, the queue was full");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(test::fieldOf(dropped[0], "dropped"), "5");
}

TEST_F(LabelsTest, ConcurrentProducersWhileTheTaskRuns) {
  LabelsOptions o = options();
  o.coalesce = 20ms;
  Labels labels(o);
  labels.start();
  // Queued before the producers start, so the session is open before their first follow is
  // applied.
  labels.queueEvent(online("s1"));
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&labels, t] {
      for (int i = 0; i < 250; ++i) {
        // Each name is unique, and 4 threads with 250 follows make 1000. Reaching that number
        // shows that no event was lost and that the polled s1 mixed in between did not reset the
        // count.
        labels.queueEvent(follow("F" + std::to_string(t) + "-" + std::to_string(i)));
        if (i % 50 == 0) labels.queueCycle(liveStream("s1"));
      }
    });
  }
  for (auto& p : producers) p.join();
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sink_.text("session_followers.txt") != "1000" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sink_.text("session_followers.txt"), "1000");
  EXPECT_EQ(sink_.text("live.txt"), "true");
  labels.stop();
}

// Waits until `path` holds `want` (or a generous deadline passes); returns what it holds.
std::string waitForFile(const std::string& path, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file may not exist yet; with an error code the check gives false instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) got = test::readFile(path);
    if (got == want) break;
    std::this_thread::sleep_for(5ms);
  }
  return got;
}

TEST_F(LabelsTest, ServiceFollowsTheFeedAndThePublisher) {
  // No save is set here, so the files really are written, below labels/ in the working directory.
  LabelsOptions o;
  o.coalesce = 10ms;
  // Has to exist before anything is reported or published, as the test hands it nothing directly:
  // all it learns comes through the globals.
  LabelsService service(o);
  auto u = std::make_shared<User>();
  u->TwitchStream.store(liveStream("s9"));
  // The report carries request outcomes but no stream, so the record must be reachable through
  // user before the cycle is reported.
  user.store(u);
  CycleReport report;
  report.requests = {{"streams", "ok"}};
  publisher().reportCycle(report);
  // Waiting here makes sure the session is open before the cheer is published; a cheer taken while
  // offline would not count in session_bits.txt.
  EXPECT_EQ(waitForFile("labels/live.txt", "true"), "true");

  Result<EventDraft> d = eventDraftFromJson("channel.cheer", "", "eventsub",
                                            R"({"user_name":"Ada","is_anonymous":false,"bits":100})");
  ASSERT_TRUE(d.ok());
  eventFeed.publish(std::move(*d));
  EXPECT_EQ(waitForFile("labels/latest_cheer.txt", "Ada (100)"), "Ada (100)");
  EXPECT_EQ(waitForFile("labels/session_bits.txt", "100"), "100");
  // The state is saved before the files of the same step are written.
  Result<LabelState> saved = decodeLabelState(test::readFile(".labels.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->StreamID, "s9");
  EXPECT_EQ(saved->SessionBits, 100);
}

}  // namespace
}  // namespace of
