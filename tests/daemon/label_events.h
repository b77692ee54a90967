// Events and stream records as the feed and the refresh cycle hand them to the labels.
#pragma once

#include <memory>
#include <string>

#include "model/events.h"
#include "model/records.h"

namespace of::test {

// Builds shared, constant events and stream records from a few arguments, for tests to feed to the
// label code. The event builders go through one function, which parses JSON text into a draft and
// copies its contents under a fixed time, so events differ in content but not in time. Names are
// pasted into the JSON unescaped and must hold no quotes or backslashes.
inline std::shared_ptr<const Event> labelEvent(const std::string& type, const std::string& json,
                                               const std::string& source = "eventsub") {
  Result<EventDraft> d = eventDraftFromJson(type, "", source, json);
  auto e = std::make_shared<Event>();
  e->type = type;
  e->source = source;
  if (d) {
    e->json = d->json;
    e->fields = d->fields;
  }
  e->time = *parseRfc3339("2026-01-01T20:00:00Z");
  return e;
}

inline std::shared_ptr<const Event> follow(const std::string& name) {
  return labelEvent("channel.follow", R"({"user_id":"id-)" + name + R"(","user_login":"x","user_name":")" + name + R"("})");
}
inline std::shared_ptr<const Event> cheer(const std::string& name, int bits) {
  // An empty name stands for an anonymous cheer, whose user_name is null, so the label code has to
  // supply a word of its own.
  if (name.empty())
    return labelEvent("channel.cheer", R"({"is_anonymous":true,"user_name":null,"bits":)" +
                                           std::to_string(bits) + "}");
  return labelEvent("channel.cheer", R"({"is_anonymous":false,"user_name":")" + name +
                                         R"(","bits":)" + std::to_string(bits) + "}");
}
inline std::shared_ptr<const Event> online(const std::string& id,
                                           const std::string& started = "2026-01-01T20:00:00Z") {
  return labelEvent("stream.online",
                    R"({"id":")" + id + R"(","type":"live","started_at":")" + started + R"("})");
}
inline std::shared_ptr<const Event> offline() {
  return labelEvent("stream.offline", R"({"broadcaster_user_id":"1"})");
}

inline std::shared_ptr<const TwitchStream> liveStream(const std::string& id,
                                                      const std::string& started = "2026-01-01T20:00:00Z") {
  auto s = std::make_shared<TwitchStream>();
  s->ID = id;
  s->Type = "live";
  s->Title = "Speedrun";
  // The result is dereferenced unchecked, so started must be a valid RFC 3339 time.
  s->StartedAt = *parseRfc3339(started);
  return s;
}

}  // namespace of::test
