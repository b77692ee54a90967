// The labels task: keeps the label state (daemon/label_state.h) moving with the event feed and
// the refresh cycles, saves it to ".labels.json" and writes the label files below labels/,
// the built-in ones and the templates of the settings key "labels". The queue* calls are safe
// from any thread and only queue work; step() belongs to the task's own thread (or a test
// that runs no thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.h"
#include "core/template.h"
#include "daemon/label_state.h"
#include "daemon/publish.h"
#include "model/events.h"
#include "model/records.h"
#include "model/settings.h"
#include "output/label_files.h"

namespace of {

inline constexpr std::string_view kLabelStateFile = ".labels.json";

struct LabelsOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // ".labels.json" and the label files are written at most once per period.
  Duration coalesce = std::chrono::seconds(1);
  // uptime.txt moves on once per period while live.
  Duration uptimePeriod = std::chrono::minutes(1);
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Work queued and not yet done; past it, events are dropped (and counted in a warning).
  size_t maxQueued = 10000;
  // Writes one label file; by default LabelFiles' saveContent into labels/.
  LabelFiles::Save save;
};

class Labels {
 public:
  using TimePointSys = std::chrono::system_clock::time_point;

  // Reads ".labels.json" from the working directory: a missing file starts afresh, one that
  // cannot be read or decoded is logged ("Unable to read labels state") and replaced.
  explicit Labels(LabelsOptions options = {});
  ~Labels();  // stops the thread, if started
  Labels(const Labels&) = delete;
  Labels& operator=(const Labels&) = delete;

  // An event of the feed.
  void queueEvent(std::shared_ptr<const Event> event);
  // The end of a refresh cycle, with the stream it found live (null: none).
  void queueCycle(std::shared_ptr<const TwitchStream> liveStream);
  // The same from a refresh cycle's report and the stream record the user holds after it: a
  // cycle whose streams request failed (or that had no user) says nothing about the stream.
  void queueCycleReport(const CycleReport& report, std::shared_ptr<const TwitchStream> held);
  // A record of the user was stored: the templates over records are due again. (Each step
  // also notices a stored record by itself; this only makes it happen at once.)
  void queueRecords();

  // Does the queued work, follows a settings reload, moves uptime on and writes what is due
  // at `now`. Returns when something will next be due without further queued work.
  TimePointSys step(TimePointSys now);

  // Runs step() on a thread of its own until stop(), waking for queued work and at least
  // once per coalescing period (so a settings reload is followed within it).
  void start();
  void stop();

  // The state as the last step left it; for the owning thread.
  const LabelState& state() const { return state_; }

 private:
  struct Work {
    std::shared_ptr<const Event> event;
    std::shared_ptr<const TwitchStream> stream;
    enum class Kind { Event, Cycle, Records } kind = Kind::Event;
  };
  void queue(Work work);
  void apply(const Work& work, TimePointSys now);
  void followSettings();
  void followRecords();
  void moveUptime(TimePointSys now);
  void flush();
  void saveState();
  std::string renderTemplate(const Template& t, const std::map<std::string, std::string>& builtins);

  LabelsOptions options_;
  LabelFiles files_;

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<Work> queued_;
  size_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;

  // Owned by the stepping thread.
  LabelState state_;
  bool stateDirty_ = false;
  bool filesDue_ = true;
  std::optional<TimePointSys> lastFlush_;
  std::shared_ptr<const Settings> settingsSeen_;
  // The user and its record slots at the last look; weak, so that no old record is kept.
  std::vector<std::weak_ptr<const void>> recordsSeen_;
  std::map<std::string, Template> templates_;
  std::string uptime_;
  std::optional<TimePointSys> uptimeDue_;
  std::string sessionSeen_;  // stream id, start and liveness the uptime was worked out for
};

// The daemon's labels: a Labels task on its own thread, fed by the process-wide event feed and
// by the process-wide publisher's records and cycle reports. Destroying it unsubscribes, then
// stops the task.
class LabelsService {
 public:
  explicit LabelsService(LabelsOptions options = {});
  ~LabelsService();
  Labels& labels() { return *labels_; }

 private:
  std::shared_ptr<Labels> labels_;  // shared with the publisher's listeners
  std::unique_ptr<EventFeed::Subscription> events_;
  size_t recordListener_ = 0;
  size_t cycleListener_ = 0;
};

}  // namespace of
