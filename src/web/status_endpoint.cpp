/*
 * Builds a JSON document describing the daemon and serves it over HTTP. The handler takes a
 * snapshot of the status and loads the signed-in user, and statusDocument writes both out field by
 * field. Parts that do not apply, such as the user when nobody is signed in, are written as null,
 * so the keys at the top level are the same in every document.
 */
#include "web/status_endpoint.h"

#include "core/json_writer.h"
#include "core/version.h"
#include "log/log.h"
#include "model/globals.h"
#include "model/records.h"

namespace of::web {
namespace {

// A point in time, or null for the zero one (no expiry known, not connected).
Status timeOrNull(JsonWriter& w, const TimePoint& t) {
  if (t.isZero()) {
    w.null();
    return {};
  }
  return w.time(t);
}

}  // namespace

// A null `signedIn` means nobody is signed in. The first time that cannot be written ends the work
// with its error, and the partial document is dropped.
Result<std::string> statusDocument(const DaemonStatus::Snapshot& status, const User* signedIn) {
  JsonWriter w;
  Status st;
  w.beginObject();
  w.key("version");
  w.string(version());
  w.key("commit");
  w.string(gitCommit());
  w.key("started_at");
  if (st = timeOrNull(w, status.started); !st) return st.error();
  w.key("listening");
  w.string(status.listening);
  w.key("output_directory");
  w.string(status.outputDirectory);

  w.key("signed_in");
  w.boolean(signedIn != nullptr);
  w.key("user");
  if (!signedIn) {
    w.null();
  } else {
    w.beginObject();
    w.key("id");
    w.string(signedIn->ID);
    w.key("login");
    w.string(signedIn->Name);
    w.key("display_name");
    w.string(signedIn->DisplayName);
    w.endObject();
  }
  w.key("token");
  // Loaded once and held, so the expiry and the refresh flag below come from the same token even
  // if another thread replaces it meanwhile.
  std::shared_ptr<const OAuthToken> token = signedIn ? signedIn->Token.load() : nullptr;
  if (!token) {
    w.null();
  } else {
    // Only what the token's holder may know about it: never the token itself.
    w.beginObject();
    w.key("expires_at");
    if (st = timeOrNull(w, token->Expiry); !st) return st.error();
    w.key("refreshable");
    w.boolean(!token->RefreshToken.empty());
    w.endObject();
  }

  w.key("last_cycle");
  if (!status.lastCycle) {
    w.null();
  } else {
    const CycleStatus& c = *status.lastCycle;
    w.beginObject();
    w.key("started_at");
    if (st = timeOrNull(w, c.start); !st) return st.error();
    w.key("duration_ms");
    // The cast drops the fraction: 1234.9 ms is written as 1234.
    w.integer(std::chrono::duration_cast<std::chrono::milliseconds>(c.duration).count());
    w.key("requests");
    w.beginArray();
    for (const auto& [name, outcome] : c.requests) {
      w.beginObject();
      w.key("name");
      w.string(name);
      w.key("outcome");
      w.string(outcome);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.key("next_cycle_at");
  if (!status.nextCycle || !signedIn) {  // cycles run only while someone is signed in
    w.null();
  } else if (st = timeOrNull(w, *status.nextCycle); !st) {
    return st.error();
  }
  w.key("token_watcher_running");
  w.boolean(status.tokenWatcherRunning);

  w.key("eventsub");
  if (!status.eventsub) {
    w.null();
  } else {
    const EventSubStatus& e = *status.eventsub;
    w.beginObject();
    w.key("connected");
    w.boolean(e.connected);
    w.key("connected_since");
    if (st = timeOrNull(w, e.connectedSince); !st) return st.error();
    w.key("subscriptions");
    w.beginArray();
    for (const std::string& s : e.subscriptions) w.string(s);
    w.endArray();
    w.key("reconnects");
    w.uinteger(e.reconnects);
    w.endObject();
  }
  w.endObject();
  w.newline();
  return w.take();
}

Handler statusHandler(const DaemonStatus& status) {
  // Captures `status` by reference, so it must outlive the handler.
  return [&status](const Request&, Response& res) {
    // Holding the shared pointer for the whole call keeps the user alive while statusDocument
    // works through the raw pointer, even if a sign-in replaces `user`.
    std::shared_ptr<User> signedIn = user.load();
    Result<std::string> doc = statusDocument(status.snapshot(), signedIn.get());
    // Set before the outcome is known. The document describes one moment, so caches are told not
    // to keep it.
    res.headers.set("Cache-Control", "no-store");
    if (!doc) {
      log::error("Unable to encode status", {{"error", doc.error().message}});
      standardError(res, 500, "Unable to encode status");
      return;
    }
    res.headers.set("Content-Type", "application/json");
    res.body = std::move(doc).value();
  };
}

}  // namespace of::web
