// Feeds arbitrary bytes to the JSON reader for each page record and the users map; whatever
// decodes must encode, read back without complaint and encode to the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/flatten.h"
#include "model/records.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

template <class T>
void roundTrip(const T& record) {
  of::Result<std::string> first = of::encodeJson(record);
  // Every decoded point in time is written in the zone it was read with, so its year has
  // four digits: encoding a decoded record never fails.
  if (!first) fail("encode", first.error().message);
  T again;
  of::Status s = of::decodeJson(first.value(), again, of::JsonMode::WholeDocument);
  if (!s) fail("re-decode", s.error().message + " in " + first.value());
  of::Result<std::string> second = of::encodeJson(again);
  if (!second || second.value() != first.value())
    fail("round trip", first.value() + " vs " + (second ? second.value() : second.error().message));
}

template <class T>
void page(std::string_view body, of::JsonMode mode) {
  T record;
  (void)of::decodeJson(body, record, mode);  // a failed decode still leaves a valid record
  roundTrip(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (of::JsonMode mode : {of::JsonMode::FirstValue, of::JsonMode::WholeDocument}) {
    page<of::TwitchChannels>(body, mode);
    page<of::TwitchStreams>(body, mode);
    page<of::TwitchFollowers>(body, mode);
    page<of::TwitchSubscriptions>(body, mode);
  }
  of::TwitchStream stream;
  (void)of::decodeJson(body, stream, of::JsonMode::FirstValue);
  if (!of::fieldsToMap(&stream)) fail("flatten", "stream");

  of::Result<of::UsersMap> users = of::decodeUsersMap(body);
  if (users) {
    for (const auto& [key, list] : users.value()) {
      if (!list) continue;
      for (const auto& u : *list) {
        if (!u) fail("users", "null element stored");
        roundTrip(*u);
      }
    }
  }
  return 0;
}
