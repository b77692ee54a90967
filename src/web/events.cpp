/*
 * Streams feed events to browsers and turns test requests into feed events. A GET on the events
 * handler installs a stream callback, which subscribes to the feed, writes the replay, then what
 * arrived meanwhile, and from then on lets the feed listener write directly. The list of clients
 * holds the lasting reference to each one, while callbacks hold weak ones, so removal from the
 * list lets a client go. One thread writes keepalives to all listed streams. The table's mutex
 * guards the list and the stop flag, and each client's own mutex guards its order of events.
 */
#include "web/events.h"

#include <arpa/inet.h>

#include <optional>
#include <vector>

#include "core/json_writer.h"
#include "model/globals.h"
#include "text/ascii.h"

namespace of::web {

namespace {

constexpr std::string_view kKeepalive = ": keepalive\n\n";

void methodNotAllowed(Response& res, std::string_view allow) {
  standardError(res, 405, "405 method not allowed");
  res.headers.set("Allow", std::string(allow));
}

// The test alert kinds, with the EventSub type each stands for.
struct TestKind {
  std::string_view kind;
  std::string_view type;
};
constexpr TestKind kTestKinds[] = {
    {"follow", "channel.follow"},
    {"sub", "channel.subscribe"},
    {"gift", "channel.subscription.gift"},
    {"resub", "channel.subscription.message"},
    {"cheer", "channel.cheer"},
    {"raid", "channel.raid"},
    {"redemption", "channel.channel_points_custom_reward_redemption.add"},
};

void member(JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}
void number(JsonWriter& w, std::string_view key, int64_t value) {
  w.key(key);
  w.integer(value);
}
void flag(JsonWriter& w, std::string_view key, bool value) {
  w.key(key);
  w.boolean(value);
}

}  // namespace

bool isLoopback(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr));
  }
  return false;
}

std::string eventFrame(const Event& event) {
  // The extra 160 bytes are room for the members around the event, to spare the buffer a regrowth.
  JsonWriter w(event.json.size() + 160);
  w.beginObject();
  member(w, "id", event.id);
  member(w, "type", event.type);
  member(w, "source", event.source);
  w.key("time");
  // A time the writer refuses becomes null, so the key still has a value and the JSON stays valid.
  if (!w.time(event.time)) w.null();
  w.key("event");
  // The event object is already compact JSON from the house writer.
  w.numberLiteral(event.json.empty() ? std::string_view("null") : std::string_view(event.json));
  w.endObject();
  // The id line carries the feed's sequence number, not event.id, because the browser sends it
  // back as Last-Event-ID and handleEvents parses it as a decimal. A line break ends a field in
  // this format, so the type and the JSON must each stay on one line.
  std::string frame = "id: " + std::to_string(event.seq) + "\nevent: " + event.type + "\ndata: ";
  frame += w.str();
  frame += "\n\n";
  return frame;
}

// Checks the kind against kTestKinds before writing anything, then writes the fields in one branch
// per kind. The signed-in user, if present, replaces the made-up broadcaster; an empty name
// becomes TestUser.
Result<EventDraft> testEventDraft(std::string_view kind, std::string_view name) {
  const TestKind* found = nullptr;
  for (const auto& k : kTestKinds) {
    if (k.kind == kind) found = &k;
  }
  if (!found) {
    return Error{"unknown test alert type; use follow, sub, gift, resub, cheer, raid or redemption"};
  }
  std::string userName = name.empty() ? std::string("TestUser") : std::string(name);
  // The login is the lowercase form of the display name: "TestUser" gives "testuser".
  std::string login = asciiLowered(userName);
  std::string broadcasterId = "12345678", broadcasterLogin = "broadcaster",
              broadcasterName = "Broadcaster";
  if (auto signedIn = user.load()) {
    broadcasterId = signedIn->ID;
    broadcasterLogin = signedIn->Name;
    broadcasterName = signedIn->DisplayName;
  }
  TimePoint now = TimePoint::now();
  JsonWriter w;
  w.beginObject();
  member(w, "type", found->type);
  auto userFields = [&] {
    member(w, "user_id", "87654321");
    member(w, "user_login", login);
    member(w, "user_name", userName);
  };
  // The prefix tells the two sides of a raid apart: "to_" gives "to_broadcaster_user_id", and the
  // other kinds pass an empty one.
  auto broadcasterFields = [&](std::string_view prefix) {
    member(w, std::string(prefix) + "broadcaster_user_id", broadcasterId);
    member(w, std::string(prefix) + "broadcaster_user_login", broadcasterLogin);
    member(w, std::string(prefix) + "broadcaster_user_name", broadcasterName);
  };
  if (kind == "follow") {
    userFields();
    broadcasterFields("");
    w.key("followed_at");
    if (!w.time(now)) w.null();
  } else if (kind == "sub") {
    userFields();
    broadcasterFields("");
    member(w, "tier", "1000");
    flag(w, "is_gift", false);
  } else if (kind == "gift") {
    userFields();
    broadcasterFields("");
    number(w, "total", 5);
    member(w, "tier", "1000");
    number(w, "cumulative_total", 12);
    flag(w, "is_anonymous", false);
  } else if (kind == "resub") {
    userFields();
    broadcasterFields("");
    member(w, "tier", "1000");
    w.key("message");
    w.beginObject();
    member(w, "text", "Still here!");
    w.key("emotes");
    w.beginArray();
    w.endArray();
    w.endObject();
    number(w, "cumulative_months", 12);
    number(w, "streak_months", 3);
    number(w, "duration_months", 1);
  } else if (kind == "cheer") {
    flag(w, "is_anonymous", false);
    userFields();
    broadcasterFields("");
    member(w, "message", "Cheer100 Test cheer!");
    number(w, "bits", 100);
  } else if (kind == "raid") {
    member(w, "from_broadcaster_user_id", "87654321");
    member(w, "from_broadcaster_user_login", login);
    member(w, "from_broadcaster_user_name", userName);
    broadcasterFields("to_");
    number(w, "viewers", 42);
  } else {
    // Only redemption gets here, as unknown kinds were turned away above. A kind added to
    // kTestKinds needs its own branch, or it would be written with these fields.
    member(w, "id", "17fa2df1-ad76-4804-bfa5-a40ef63efe63");
    broadcasterFields("");
    userFields();
    member(w, "user_input", "");
    member(w, "status", "unfulfilled");
    w.key("reward");
    w.beginObject();
    member(w, "id", "92af127c-7326-4483-a52b-b0da0be61c01");
    member(w, "title", "Hydrate");
    number(w, "cost", 100);
    member(w, "prompt", "Drink some water");
    w.endObject();
    w.key("redeemed_at");
    if (!w.time(now)) w.null();
  }
  w.endObject();
  return eventDraftFromJson("test", "", "test", w.str());
}

// One open stream and its feed subscription. Until the replay is written, events from the
// feed wait in `pending`, so that the client sees every event once and in order.
struct EventStreams::Client {
  std::shared_ptr<ReplyStream> stream;
  std::unique_ptr<EventFeed::Subscription> subscription;
  std::mutex m;
  bool replayed = false;
  std::vector<EventFeed::EventPtr> pending;
};

EventStreams::EventStreams(EventStreamOptions options) : options_(options) {
  ticker_ = std::thread([this] { tick(); });
}

// The list is emptied under the lock but the streams are ended outside it, because the end
// callback takes the same mutex. Joining the ticker first means no keepalive is being written
// while the streams end.
EventStreams::~EventStreams() {
  std::list<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    clients.swap(clients_);
  }
  cv_.notify_all();
  ticker_.join();
  for (auto& c : clients) {
    c->subscription.reset();
    c->stream->end();
  }
}

void EventStreams::tick() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    // An early wake-up only sends a keepalive sooner; stopping is decided by the flag alone.
    cv_.wait_for(lock, options_.keepalive);
    if (stopping_) break;
    // Writing from a copy keeps the mutex free for streams that open or end meanwhile, and the
    // shared pointers keep those clients alive until the round is over.
    std::vector<std::shared_ptr<Client>> clients(clients_.begin(), clients_.end());
    lock.unlock();
    for (auto& c : clients) c->stream->write(kKeepalive);
    lock.lock();
  }
}

size_t EventStreams::openStreams() const {
  std::lock_guard lock(m_);
  return clients_.size();
}

void EventStreams::handleEvents(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed(res, "GET, HEAD");
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  res.headers.set("Access-Control-Allow-Headers", "*");
  // HEAD gets the same headers as GET, but without a stream callback nothing is subscribed.
  if (req.method == "HEAD") return;

  // EventSource resends the last id it saw on its own reconnects; a page opening anew may
  // name it in the query instead. The header is the later of the two.
  std::optional<uint64_t> after = parseDecimal(req.headers.get("Last-Event-ID"));
  // A header that is missing or not a number falls back to the query; if that fails too, after
  // stays empty and nothing is replayed.
  if (!after) after = parseDecimal(req.formValue("since"));
  res.streamQueueBytes = options_.queueBytes;
  res.stream = [this, after](std::shared_ptr<ReplyStream> stream) {
    auto client = std::make_shared<Client>();
    client->stream = stream;
    // The client owns the subscription, so a strong reference in the listener could form a cycle
    // that keeps both alive.
    std::weak_ptr<Client> weak = client;
    std::vector<EventFeed::EventPtr> replay;
    auto listener = [weak](const EventFeed::EventPtr& event) {
      auto c = weak.lock();
      if (!c) return;
      std::lock_guard lock(c->m);
      // Until the replay is out, a live event is only queued; writing it now would put it ahead of
      // older ones.
      if (!c->replayed) {
        c->pending.push_back(event);
        return;
      }
      c->stream->write(eventFrame(*event));
    };
    // Without a number, only what comes from now on.
    auto subscription = options_.feed->subscribe(after.value_or(options_.feed->newest()), listener,
                                                 after ? &replay : nullptr);
    {
      // The lock is held until replayed is set, so a live event is either in pending already or
      // waits here. With 5 and 6 replayed and 7 pending, an 8 arriving now is written after 7.
      std::lock_guard lock(client->m);
      client->subscription = std::move(subscription);
      for (const auto& e : replay) stream->write(eventFrame(*e));
      for (const auto& e : client->pending) stream->write(eventFrame(*e));
      client->pending.clear();
      client->replayed = true;
    }
    {
      std::lock_guard lock(m_);
      // The destructor has already taken the list by then, so a client added now would not be
      // ended by it.
      if (stopping_) return stream->end();
      clients_.push_back(client);
    }
    stream->onEnd([this, weak] {
      std::shared_ptr<Client> gone = weak.lock();
      if (!gone) return;
      {
        std::lock_guard lock(m_);
        clients_.remove(gone);
      }
      // Reset after m_ is released, so the feed's unsubscribing does not run under the table's
      // mutex.
      gone->subscription.reset();
    });
  };
}

void EventStreams::handleTest(const Request& req, Response& res) {
  if (req.method != "POST") return methodNotAllowed(res, "POST");
  // A stranger on the same network must not put words on the stream.
  if (!isLoopback(req.remoteAddress)) return standardError(res, 403, "403 Forbidden");
  std::vector<std::string> values = req.formValues({"type", "name"});
  // Values come back in the order of the names asked for, with an empty text for a missing one; a
  // missing type therefore means follow.
  Result<EventDraft> draft = testEventDraft(values[0].empty() ? "follow" : values[0], values[1]);
  if (!draft) return standardError(res, 400, draft.error().message);
  options_.feed->publish(std::move(draft).value());
  res.status = 204;
}

Handler EventStreams::eventsHandler() {
  // The handler keeps a plain pointer to this object, so the object must outlive every copy of it.
  return [this](const Request& req, Response& res) { handleEvents(req, res); };
}

Handler EventStreams::testHandler() {
  return [this](const Request& req, Response& res) { handleTest(req, res); };
}

}  // namespace of::web
