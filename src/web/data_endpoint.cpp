/*
 * Builds the JSON document for the signed-in user and answers with it. The handler takes one
 * reference to the current user, copies its fields into a WebUser, and lets the JSON writer walk
 * the record table to produce the body. The only state kept between requests is a size hint for
 * the buffer.
 */
#include "web/data_endpoint.h"

#include <atomic>

#include "core/json_writer.h"
#include "log/log.h"
#include "model/globals.h"

namespace of {

template <>
const RecordTable& tableOf<WebUser>() {
  // The first three keys are the field names; the record slots go under shorter keys.
  static const RecordTable table = makeTable<WebUser>("WebUser", {
      field<&WebUser::ID>("ID", "ID"),
      field<&WebUser::Name>("Name", "Name"),
      field<&WebUser::DisplayName>("DisplayName", "DisplayName"),
      field<&WebUser::TwitchUser>("TwitchUser", "User"),
      field<&WebUser::TwitchChannel>("TwitchChannel", "Channel"),
      field<&WebUser::TwitchFollowers>("TwitchFollowers", "Followers"),
      field<&WebUser::TwitchSubscriptions>("TwitchSubscriptions", "Subscriptions"),
      field<&WebUser::TwitchStream>("TwitchStream", "Stream"),
  });
  return table;
}

WebUser getWebUser(const User& user) {
  WebUser w;
  w.ID = user.ID;
  w.Name = user.Name;
  w.DisplayName = user.DisplayName;
  // Each load is atomic by itself, but the five are not one snapshot: a record replaced in between
  // may appear beside an older one.
  w.TwitchUser = user.TwitchUser.load();
  w.TwitchChannel = user.TwitchChannel.load();
  w.TwitchFollowers = user.TwitchFollowers.load();
  w.TwitchSubscriptions = user.TwitchSubscriptions.load();
  w.TwitchStream = user.TwitchStream.load();
  return w;
}

namespace web {

namespace {
// The size of the last document, so that the next one is built without regrowing the buffer.
std::atomic<size_t> lastDocumentSize{4096};
}  // namespace

void handleData(const Request&, Response& res) {
  // This reference keeps the user alive until the reply is built, even if another is published
  // meanwhile.
  std::shared_ptr<User> current = user.load();
  if (!current) {
    standardError(res, 404, "404 page not found");
    return;
  }
  res.headers.set("Access-Control-Allow-Headers", "*");
  WebUser doc = getWebUser(*current);
  // A last document of 5000 bytes makes this one start at 5256. Relaxed order is enough, since a
  // stale hint costs at most a regrowth.
  JsonWriter w(lastDocumentSize.load(std::memory_order_relaxed) + 256);
  if (Status s = w.record(tableOf<WebUser>(), &doc); !s) {
    log::error("Unable to encode user data", {{"error", s.error().message}});
    // The body is taken from the writer only after success, so a half-written document is not
    // sent.
    standardError(res, 500, "Unable to encode user data");
    return;
  }
  w.newline();
  res.status = 200;
  res.body = w.take();
  lastDocumentSize.store(res.body.size(), std::memory_order_relaxed);
}

}  // namespace web
}  // namespace of
