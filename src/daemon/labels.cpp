/*
 * Turns feed events, refresh cycles and stored records into label files and a saved state. Other
 * threads only append work under the mutex; step() takes the whole queue, applies it in order,
 * then looks at the records, the settings and the uptime, and flushes at most once per coalescing
 * period. Two flags carry the outcome of these steps to flush(): one for the state file, one for
 * the label files. The state, the templates and the uptime text are used without a lock, so only
 * one thread may run step().
 */
#include "daemon/labels.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/flatten.h"
#include "fs/read_file.h"
#include "fs/sys_error.h"
#include "fs/replace_file.h"
#include "log/log.h"
#include "model/globals.h"

namespace of {
namespace {

// The state at start: ".labels.json" if there is a good one. `replace` is set when a file was
// there but could not be used, so that the first flush writes a good one over it.
LabelState loadState(bool& replace) {
  const std::string path(kLabelStateFile);
  replace = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    replace = true;
    log::error("Unable to read labels state",
               {{"path", path}, {"error", systemError("stat", path, errno)}});
    return {};
  }
  // Opening a FIFO or a device here could block the task for good.
  Result<std::string> text = S_ISREG(st.st_mode)
                                 ? readWholeFile(path, kMaxLabelStateSize + 1)
                                 : Result<std::string>(Error{"not a regular file"});
  // A failed read and a failed decode end up in the same Result, so one branch handles both.
  Result<LabelState> state = text ? decodeLabelState(*text) : Result<LabelState>(text.error());
  if (!state) {
    replace = true;
    log::error("Unable to read labels state", {{"path", path}, {"error", state.error().message}});
    return {};
  }
  return std::move(state).value();
}

int64_t epochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A text that changes when the liveness, the start or the stream id does: a live stream "42" that
// started at second 1000 gives "1:1000:42". moveUptime() compares it with the last one to notice a
// new session.
std::string sessionKey(const LabelState& s) {
  return (s.Live ? "1:" : "0:") + std::to_string(s.SessionStart.seconds) + ":" + s.StreamID;
}

// The texts that the files of a record hold, by "<kind>.<key>".
template <class T>
void addRecordFields(std::map<std::string, std::string>& out, std::string_view kind,
                     const std::shared_ptr<const T>& record) {
  // A null record, or one that cannot be flattened, adds nothing, so its names stay absent from
  // the map.
  if (!record) return;
  Result<FieldMap> fields = fieldsToMap(record.get());
  if (!fields) return;
  for (auto& [key, text] : *fields) out[std::string(kind) + "." + key] = text;
}

}  // namespace

Labels::Labels(LabelsOptions options)
    : options_(std::move(options)),
      files_(options_.save ? LabelFiles(options_.save) : LabelFiles()) {
  state_ = loadState(stateDirty_);
}

Labels::~Labels() { stop(); }

void Labels::queue(Work work) {
  {
    std::lock_guard lock(m_);
    // At the limit the new item is refused, whatever its kind, and the ones already waiting stay.
    // step() collects the count and logs it once per batch.
    if (queued_.size() >= options_.maxQueued) {
      ++dropped_;
      return;
    }
    queued_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void Labels::queueEvent(std::shared_ptr<const Event> event) {
  if (!event || event->source == "test") return;  // test alerts leave the labels alone
  queue(Work{std::move(event), nullptr, Work::Kind::Event});
}

void Labels::queueCycle(std::shared_ptr<const TwitchStream> liveStream) {
  queue(Work{nullptr, std::move(liveStream), Work::Kind::Cycle});
}

void Labels::queueCycleReport(const CycleReport& report, std::shared_ptr<const TwitchStream> held) {
  for (const auto& [request, outcome] : report.requests) {
    // Only the first "streams" entry counts, and an outcome other than the two below queues
    // nothing.
    if (request != "streams") continue;
    if (outcome == "ok") queueCycle(std::move(held));
    if (outcome == "nothing collected") queueCycle(nullptr);
    return;
  }
}

void Labels::queueRecords() { queue(Work{nullptr, nullptr, Work::Kind::Records}); }

void Labels::apply(const Work& work, TimePointSys now) {
  switch (work.kind) {
    case Work::Kind::Event:
      // The event is not null here: queueEvent() turns null away before it queues.
      if (applyLabelEvent(state_, *work.event)) stateDirty_ = filesDue_ = true;
      break;
    case Work::Kind::Cycle: {
      const TwitchStream* live = work.stream.get();
      // Declared outside the `if` because `live` may point at it until applyLabelCycle() returns.
      // The shared record is const, so the missing start is filled in on this copy.
      TwitchStream dated;
      if (live != nullptr && live->StartedAt.isZero()) {
        // A stream without its start: the session counts from when it was seen.
        dated = *live;
        dated.StartedAt.seconds = epochSeconds(now);
        live = &dated;
      }
      if (applyLabelCycle(state_, live)) stateDirty_ = filesDue_ = true;
      break;
    }
    case Work::Kind::Records:
      followRecords();
      break;
  }
}

// Notices stored records by identity, not by content: it lists the user and its five record slots
// and compares them with the list of the last look. The weak pointers keep the control blocks,
// though not the records, so a new record cannot pass for an old one that lay at the same address.
// Two empty slots count as equal.
void Labels::followRecords() {
  auto u = user.load();
  std::vector<std::weak_ptr<const void>> seen = {u};
  std::shared_ptr<const TwitchFollowers> followers;
  if (u) {
    followers = u->TwitchFollowers.load();
    seen.insert(seen.end(), {u->TwitchUser.load(), u->TwitchChannel.load(), followers,
                             u->TwitchSubscriptions.load(), u->TwitchStream.load()});
  }
  auto same = [](const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  // The list has one entry without a user and six with one. The sizes must be compared first, as
  // std::equal would otherwise read past the shorter list. recordsSeen_ starts empty, so the first
  // look never returns here.
  if (seen.size() == recordsSeen_.size() &&
      std::equal(seen.begin(), seen.end(), recordsSeen_.begin(), same))
    return;
  recordsSeen_ = std::move(seen);
  filesDue_ = true;
  if (followers && seedLabelFollowers(state_, *followers)) stateDirty_ = true;
}

// A reload is recognised by its new pointer. settingsSeen_ keeps the old settings alive, so their
// address cannot be reused and hide a change.
void Labels::followSettings() {
  auto current = settings.load();
  if (current == settingsSeen_) return;
  settingsSeen_ = current;
  templates_.clear();
  if (current) {
    for (const auto& [name, text] : current->Labels) {
      // The settings decoder has checked every template already.
      if (Result<Template> t = Template::parse(text)) templates_.emplace(name, std::move(*t));
    }
  }
  // Due even when no template is left: a built-in label whose template was removed must get its
  // own text back.
  filesDue_ = true;
}

// Works out the uptime text when its deadline has come and sets the next deadline. With a period
// of 60 s, a start at second 1000 and now at 1130, elapsed is 130 and 10 s into the period, so the
// next move comes in 50 s, at exactly 180 s of uptime.
void Labels::moveUptime(TimePointSys now) {
  const std::string key = sessionKey(state_);
  if (key != sessionSeen_) {
    sessionSeen_ = key;
    uptimeDue_.reset();  // a session started, ended or resumed: work it out at once
  }
  // Without a live session there is no deadline, so step() is not woken for the uptime.
  if (!state_.Live) {
    uptimeDue_.reset();
    return;
  }
  if (uptimeDue_ && now < *uptimeDue_) return;
  const int64_t elapsed = epochSeconds(now) - state_.SessionStart.seconds;
  std::string text = formatUptime(elapsed);
  if (text != uptime_) filesDue_ = true;
  uptime_ = std::move(text);
  // The next move falls on the session's next whole period, so every file shows a whole
  // number of periods after the first.
  const int64_t period =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options_.uptimePeriod).count());
  // A start that lies ahead of the clock gives a negative elapsed time; counting it as 0 makes the
  // wait one full period instead of a longer one.
  const int64_t intoPeriod = elapsed > 0 ? elapsed % period : 0;
  auto next = now + std::chrono::seconds(period - intoPeriod);
  // The period above is counted in whole seconds and raised to at least 1, so that the remainder
  // is defined. A shorter one, such as 200 ms, is therefore added to `now` directly.
  if (options_.uptimePeriod < std::chrono::seconds(1)) next = now + options_.uptimePeriod;
  uptimeDue_ = std::chrono::time_point_cast<TimePointSys::duration>(next);
}

// `builtins` receives the whole value map of flush(), record texts included. For a name that is
// not in it the lookup returns nullopt, and Template::render() decides what to put there.
std::string Labels::renderTemplate(const Template& t,
                                   const std::map<std::string, std::string>& builtins) {
  return t.render([&](std::string_view name) -> std::optional<std::string> {
    auto it = builtins.find(std::string(name));
    if (it != builtins.end()) return it->second;
    return std::nullopt;
  });
}

void Labels::saveState() {
  const std::string path(kLabelStateFile);
  Result<std::string> document = encodeLabelState(state_);
  ReplaceOptions options;
  options.sync = true;                 // as the stored user: whole and on disk, or the old one
  options.mayRewriteInPlace = false;
  // If encoding failed, replaceFile() is not called and the file on disk stays as it is; the
  // encoding error is logged like a write error.
  Status saved = document ? replaceFile(path, *document, options) : Status(document.error());
  if (!saved) {
    log::error("Unable to save labels state", {{"path", path}, {"error", saved.error().message}});
  }
}

void Labels::flush() {
  if (stateDirty_) {
    stateDirty_ = false;
    saveState();
  }
  if (!filesDue_) return;
  filesDue_ = false;

  // Every value a template may name: the built-in labels by name, then the records' texts.
  std::map<std::string, std::string> values;
  const std::map<std::string, std::string> builtins = builtinLabelTexts(state_, uptime_);
  for (const auto& [file, text] : builtins) {
    // Cuts the four characters of the extension, so "uptime.txt" is named "uptime" in a template.
    // Each built-in file name needs an ending of that length.
    values[file.substr(0, file.size() - 4)] = text;
    // A template of the same name takes the built-in label's place.
    if (!templates_.count(file)) files_.write(file, text);
  }
  // The records are read and flattened only when a template could use them. The follower and
  // subscription lists give just their totals.
  if (!templates_.empty()) {
    if (auto u = user.load()) {
      if (auto f = u->TwitchFollowers.load()) values["followers.total"] = std::to_string(f->Total);
      if (auto s = u->TwitchSubscriptions.load()) {
        values["subscriptions.total"] = std::to_string(s->Total);
        values["subscriptions.points"] = std::to_string(s->Points);
      }
      addRecordFields(values, "user", u->TwitchUser.load());
      addRecordFields(values, "channel", u->TwitchChannel.load());
      addRecordFields(values, "stream", u->TwitchStream.load());
    }
    for (const auto& [file, t] : templates_) files_.write(file, renderTemplate(t, values));
  }
}

Labels::TimePointSys Labels::step(TimePointSys now) {
  std::deque<Work> work;
  size_t dropped = 0;
  {
    std::lock_guard lock(m_);
    // The swap keeps the lock short: the work and the file writes below run without it, so
    // queueing threads do not wait for the disk.
    work.swap(queued_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    log::warning("Labels: events dropped, the queue was full",
                 {{"dropped", std::to_string(dropped)}});
  }
  // The queued work comes first, so that the uptime and the flush see the state it leaves.
  for (const Work& w : work) apply(w, now);
  followRecords();
  followSettings();
  moveUptime(now);

  const bool pending = stateDirty_ || filesDue_;
  // The first flush happens at once. After that changes gather in the flags: with a period of 1 s,
  // a flush at 10.0 and a change at 10.3, the next flush is at 11.0, which is also the time
  // returned below.
  if (pending && (!lastFlush_ || now >= *lastFlush_ + options_.coalesce)) {
    flush();
    lastFlush_ = now;
  }
  TimePointSys next = now + options_.coalesce;
  if ((stateDirty_ || filesDue_) && lastFlush_) {
    next = std::chrono::time_point_cast<TimePointSys::duration>(*lastFlush_ + options_.coalesce);
  }
  if (uptimeDue_ && *uptimeDue_ < next) next = *uptimeDue_;
  return next;
}

void Labels::start() {
  std::lock_guard lock(m_);
  // A second start() while the thread runs does nothing; after stop() has joined it, a new one can
  // be started.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] {
    std::unique_lock lock(m_);
    while (!stopping_) {
      lock.unlock();
      const TimePointSys now = options_.clock();
      const TimePointSys next = step(now);
      lock.lock();
      if (stopping_) break;
      // Work queued during step() notified a thread that was not waiting, so the queue is looked
      // at again before sleeping.
      if (!queued_.empty()) continue;
      // Wake for queued work, for what falls due, and once per period at the latest.
      auto wait = std::min<std::chrono::nanoseconds>(next - now, options_.coalesce);
      if (wait < std::chrono::nanoseconds(0)) wait = std::chrono::nanoseconds(0);
      wake_.wait_for(lock, wait, [this] { return stopping_ || !queued_.empty(); });
    }
  });
}

void Labels::stop() {
  {
    std::lock_guard lock(m_);
    // Set under the mutex, so the thread cannot check its wait condition, miss the flag and then
    // sleep through the notification.
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, so a call from the task's own thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

LabelsService::LabelsService(LabelsOptions options)
    : labels_(std::make_shared<Labels>(std::move(options))) {
  labels_->start();
  // Each callback holds its own reference, so a call still running on another thread keeps the
  // Labels object alive after the service is gone.
  std::shared_ptr<Labels> labels = labels_;
  events_ = eventFeed.subscribe(
      eventFeed.newest(), [labels](const EventFeed::EventPtr& e) { labels->queueEvent(e); },
      nullptr);
  recordListener_ = addRecordListener([labels](const User&, RecordKind) { labels->queueRecords(); });
  cycleListener_ = addCycleListener([labels](const CycleReport& report) {
    auto u = user.load();
    labels->queueCycleReport(report, u ? u->TwitchStream.load() : nullptr);
  });
}

LabelsService::~LabelsService() {
  events_.reset();
  publisher().removeRecordListener(recordListener_);
  publisher().removeCycleListener(cycleListener_);
  labels_->stop();
}

}  // namespace of
