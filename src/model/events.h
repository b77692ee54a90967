// The in-process event feed: follows, subscriptions, cheers, raids and stream changes from
// EventSub, from the refresh cycle's own findings and from test alerts, numbered and kept for
// replay. Events are immutable once published. EventFeed is safe to use from every thread;
// publish never waits on anything but the listeners' own queueing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/flatten.h"
#include "core/result.h"
#include "core/time_point.h"

namespace of {

// One event as the feed keeps it.
struct Event {
  uint64_t seq = 0;    // 1, 2, ... for the life of the process
  std::string type;    // "channel.follow", "channel.subscribe", "channel.subscription.gift",
                       // "channel.subscription.message", "channel.cheer", "channel.raid",
                       // "channel.channel_points_custom_reward_redemption.add",
                       // "stream.online", "stream.offline", "channel.update" or "test"
  std::string id;      // EventSub's message id, or one made for polled and test events
  TimePoint time;      // when it entered the feed
  std::string source;  // "eventsub", "poll" or "test"
  std::string json;    // the event object as compact JSON in Twitch's field names
  // The same object flattened: "user_name" -> "Ada", "bits" -> "100", nested members as
  // "reward.title", list elements as "message.emotes.0.id"; a null member has no key.
  FieldMap fields;

  // The text under `key`, or "" when there is none.
  std::string_view field(std::string_view key) const;
};

// What a producer hands to the feed; the feed adds the number and the time.
struct EventDraft {
  std::string type;
  std::string id;      // empty: the feed makes one ("<source>-<seq>")
  std::string source;
  std::string json;    // one JSON object (written by the house writer)
  FieldMap fields;
};

// A draft from the text of one JSON object (for example EventSub's payload.event): the object
// re-encoded with the house writer and its members flattened. Fails on anything that is not one
// JSON object (white space around it is allowed).
Result<EventDraft> eventDraftFromJson(std::string type, std::string id, std::string source,
                                      std::string_view objectJson);

class EventFeed {
 public:
  static constexpr size_t kKeep = 200;
  using EventPtr = std::shared_ptr<const Event>;
  // Called for every published event on the publisher's thread, in seq order across threads.
  // A listener must only queue work: never block, never call into the feed (destroying its
  // own Subscription from inside the call is allowed).
  using Listener = std::function<void(const EventPtr&)>;

  // Unregisters its listener when destroyed; once the destructor returns, the listener is not
  // called again (a call in progress on another thread is waited for).
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class EventFeed;
    struct Entry;
    Subscription(EventFeed* feed, std::shared_ptr<Entry> entry)
        : feed_(feed), entry_(std::move(entry)) {}
    EventFeed* feed_;
    std::shared_ptr<Entry> entry_;
  };

  EventFeed() = default;
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // Numbers and keeps the event (the oldest kept one leaves past kKeep), then calls every
  // listener. Returns the stored event, or null when it is dropped as a repeat: a
  // channel.follow from "eventsub" or "poll" whose user_id is already that of a kept
  // channel.follow from either of those sources.
  EventPtr publish(EventDraft draft);

  // The kept events with seq > after, oldest first. An `after` above the newest seq (a client
  // of an earlier process) gives every kept event.
  std::vector<EventPtr> since(uint64_t after) const;

  // since(after) into *replay and the registration of `listener` in one step: the listener's
  // first call is the event that follows the replay's last, with nothing missed or repeated.
  // `replay` may be null (no replay wanted).
  std::unique_ptr<Subscription> subscribe(uint64_t after, Listener listener,
                                          std::vector<EventPtr>* replay);

  // The seq of the newest event published (0 before the first).
  uint64_t newest() const;

 private:
  void sinceLocked(uint64_t after, std::vector<EventPtr>& out) const;
  bool isRepeatLocked(const EventDraft& draft) const;
  void unsubscribe(const std::shared_ptr<Subscription::Entry>& entry);

  mutable std::mutex m_;  // the window, the numbers and the listener list; held while calling
  std::deque<EventPtr> kept_;
  uint64_t newest_ = 0;
  std::vector<std::shared_ptr<Subscription::Entry>> listeners_;
};

// The one process-wide feed.
inline EventFeed eventFeed;

}  // namespace of
