/*
 * Turns feed events and refresh cycles into the counters and names that the label files show.
 * Events go through applyLabelEvent and polled results through applyLabelCycle; both work on the
 * same LabelState, and either can start, resume or end a session, so the stream id, Live,
 * EndedByEvent and EmptyCycles must stay in step. The small helpers before them saturate counts,
 * pick names and keep the lists within their limits. builtinLabelTexts renders a state without
 * changing it, while encodeLabelState and decodeLabelState carry it across a restart, with
 * decoding restoring the limits that the other functions rely on.
 */
#include "daemon/label_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace of {

// The table is built on the first call and the same object is returned from then on, so references
// to it stay valid.
template <> const RecordTable& tableOf<LabelCheerer>() {
  static const RecordTable table = makeTable<LabelCheerer>("LabelCheerer", {
      field<&LabelCheerer::Name>("Name", "name"),
      field<&LabelCheerer::Bits>("Bits", "bits"),
  });
  return table;
}

template <> const RecordTable& tableOf<LabelState>() {
  static const RecordTable table = makeTable<LabelState>("LabelState", {
      field<&LabelState::Live>("Live", "live"),
      field<&LabelState::StreamID>("StreamID", "stream_id"),
      field<&LabelState::SessionStart>("SessionStart", "session_start"),
      field<&LabelState::EndedByEvent>("EndedByEvent", "ended_by_event"),
      field<&LabelState::EmptyCycles>("EmptyCycles", "empty_cycles"),
      field<&LabelState::SessionFollowers>("SessionFollowers", "session_followers"),
      field<&LabelState::SessionSubs>("SessionSubs", "session_subs"),
      field<&LabelState::SessionGifted>("SessionGifted", "session_gifted"),
      field<&LabelState::SessionBits>("SessionBits", "session_bits"),
      field<&LabelState::SessionRaids>("SessionRaids", "session_raids"),
      field<&LabelState::Cheerers>("Cheerers", "cheerers"),
      field<&LabelState::SessionSubscribers>("SessionSubscribers", "session_subscribers"),
      field<&LabelState::LatestFollower>("LatestFollower", "latest_follower"),
      field<&LabelState::LatestSubscriber>("LatestSubscriber", "latest_subscriber"),
      field<&LabelState::LatestGifter>("LatestGifter", "latest_gifter"),
      field<&LabelState::LatestCheer>("LatestCheer", "latest_cheer"),
      field<&LabelState::LatestRaid>("LatestRaid", "latest_raid"),
      field<&LabelState::LatestRedemption>("LatestRedemption", "latest_redemption"),
      field<&LabelState::RecentFollowers>("RecentFollowers", "recent_followers"),
  });
  return table;
}

namespace {

// A count from an event field: its digits, a number in another form cut toward zero; anything
// else, and anything below zero, counts as 0 (a count never goes down).
int64_t countOf(std::string_view text) {
  // Plain digits end here: "250" gives 250. "12.7" stops at the dot and takes the slower path
  // below, which cuts 12.7 to 12; "abc" and empty text give 0.
  int64_t v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || end != text.data() + text.size()) {
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    std::string copy(text);
    char* stop = nullptr;
    double d = std::strtod(copy.c_str(), &stop);
    if (copy.empty() || stop != copy.c_str() + copy.size() || !std::isfinite(d)) return 0;
    // The limit lies just below the largest int64_t, because casting a double beyond that range is
    // undefined. Digits too long for from_chars, such as twenty nines, end up here as INT64_MAX.
    v = d >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(d);
  }
  return std::max<int64_t>(v, 0);
}

// Sticks at INT64_MAX instead of wrapping. Overflow can only go upward, since callers add counts
// that are zero or more.
int64_t add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return INT64_MAX;
  return sum;
}

// The name to show for the user of an event: the display name, else the login; "Anonymous"
// for an anonymous cheer or gift and where the event names nobody.
std::string supporterName(const Event& e) {
  if (e.field("is_anonymous") == "true") return "Anonymous";
  std::string_view name = e.field("user_name");
  if (name.empty()) name = e.field("user_login");
  if (name.empty()) return "Anonymous";
  return std::string(name);
}

std::string withCount(const std::string& name, int64_t n) {
  return name + " (" + std::to_string(n) + ")";
}

// Resets by replacing the whole record, then puts back what outlives a session. A field not copied
// back below starts at its default, so a new "latest" field has to be added here too.
void startSession(LabelState& s, std::string streamId, TimePoint start) {
  const LabelState kept = s;
  s = LabelState{};
  s.Live = true;
  s.StreamID = std::move(streamId);
  s.SessionStart = start;
  s.LatestFollower = kept.LatestFollower;
  s.LatestSubscriber = kept.LatestSubscriber;
  s.LatestGifter = kept.LatestGifter;
  s.LatestCheer = kept.LatestCheer;
  s.LatestRaid = kept.LatestRaid;
  s.LatestRedemption = kept.LatestRedemption;
  s.RecentFollowers = kept.RecentFollowers;
}

// A returning name moves to the front instead of appearing twice: with Ada, Bob in the list, a
// follow by Bob gives Bob, Ada. Past the limit the oldest name drops off the end.
void addFollower(LabelState& s, const std::string& name) {
  s.LatestFollower = name;
  auto& list = s.RecentFollowers;
  if (!list) list.emplace();
  list->erase(std::remove(list->begin(), list->end(), name), list->end());
  list->insert(list->begin(), name);
  if (list->size() > kKeptFollowers) list->resize(kKeptFollowers);
}

void addCheer(LabelState& s, const std::string& name, int64_t bits) {
  auto& list = s.Cheerers;
  if (!list) list.emplace();
  for (auto& c : *list) {
    if (c->Name == name) {
      // Replaces the entry with an updated copy, since a copied LabelState shares its entries
      // through the pointers and must not see its totals change.
      auto updated = std::make_shared<LabelCheerer>(*c);
      updated->Bits = add(updated->Bits, bits);
      c = std::move(updated);
      return;
    }
  }
  if (list->size() >= kMaxCheerers) {
    // Full: the smallest total gives way, unless the newcomer's cheer is smaller still.
    auto smallest = std::min_element(list->begin(), list->end(),
                                     [](const auto& a, const auto& b) { return a->Bits < b->Bits; });
    // An equal total keeps its place as well: if the smallest is 100, a new cheer of 100 is
    // dropped and one of 101 takes over. A cheerer who was pushed out starts again from the new
    // cheer alone.
    if ((*smallest)->Bits >= bits) return;
    list->erase(smallest);
  }
  list->push_back(std::make_shared<LabelCheerer>(LabelCheerer{name, bits}));
}

// Whether `userId` subscribes for the first time this session; remembers it. An event without a
// user id always counts.
bool firstSubscriptionOfSession(LabelState& s, std::string_view userId) {
  if (userId.empty()) return true;
  auto& ids = s.SessionSubscribers;
  if (!ids) ids.emplace();
  if (std::find(ids->begin(), ids->end(), userId) != ids->end()) return false;
  // Ids are appended, so the front one is the oldest. Once forgotten, that user would count as new
  // again.
  if (ids->size() >= kMaxSubscriberIds) ids->erase(ids->begin());
  ids->emplace_back(userId);
  return true;
}

}  // namespace

bool applyLabelEvent(LabelState& s, const Event& e) {
  if (e.source == "test") return false;
  const std::string& type = e.type;
  if (type == "stream.online") {
    std::string id(e.field("id"));
    if (s.Live && id == s.StreamID) return false;
    // Two empty ids don't prove the same stream, so after an ended session an event without an id
    // starts a new one. On a real match the counters carry on from where they stopped.
    if (!s.StreamID.empty() && id == s.StreamID) {
      s.Live = true;  // the same stream again: the session goes on
      s.EmptyCycles = 0;
      s.EndedByEvent = false;
      return true;
    }
    // Without a readable start time the event's own time stands in, so uptime still has a starting
    // point.
    Result<TimePoint> started = parseRfc3339(e.field("started_at"));
    startSession(s, std::move(id), started ? *started : e.time);
    return true;
  }
  if (type == "stream.offline") {
    if (!s.Live) return false;
    // The counters and the stream id stay, so the labels keep showing the finished session until
    // another one starts.
    s.Live = false;
    s.EndedByEvent = true;
    s.EmptyCycles = 0;
    return true;
  }
  if (type == "channel.follow") {
    std::string name(e.field("user_name"));
    if (name.empty()) name = std::string(e.field("user_login"));
    if (s.Live) s.SessionFollowers = add(s.SessionFollowers, 1);
    if (!name.empty()) addFollower(s, name);
    return s.Live || !name.empty();
  }
  if (type == "channel.subscribe" || type == "channel.subscription.message") {
    s.LatestSubscriber = supporterName(e);
    // The live check comes first so that ids are remembered only during a session. A gifted
    // subscription over EventSub is remembered here though not counted, so a later polled report
    // of the same user adds nothing. For a gift of 5, the recipients' events add 0 and the gift
    // event adds 5.
    if (s.Live && firstSubscriptionOfSession(s, e.field("user_id"))) {
      const bool gift = e.field("is_gift") == "true";
      if (!gift) {
        s.SessionSubs = add(s.SessionSubs, 1);
      } else if (e.source != "eventsub") {
        // Polling sees a gifted subscription only as such; over EventSub its
        // channel.subscription.gift counts it.
        s.SessionSubs = add(s.SessionSubs, 1);
        s.SessionGifted = add(s.SessionGifted, 1);
      }
    }
    return true;
  }
  if (type == "channel.subscription.gift") {
    const int64_t total = countOf(e.field("total"));
    if (s.Live) {
      s.SessionSubs = add(s.SessionSubs, total);
      s.SessionGifted = add(s.SessionGifted, total);
    }
    s.LatestGifter = withCount(supporterName(e), total);
    return true;
  }
  if (type == "channel.cheer") {
    const int64_t bits = countOf(e.field("bits"));
    const std::string name = supporterName(e);
    if (s.Live) {
      s.SessionBits = add(s.SessionBits, bits);
      addCheer(s, name, bits);
    }
    s.LatestCheer = withCount(name, bits);
    return true;
  }
  if (type == "channel.raid") {
    std::string name(e.field("from_broadcaster_user_name"));
    if (name.empty()) name = std::string(e.field("from_broadcaster_user_login"));
    if (s.Live) s.SessionRaids = add(s.SessionRaids, 1);
    s.LatestRaid = withCount(name, countOf(e.field("viewers")));
    return true;
  }
  if (type == "channel.channel_points_custom_reward_redemption.add") {
    s.LatestRedemption = supporterName(e) + ": " + std::string(e.field("reward.title"));
    return true;
  }
  return false;
}

bool applyLabelCycle(LabelState& s, const TwitchStream* live) {
  if (live == nullptr) {
    if (!s.Live) return false;
    // One miss raises the counter to 1 and leaves the session live; a second in a row ends it. A
    // sighting in between sets the counter back to 0.
    ++s.EmptyCycles;
    if (s.EmptyCycles >= 2) {
      s.Live = false;
      s.EndedByEvent = false;
      s.EmptyCycles = 0;
    }
    return true;
  }
  // Must come before the id comparison: an empty id differs from the real one, so the session
  // would be restarted and its counters lost.
  if (s.Live && s.StreamID.empty()) {
    s.StreamID = live->ID;  // a stream.online that named no stream: this is the one
    s.EmptyCycles = 0;
    return true;
  }
  // Applies whether or not the old session is still live, so a missed stream.offline does not let
  // two streams share counters.
  if (live->ID != s.StreamID) {
    startSession(s, live->ID, live->StartedAt);
    return true;
  }
  if (s.Live) {
    if (s.EmptyCycles == 0) return false;
    s.EmptyCycles = 0;
    return true;
  }
  // The session's own stream. After stream.offline a cycle may still see it for a while (the
  // stream list lags behind), so only a session that the cycles ended goes on.
  if (s.EndedByEvent) return false;
  s.Live = true;
  s.EmptyCycles = 0;
  return true;
}

// A follower already known from an event wins over the polled list, which may be older.
bool seedLabelFollowers(LabelState& s, const TwitchFollowers& f) {
  if (!s.LatestFollower.empty() || !f.Data || f.Data->empty()) return false;
  std::vector<std::string> names;
  for (const auto& follow : *f.Data) {
    if (names.size() == kKeptFollowers) break;
    // Null and nameless entries are skipped without using up a place among the kept names.
    if (follow && !follow->FromName.empty()) names.push_back(follow->FromName);
  }
  if (names.empty()) return false;
  s.LatestFollower = names.front();
  if (!s.RecentFollowers || s.RecentFollowers->empty()) s.RecentFollowers = std::move(names);
  return true;
}

std::string formatUptime(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Hours don't wrap at a day. 36125 seconds give h = 10, m = 602 % 60 = 2 and sec = 5, so
  // "10:02:05".
  const int64_t h = seconds / 3600, m = seconds / 60 % 60, sec = seconds % 60;
  std::string out = std::to_string(h) + ":";
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
  out += ':';
  out += static_cast<char>('0' + sec / 10);
  out += static_cast<char>('0' + sec % 10);
  return out;
}

// Each label gets an entry even when its text is empty, so a caller can blank a file whose value
// has gone.
std::map<std::string, std::string> builtinLabelTexts(const LabelState& s,
                                                     std::string_view uptime) {
  std::string recent;
  if (s.RecentFollowers) {
    for (size_t i = 0; i < s.RecentFollowers->size() && i < kShownFollowers; ++i) {
      if (i > 0) recent += '\n';
      recent += (*s.RecentFollowers)[i];
    }
  }
  std::string top;
  if (s.Cheerers) {
    const LabelCheerer* best = nullptr;
    for (const auto& c : *s.Cheerers) {
      // Only a strictly larger total replaces the best, so on a tie the cheerer listed first stays
      // on top.
      if (c && (best == nullptr || c->Bits > best->Bits)) best = c.get();
    }
    if (best != nullptr) top = withCount(best->Name, best->Bits);
  }
  return {
      {"session_followers.txt", std::to_string(s.SessionFollowers)},
      {"session_subs.txt", std::to_string(s.SessionSubs)},
      {"session_gifted.txt", std::to_string(s.SessionGifted)},
      {"session_bits.txt", std::to_string(s.SessionBits)},
      {"session_raids.txt", std::to_string(s.SessionRaids)},
      {"latest_follower.txt", s.LatestFollower},
      {"latest_subscriber.txt", s.LatestSubscriber},
      {"latest_gifter.txt", s.LatestGifter},
      {"latest_cheer.txt", s.LatestCheer},
      {"latest_raid.txt", s.LatestRaid},
      {"latest_redemption.txt", s.LatestRedemption},
      {"top_cheerer_session.txt", top},
      {"recent_followers.txt", recent},
      {"uptime.txt", s.Live ? std::string(uptime) : std::string()},
      {"live.txt", s.Live ? "true" : "false"},
  };
}

Result<std::string> encodeLabelState(const LabelState& state) {
  return encodeJsonDocument(state);
}

Result<LabelState> decodeLabelState(std::string_view text) {
  // Checked before parsing, so an oversized document costs no parsing work.
  if (text.size() > kMaxLabelStateSize) {
    return Error{"larger than " + std::to_string(kMaxLabelStateSize) + " bytes"};
  }
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return Error{"not a JSON object"};
  LabelState s;
  if (Status st = decodeJson(text, s, JsonMode::WholeDocument); !st) return st.error();
  for (int64_t* n : {&s.EmptyCycles, &s.SessionFollowers, &s.SessionSubs, &s.SessionGifted,
                     &s.SessionBits, &s.SessionRaids}) {
    *n = std::max<int64_t>(*n, 0);
  }
  if (s.SessionSubscribers && s.SessionSubscribers->size() > kMaxSubscriberIds)
    s.SessionSubscribers->resize(kMaxSubscriberIds);
  // The list runs newest first, so cutting the tail loses the oldest followers.
  if (s.RecentFollowers && s.RecentFollowers->size() > kKeptFollowers)
    s.RecentFollowers->resize(kKeptFollowers);
  // addCheer reads entries without a null check, so null ones must go here. Filtering before the
  // cut also keeps bad entries from taking the place of good ones.
  if (s.Cheerers) {
    auto& list = *s.Cheerers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const auto& c) { return !c || c->Bits < 0; }),
               list.end());
    if (list.size() > kMaxCheerers) list.resize(kMaxCheerers);
  }
  // Misses are counted only during a live session, so a leftover count is cleared to match what
  // applyLabelCycle leaves when it ends one.
  if (!s.Live) s.EmptyCycles = 0;
  return s;
}

}  // namespace of
