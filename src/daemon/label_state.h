// The state behind the labels: the current stream session with its counters, the latest
// supporters and the recent followers, as kept in ".labels.json"; the rules that move it on
// events and refresh cycles, and the built-in label texts. Pure functions over a plain
// record; a LabelState is owned by one task at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time_point.h"
#include "model/events.h"
#include "model/records.h"

namespace of {

// One cheerer's bits in the current session.
struct LabelCheerer {
  std::string Name;
  int64_t Bits = 0;
};

struct LabelState {
  // The session: the stream it belongs to, when it started, whether it is still going.
  bool Live = false;
  std::string StreamID;
  TimePoint SessionStart;
  bool EndedByEvent = false;  // stream.offline ended it (else: cycles without a live stream)
  int64_t EmptyCycles = 0;    // refresh cycles in a row that found no live stream
  // Counters of the session; reset when the next one starts.
  int64_t SessionFollowers = 0;
  int64_t SessionSubs = 0;  // new, resubscribed and gifted
  int64_t SessionGifted = 0;
  int64_t SessionBits = 0;
  int64_t SessionRaids = 0;
  RecordList<LabelCheerer> Cheerers;  // bits per cheerer this session, first cheer first
  // The user ids of the subscriptions counted this session: EventSub and polling both report
  // a new subscriber, and each is counted once.
  std::optional<std::vector<std::string>> SessionSubscribers;
  // The latest supporters, as their files show them ("Ada (5)").
  std::string LatestFollower;
  std::string LatestSubscriber;
  std::string LatestGifter;
  std::string LatestCheer;
  std::string LatestRaid;
  std::string LatestRedemption;
  std::optional<std::vector<std::string>> RecentFollowers;  // newest first
};

template <> const RecordTable& tableOf<LabelCheerer>();
template <> const RecordTable& tableOf<LabelState>();

inline constexpr size_t kKeptFollowers = 20;     // recent followers kept in the state
inline constexpr size_t kShownFollowers = 5;     // of which recent_followers.txt shows
inline constexpr size_t kMaxCheerers = 1000;     // cheerers counted per session
inline constexpr size_t kMaxSubscriberIds = 5000;  // subscribers remembered per session
inline constexpr size_t kMaxLabelStateSize = 1 << 20;  // larger ".labels.json" is refused

// Applies one event from the feed; test alerts and unknown types change nothing. Counters
// move only while a session is live. Returns whether the state changed.
bool applyLabelEvent(LabelState& state, const Event& event);

// Applies what one refresh cycle saw: `liveStream` is the stream it found live, or null. A
// live stream whose id is not the session's starts a new session; the session's own stream
// resumes a session that the cycles ended; the second cycle in a row without one ends it.
// Returns whether the state changed.
bool applyLabelCycle(LabelState& state, const TwitchStream* liveStream);

// Fills the latest follower and the recent followers from the followers list (newest first)
// while the state knows none yet. Returns whether the state changed.
bool seedLabelFollowers(LabelState& state, const TwitchFollowers& followers);

// "1:02:03": hours, then minutes and seconds of two digits each; 0 or less gives "0:00:00".
std::string formatUptime(int64_t seconds);

// The text of every built-in label by file name ("session_bits.txt" -> "1200"); `uptime` is
// the text for uptime.txt (the caller decides when it moves on).
std::map<std::string, std::string> builtinLabelTexts(const LabelState& state,
                                                     std::string_view uptime);

// ".labels.json": one compact JSON object and a newline.
Result<std::string> encodeLabelState(const LabelState& state);
// Reads ".labels.json"; values out of their range (negative counts, overlong lists) are
// brought back into it. Fails on anything that is not such a document.
Result<LabelState> decodeLabelState(std::string_view text);

}  // namespace of
