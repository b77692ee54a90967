/*
 * Changes a user's record slots and passes the result on to the files, the listeners and, for
 * fetched records, the event feed. Each kind has a mutex under which the slot and its version
 * number change together; writeVersion() uses that number to keep an older state from replacing a
 * newer one on disk. Writes of followers and subscriptions may wait and merge, handled by a thread
 * started on first need. Local changes to these two kinds are kept as well, so that a fetch begun
 * before them does not undo them.
 */
#include "daemon/publish.h"

#include <algorithm>
#include <optional>

#include "daemon/polled_events.h"
#include "output/writers.h"

namespace of {

namespace {

using Clock = std::chrono::steady_clock;

// The last branch takes any type not named above it, so a new record type needs a branch of its
// own.
template <class T>
SharedRef<const T>& slotOf(User& u) {
  if constexpr (std::is_same_v<T, TwitchUser>) return u.TwitchUser;
  else if constexpr (std::is_same_v<T, TwitchChannel>) return u.TwitchChannel;
  else if constexpr (std::is_same_v<T, TwitchFollowers>) return u.TwitchFollowers;
  else if constexpr (std::is_same_v<T, TwitchSubscriptions>) return u.TwitchSubscriptions;
  else return u.TwitchStream;
}

bool coalesced(RecordKind k) {
  return k == RecordKind::Followers || k == RecordKind::Subscriptions;
}

}  // namespace

void writeRecordFiles(const AnyRecord& record) {
  std::visit([](const auto& r) { if (r) SaveFiles(*r); }, record);
}

std::string_view recordKindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::User: return "user";
    case RecordKind::Channel: return "channel";
    case RecordKind::Followers: return "followers";
    case RecordKind::Subscriptions: return "subscriptions";
    case RecordKind::Stream: return "stream";
  }
  return "";
}

// A change made by update(), kept to be run again on a fetched record. `mark` tells whether it
// came before or after the fetch began, and `userId` keeps it away from another user's record.
struct Publisher::Kept {
  uint64_t mark;
  std::string userId;
  std::variant<RecordChange<TwitchFollowers>, RecordChange<TwitchSubscriptions>> change;
};

struct Publisher::KindState {
  RecordKind kind;
  // Stores, changes, versions and the kept changes of this kind, in one order.
  std::mutex m;
  uint64_t version = 0;  // of the last write asked for
  std::deque<Kept> kept;
  // The broadcaster whose fetch found nothing while the slot was empty (see fetchedNothing).
  std::string emptyFetchFor;

  // One write of the directory at a time, never an older version after a newer one.
  std::mutex writeMutex;
  // The highest version handed to the write function. Versions start at 1, so 0 means none yet.
  uint64_t written = 0;

  // Coalescing, under the publisher's writerMutex_.
  std::optional<Clock::time_point> lastWrite;
  std::optional<std::pair<uint64_t, AnyRecord>> pending;
};

Publisher::Publisher(PublishOptions options)
    : options_(std::move(options)), kinds_(new KindState[5]) {
  if (!options_.write) options_.write = writeRecordFiles;
  // The enum value is the index into the array, so the kinds must count from 0 to 4. A sixth would
  // need a larger array and a change to every loop over five.
  for (int i = 0; i < 5; ++i) kinds_[i].kind = static_cast<RecordKind>(i);
}

Publisher::~Publisher() {
  // Must come before the stop request: writerLoop() leaves without writing what is still pending.
  flush();
  writer_.request_stop();
  writerWake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

Publisher::KindState& Publisher::kind(RecordKind k) { return kinds_[static_cast<int>(k)]; }

// To be taken before a fetch begins and given to storeFetched() with its result; changes numbered
// above it are the ones the fetch may have missed.
uint64_t Publisher::fetchMark() {
  std::lock_guard lock(markMutex_);
  return changes_;
}

// The mutex is held during the write itself. If versions 4 and 5 arrive from two threads and 5
// gets in first, 4 is skipped.
void Publisher::writeVersion(KindState& k, uint64_t version, const AnyRecord& record) {
  std::lock_guard lock(k.writeMutex);
  if (version <= k.written) return;
  k.written = version;
  options_.write(record);
}

// Decides under writerMutex_ whether to write now or later, but writes only after releasing it, so
// a slow disk does not hold up requests for other kinds. With a period of 2 s and a write at 10.0,
// a change at 10.5 waits until 12.0, and one at 11.0 takes its place without moving that time.
void Publisher::requestWrite(KindState& k, uint64_t version, AnyRecord record, bool now) {
  bool writeHere = false;
  {
    std::lock_guard lock(writerMutex_);
    const Clock::time_point t = Clock::now();
    if (now || !coalesced(k.kind)) {
      writeHere = true;
    } else if (k.pending) {
      k.pending.emplace(version, std::move(record));  // the newer state replaces the waiting one
    } else if (!k.lastWrite || t - *k.lastWrite >= options_.coalescePeriod) {
      writeHere = true;
    } else {
      k.pending.emplace(version, std::move(record));
      if (!writer_.joinable())
        writer_ = std::jthread([this](std::stop_token stop) { writerLoop(stop); });
      writerWake_.notify_all();
    }
    if (writeHere) {
      k.lastWrite = t;
      // A waiting write of an older version would be skipped anyway.
      if (k.pending && k.pending->first < version) k.pending.reset();
    }
  }
  // `record` is still whole here: the branches that move from it leave writeHere false.
  if (writeHere) writeVersion(k, version, record);
}

// Each round picks the pending write that is due first, waits for its time and writes it. After
// any wait it starts over, because flush() or a write at once may have emptied the slot in the
// meantime.
void Publisher::writerLoop(std::stop_token stop) {
  std::unique_lock lock(writerMutex_);
  while (!stop.stop_requested()) {
    std::optional<Clock::time_point> due;
    KindState* next = nullptr;
    for (int i = 0; i < 5; ++i) {
      KindState& k = kinds_[i];
      if (!k.pending) continue;
      Clock::time_point d = k.lastWrite ? *k.lastWrite + options_.coalescePeriod : Clock::now();
      if (!due || d < *due) {
        due = d;
        next = &k;
      }
    }
    if (!next) {
      writerWake_.wait(lock, stop, [&] {
        for (int i = 0; i < 5; ++i)
          if (kinds_[i].pending) return true;
        return false;
      });
      continue;
    }
    if (Clock::now() < *due) {
      // The predicate is never true, so only the deadline or a stop request ends this wait.
      writerWake_.wait_until(lock, stop, *due, [] { return false; });
      continue;  // look again: a write at once may have taken the pending one
    }
    // Taken out, and the time noted, before the lock is released, so that no other thread can pick
    // up the same write.
    auto [version, record] = std::move(*next->pending);
    next->pending.reset();
    next->lastWrite = Clock::now();
    lock.unlock();
    writeVersion(*next, version, record);
    lock.lock();
  }
}

// Writes what is waiting on the calling thread, without regard to the period. The entries are
// collected under the lock and written after it.
void Publisher::flush() {
  std::vector<std::tuple<KindState*, uint64_t, AnyRecord>> due;
  {
    std::lock_guard lock(writerMutex_);
    for (int i = 0; i < 5; ++i) {
      KindState& k = kinds_[i];
      if (!k.pending) continue;
      due.emplace_back(&k, k.pending->first, std::move(k.pending->second));
      k.pending.reset();
      k.lastWrite = Clock::now();
    }
  }
  for (auto& [k, version, record] : due) writeVersion(*k, version, record);
}

namespace {

template <class Listener>
size_t addTo(std::mutex& m, std::map<size_t, Listener>& to, size_t& next, Listener l) {
  std::lock_guard lock(m);
  to.emplace(next, std::move(l));
  // Both listener maps draw from one counter, so an id is not used twice, not even across the two
  // maps.
  return next++;
}

// Calls every listener outside the lock, so that one may add or remove listeners.
template <class Listener, class... Args>
void callAll(std::mutex& m, const std::map<size_t, Listener>& from, const Args&... args) {
  // As the copies are called after the lock is released, a listener removed in the meantime may
  // still be called. What it captures must live that long.
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(m);
    for (const auto& [id, l] : from) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(args...);
}

}  // namespace

void Publisher::tellRecord(const User& user, RecordKind kind) {
  callAll(listenersMutex_, recordListeners_, user, kind);
}

size_t Publisher::addRecordListener(RecordListener listener) {
  return addTo(listenersMutex_, recordListeners_, nextListener_, std::move(listener));
}

size_t Publisher::addCycleListener(CycleListener listener) {
  return addTo(listenersMutex_, cycleListeners_, nextListener_, std::move(listener));
}

void Publisher::removeRecordListener(size_t id) {
  std::lock_guard lock(listenersMutex_);
  recordListeners_.erase(id);
}

void Publisher::removeCycleListener(size_t id) {
  std::lock_guard lock(listenersMutex_);
  cycleListeners_.erase(id);
}

void Publisher::reportCycle(const CycleReport& report) {
  callAll(listenersMutex_, cycleListeners_, report);
}

// Replaces the record without looking for new events. A null record empties the slot and writes no
// file, but the listeners are still told. Returns the record that was there before.
template <class T>
std::shared_ptr<const T> Publisher::store(User& user, std::shared_ptr<const T> record) {
  constexpr RecordKind K = RecordKindOf<T>::value;
  KindState& k = kind(K);
  std::shared_ptr<const T> before;
  uint64_t version;
  {
    std::lock_guard lock(k.m);
    before = slotOf<T>(user).exchange(record);
    // Counted under the same lock as the exchange, so a higher version is always the later state
    // of the slot.
    version = ++k.version;
  }
  if (record) requestWrite(k, version, record, false);
  tellRecord(user, K);
  return before;
}

// `change` gets the current record and returns its replacement, or null to leave it alone.
// `reapply`, if given, is what is kept for later fetches in place of `change`.
template <class T>
std::shared_ptr<const T> Publisher::update(User& user, RecordChange<T> change,
                                           RecordChange<T> reapply) {
  constexpr RecordKind K = RecordKindOf<T>::value;
  KindState& k = kind(K);
  std::shared_ptr<const T> held;
  uint64_t version;
  {
    std::lock_guard lock(k.m);
    bool changed = false;
    held = slotOf<T>(user).update([&](const std::shared_ptr<const T>& current) {
      std::shared_ptr<const T> next = change(current);
      changed = next != nullptr;
      return changed ? next : current;
    });
    // Without a change there is no new version, no write and no call to the listeners.
    if (!changed) return held;
    uint64_t mark;
    {
      // markMutex_ is taken inside the kind's mutex; fetchMark() takes it alone, so the two are
      // never locked in the opposite order.
      std::lock_guard markLock(markMutex_);
      mark = ++changes_;
    }
    if constexpr (K == RecordKind::Followers || K == RecordKind::Subscriptions) {
      k.kept.push_back(Kept{mark, user.ID, reapply ? std::move(reapply) : std::move(change)});
      while (k.kept.size() > options_.keptChanges) k.kept.pop_front();
    }
    version = ++k.version;
  }
  requestWrite(k, version, held, false);
  tellRecord(user, K);
  return held;
}

// Runs the kept changes that are newer than the fetch on its result, oldest first. If a fetch took
// mark 7 and a follow event then made change 8, change 8 is applied again, while change 6 is taken
// as already included. A change that returns null leaves the record as it is. The caller must hold
// the kind's mutex, which guards `kept`.
template <class T>
std::shared_ptr<const T> Publisher::reapplied(KindState& k, const User& user,
                                              std::shared_ptr<const T> record, uint64_t mark) {
  if constexpr (std::is_same_v<T, TwitchFollowers> || std::is_same_v<T, TwitchSubscriptions>) {
    for (const Kept& c : k.kept) {
      if (c.mark <= mark || c.userId != user.ID) continue;
      const auto* change = std::get_if<RecordChange<T>>(&c.change);
      if (!change) continue;
      if (std::shared_ptr<const T> next = (*change)(record)) record = std::move(next);
    }
  }
  return record;
}

// Only followers, subscriptions and streams can give drafts; for the other kinds the list stays
// empty.
template <class T>
void Publisher::publishFindings(const User& user, const T* before, const T& after) {
  if (options_.feed == nullptr) return;
  std::vector<EventDraft> drafts;
  if constexpr (std::is_same_v<T, TwitchFollowers>) {
    drafts = polledFollowEvents(user, before, after, options_.maxPolledEvents);
  } else if constexpr (std::is_same_v<T, TwitchSubscriptions>) {
    drafts = polledSubscriptionEvents(user, before, after, options_.maxPolledEvents);
  } else if constexpr (std::is_same_v<T, TwitchStream>) {
    if (auto d = polledStreamEvent(user, before, after)) drafts.push_back(std::move(*d));
  }
  for (auto& d : drafts) (void)options_.feed->publish(std::move(d));
}

template <class T>
void Publisher::storeFetched(User& user, std::shared_ptr<const T> record, uint64_t mark,
                             const std::function<void()>& released) {
  constexpr RecordKind K = RecordKindOf<T>::value;
  if (!record) return;
  KindState& k = kind(K);
  std::shared_ptr<const T> before, stored;
  uint64_t version;
  {
    std::lock_guard lock(k.m);
    // Done under the same lock as the exchange: an update() either comes before and is applied
    // again here, or comes after and works on the stored record.
    stored = reapplied(k, user, record, mark);
    before = slotOf<T>(user).exchange(stored);
    version = ++k.version;
    // After a look that found nothing, everything in the first record is new.
    if (!before && k.emptyFetchFor == user.ID) before = std::make_shared<const T>();
    // Any stored record ends the note of an empty look, whichever user it was for.
    k.emptyFetchFor.clear();
  }
  // Compares the record as fetched, not `stored`, so a change that was only reapplied does not
  // appear as a finding of the poll.
  publishFindings(user, before.get(), *record);
  // The old record, and the fetched one if a changed copy replaced it, are let go before
  // released() is called, so this function no longer keeps them alive at that point.
  before.reset();
  if (stored != record) record.reset();
  if (released) released();
  // A fetched record is written at once, and a waiting write of an older version is dropped.
  requestWrite(k, version, std::move(stored), true);
  tellRecord(user, K);
}

template <class T>
void Publisher::writeHeld(User& user) {
  KindState& k = kind(RecordKindOf<T>::value);
  std::shared_ptr<const T> held;
  uint64_t version;
  {
    std::lock_guard lock(k.m);
    held = slotOf<T>(user).load();
    if (!held) return;
    // The record is the same, but it needs a new version, since writeVersion() skips one it has
    // already written.
    version = ++k.version;
  }
  requestWrite(k, version, held, true);
}

// Notes that a look found nothing, so that storeFetched() compares the first record with an empty
// one instead of none. A first subscriber is then reported as new; for followers an empty old list
// still gives nothing.
template <class T>
void Publisher::fetchedNothing(User& user) {
  KindState& k = kind(RecordKindOf<T>::value);
  std::lock_guard lock(k.m);
  if (!slotOf<T>(user).load()) k.emptyFetchFor = user.ID;
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here. A new record type needs its own line below.
#define OF_PUBLISHER_KIND(T)                                                                \
  template std::shared_ptr<const T> Publisher::store<T>(User&, std::shared_ptr<const T>);   \
  template std::shared_ptr<const T> Publisher::update<T>(User&, RecordChange<T>,            \
                                                         RecordChange<T>);                  \
  template void Publisher::storeFetched<T>(User&, std::shared_ptr<const T>, uint64_t,          \
                                           const std::function<void()>&);                   \
  template void Publisher::writeHeld<T>(User&);                                           \
  template void Publisher::fetchedNothing<T>(User&);
OF_PUBLISHER_KIND(TwitchUser)
OF_PUBLISHER_KIND(TwitchChannel)
OF_PUBLISHER_KIND(TwitchFollowers)
OF_PUBLISHER_KIND(TwitchSubscriptions)
OF_PUBLISHER_KIND(TwitchStream)
#undef OF_PUBLISHER_KIND

Publisher& publisher() {
  // Never destroyed: its writing thread may outlive the other process-wide objects' order of
  // destruction at exit. A stop calls flush() first.
  static Publisher* p = new Publisher();
  return *p;
}

// This and the four functions after it go through store(), so they publish nothing to the event
// feed, unlike storeFetched().
void publishUser(User& u, std::shared_ptr<const TwitchUser> r) { publisher().store(u, std::move(r)); }
void publishChannel(User& u, std::shared_ptr<const TwitchChannel> r) {
  publisher().store(u, std::move(r));
}
void publishFollowers(User& u, std::shared_ptr<const TwitchFollowers> r) {
  publisher().store(u, std::move(r));
}
void publishSubscriptions(User& u, std::shared_ptr<const TwitchSubscriptions> r) {
  publisher().store(u, std::move(r));
}
void publishStream(User& u, std::shared_ptr<const TwitchStream> r) {
  publisher().store(u, std::move(r));
}

size_t addRecordListener(RecordListener listener) {
  return publisher().addRecordListener(std::move(listener));
}
size_t addCycleListener(CycleListener listener) {
  return publisher().addCycleListener(std::move(listener));
}

}  // namespace of
