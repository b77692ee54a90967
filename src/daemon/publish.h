// Publishing a record: store it into the user's slot, have its writer write its files and tell
// the listeners. Every task that changes a record (the refresh cycle, the EventSub task) goes
// through here. A Publisher is safe to use from every thread; the process-wide one is
// `publisher()`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/time_point.h"
#include "model/events.h"
#include "model/records.h"
#include "model/user.h"

namespace of {

enum class RecordKind { User, Channel, Followers, Subscriptions, Stream };

// "user", "channel", "followers", "subscriptions", "stream": the record's directory.
std::string_view recordKindName(RecordKind kind);

template <class T> struct RecordKindOf;
template <> struct RecordKindOf<TwitchUser> { static constexpr RecordKind value = RecordKind::User; };
template <> struct RecordKindOf<TwitchChannel> { static constexpr RecordKind value = RecordKind::Channel; };
template <> struct RecordKindOf<TwitchFollowers> { static constexpr RecordKind value = RecordKind::Followers; };
template <> struct RecordKindOf<TwitchSubscriptions> { static constexpr RecordKind value = RecordKind::Subscriptions; };
template <> struct RecordKindOf<TwitchStream> { static constexpr RecordKind value = RecordKind::Stream; };

// One record of any kind, as the writers take it.
using AnyRecord = std::variant<std::shared_ptr<const TwitchUser>, std::shared_ptr<const TwitchChannel>,
                               std::shared_ptr<const TwitchFollowers>,
                               std::shared_ptr<const TwitchSubscriptions>,
                               std::shared_ptr<const TwitchStream>>;

// Writes the record's files with the output writers (the daemon's PublishOptions::write).
void writeRecordFiles(const AnyRecord& record);

// What a refresh cycle did, for the listeners that follow sessions and status.
struct CycleReport {
  TimePoint start;
  Duration duration{0};
  // Request name ("users", "channel", "followers", "subscriptions", "streams") and its outcome:
  // "ok", "nothing collected" or the failure's text; in the order they ran.
  std::vector<std::pair<std::string, std::string>> requests;
  bool streamLive = false;  // the streams request found a live stream
};

// A change of one record: the new record made from the current one, or null for no change.
// It may run more than once and must not block.
template <class T>
using RecordChange = std::function<std::shared_ptr<const T>(const std::shared_ptr<const T>&)>;

using RecordListener = std::function<void(const User&, RecordKind)>;
using CycleListener = std::function<void(const CycleReport&)>;

struct PublishOptions {
  // Writes of followers/ and of subscriptions/ made by changes (not by the refresh cycle) are
  // at least this far apart; the last state is always written.
  Duration coalescePeriod = std::chrono::milliseconds(250);
  // Writes a record's files; the daemon's are the output writers.
  std::function<void(const AnyRecord&)> write;
  // Where the refresh cycle's findings go as events (new followers, subscriptions, stream).
  EventFeed* feed = &eventFeed;
  // How many changes are kept for re-applying over a list whose fetch began before them.
  size_t keptChanges = 1000;
  // At most this many events from one list of one cycle.
  size_t maxPolledEvents = 50;
};

class Publisher {
 public:
  explicit Publisher(PublishOptions options = {});
  ~Publisher();  // writes what is still pending, then stops the writing thread
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Stores `record` into the user's slot, writes its files (followers and subscriptions
  // coalesced), tells the record listeners. Returns the record it replaced.
  template <class T>
  std::shared_ptr<const T> store(User& user, std::shared_ptr<const T> record);

  // Read-modify-write of the user's slot: `change` runs on the record held, its result is
  // stored, written (coalesced) and told, and a concurrent store is never lost nor loses this
  // change. For followers and subscriptions, `reapply` (`change` when empty) is kept to be run
  // again over a fetched list whose fetch began before this change (see storeFetched).
  // Returns the record held afterwards.
  template <class T>
  std::shared_ptr<const T> update(User& user, RecordChange<T> change, RecordChange<T> reapply = {});

  // A mark to take before a fetch begins, for storeFetched.
  uint64_t fetchMark();

  // The refresh cycle's store of a fetched record: the changes made since `mark` are run
  // again over it (those the fetched list already holds change nothing), the result is
  // stored and its files written at once, the listeners told; the refresh cycle's findings
  // (new followers and subscriptions, a new stream) go to the event feed. `released` runs
  // once the record it replaced is let go, before the files are written.
  template <class T>
  void storeFetched(User& user, std::shared_ptr<const T> record, uint64_t mark,
                    const std::function<void()>& released = {});

  // Writes the files of the record the slot holds now, at once (nothing when it is empty).
  template <class T>
  void writeHeld(User& user);

  // The refresh cycle's fetch found nothing (no live stream, no subscriber) while the slot is
  // empty: the first record fetched afterwards is news (a stream that went live after the
  // start), not the first look of the process.
  template <class T>
  void fetchedNothing(User& user);

  // Writes every pending coalesced write now (for a stop).
  void flush();

  // Listeners are called on the publishing thread and must only queue work. The numbers
  // returned remove them again.
  size_t addRecordListener(RecordListener listener);
  void removeRecordListener(size_t id);
  size_t addCycleListener(CycleListener listener);
  void removeCycleListener(size_t id);
  // Tells the cycle listeners.
  void reportCycle(const CycleReport& report);

 private:
  struct KindState;
  struct Kept;  // a change kept for re-applying
  KindState& kind(RecordKind k);
  // Writes `record` as version `version` of its kind, unless a newer version is written.
  void writeVersion(KindState& k, uint64_t version, const AnyRecord& record);
  // Asks for the files of `record` (version `version`) to be written, coalesced or at once.
  void requestWrite(KindState& k, uint64_t version, AnyRecord record, bool now);
  void tellRecord(const User& user, RecordKind kind);
  void writerLoop(std::stop_token stop);
  template <class T>
  std::shared_ptr<const T> reapplied(KindState& k, const User& user, std::shared_ptr<const T> record,
                                     uint64_t mark);
  template <class T>
  void publishFindings(const User& user, const T* before, const T& after);

  PublishOptions options_;
  std::unique_ptr<KindState[]> kinds_;
  std::mutex markMutex_;
  uint64_t changes_ = 0;  // changes made so far; the fetch mark

  std::mutex listenersMutex_;
  size_t nextListener_ = 1;
  std::map<size_t, RecordListener> recordListeners_;
  std::map<size_t, CycleListener> cycleListeners_;

  std::mutex writerMutex_;  // the pending writes below and the writer thread's start
  std::condition_variable_any writerWake_;
  std::jthread writer_;
};

// The process-wide publisher, with the output writers.
Publisher& publisher();

// The process-wide publisher's store, one per record kind.
void publishUser(User& user, std::shared_ptr<const TwitchUser> record);
void publishChannel(User& user, std::shared_ptr<const TwitchChannel> record);
void publishFollowers(User& user, std::shared_ptr<const TwitchFollowers> record);
void publishSubscriptions(User& user, std::shared_ptr<const TwitchSubscriptions> record);
void publishStream(User& user, std::shared_ptr<const TwitchStream> record);

// Listeners of the process-wide publisher.
size_t addRecordListener(RecordListener listener);
size_t addCycleListener(CycleListener listener);

}  // namespace of
