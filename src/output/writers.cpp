#include "output/writers.h"

#include <string>

#include "core/flatten.h"
#include "log/log.h"
#include "output/save.h"

namespace of {

namespace {

// One text file per key of the flattened record.
template <class T>
void saveFlattened(const T& record, std::string_view kind, std::string_view failure) {
  Result<FieldMap> map = fieldsToMap(&record);
  if (!map) {
    log::error(failure, {{"error", map.error().message}});
    return;
  }
  for (const auto& [key, text] : map.value()) saveContent(kind, key, text);
}

}  // namespace

void SaveFiles(const TwitchUser& u) { saveFlattened(u, "user", "Unable to convert user to map"); }

void SaveFiles(const TwitchChannel& c) {
  saveFlattened(c, "channel", "Unable to convert channel to map");
}

void SaveFiles(const TwitchStream& s) {
  saveFlattened(s, "stream", "Unable to convert stream to map");
}

void SaveFiles(const TwitchFollowers& f) {
  saveContent("followers", "total", std::to_string(f.Total));
  // The first follow is the most recent one. An empty list names nobody, so the file keeps
  // the last name it had.
  if (f.Data && !f.Data->empty() && f.Data->front() != nullptr)
    saveContent("followers", "last_follower", f.Data->front()->FromName);
  saveJSON("followers", "complete_list", f);
}

void SaveFiles(const TwitchSubscriptions& s) {
  saveContent("subscriptions", "total", std::to_string(s.Total));
  saveJSON("subscriptions", "complete_list", s);
}

}  // namespace of
