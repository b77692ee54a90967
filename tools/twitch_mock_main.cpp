// twitch-mock: a stand-in for Twitch's identity service and Helix API that serves one made-up,
// lively channel, so that overlayfeed can be tried without a Twitch account (`make demo`) and
// tested end to end in a browser. It is the test mock (tests/support/mock_twitch.h) with a
// small world behind its routes: a few hundred followers in pages of 20, newest first, new
// followers and subscriptions now and then, a live stream with tags and a wandering viewer count.
// The same followers and subscriptions, and now and then a cheer or a raid, go out at once over
// the mock's EventSub WebSocket (tests/support/mock_eventsub.h); POST /mock/trigger?type=<type>
// sends one event of any subscribed type on demand.
//
//   twitch-mock [--port N] [--offline] [--seed N] [--quiet] [--rate-limit N]
//
// The first line on standard output is the base URL, for the settings keys twitch_api_url and
// twitch_id_url; the second the EventSub URL, for twitch_eventsub_url. Activity goes to
// standard error. SIGINT or SIGTERM stops it.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "support/mock_eventsub.h"
#include "support/mock_twitch.h"

namespace {

using of::JsonWriter;
using of::test::LoggedRequest;
using of::test::MockEventSub;
using of::test::MockReply;
using of::test::MockTwitch;
using Clock = std::chrono::system_clock;

// The broadcaster of the made-up channel.
constexpr std::string_view kUserID = "90210417";
// The same login also appears spelled out in the image URLs and the plan name below, which do not
// follow a change here.
constexpr std::string_view kLogin = "cozycodecat";
constexpr std::string_view kDisplayName = "CozyCodeCat";
constexpr std::string_view kTitle = "Building a stream overlay: <div>s & chill | !github";
constexpr std::string_view kGameID = "1469308723";
constexpr std::string_view kGameName = "Software and Game Development";
constexpr size_t kPageSize = 20;  // Helix's default page size

// One record serves both the follows list and the follow event, so the two agree on id, names and
// time.
struct Follower {
  std::string id;
  std::string login;
  std::string name;
  Clock::time_point followedAt;
};

struct Subscriber {
  std::string id;
  std::string login;
  std::string name;
  std::string tier;  // "1000", "2000" or "3000"
  bool gift = false;
};

// What the channel looks like at one moment. Replaced whole on every change, so a request
// that is being answered keeps a consistent picture.
struct World {
  std::vector<Follower> followers;  // newest first, as Helix lists them
  // New ones go in at the front, as with the followers.
  std::vector<Subscriber> subs;
  int64_t viewers = 0;
  bool live = true;
  Clock::time_point startedAt;
};

// Gives UTC in whole seconds. gmtime_r fills a local struct, where gmtime would share one between
// the mock's threads and the main loop. The text takes 20 characters and its NUL, so 32 is enough.
std::string rfc3339(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void member(JsonWriter& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.string(value);
}

// A bool would convert to this overload and come out as 0 or 1, so booleans are written through
// key() and boolean() instead.
void member(JsonWriter& w, std::string_view key, int64_t value) {
  w.key(key);
  w.integer(value);
}

MockReply json(int status, std::string body) {
  MockReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Helix refuses requests without an app's Client-ID and a user's bearer token.
std::optional<MockReply> unauthorized(const LoggedRequest& req) {
  if (req.header("Client-ID").empty()) {
    return json(401, R"({"error":"Unauthorized","status":401,"message":"Client ID is missing"})");
  }
  // Searching from position 0 matches the scheme at the very start or not at all; a missing header
  // gives an empty string and is refused as well.
  if (req.header("Authorization").rfind("Bearer ", 0) != 0) {
    return json(401, R"({"error":"Unauthorized","status":401,"message":"OAuth token is missing"})");
  }
  return std::nullopt;
}

void writeUser(JsonWriter& w) {
  w.beginObject();
  member(w, "id", kUserID);
  member(w, "login", kLogin);
  member(w, "display_name", kDisplayName);
  member(w, "type", "");
  member(w, "broadcaster_type", "affiliate");
  // Holds "&" and "<", which a client has to escape before it puts the text into a page.
  member(w, "description", "Cozy coding streams: C++, overlays & tea <3");
  member(w, "profile_image_url", "https://example.invalid/cozycodecat/profile.png");
  member(w, "offline_image_url", "https://example.invalid/cozycodecat/offline.png");
  member(w, "view_count", int64_t{48213});
  member(w, "created_at", "2019-04-02T17:21:09Z");
  w.endObject();
}

// Title and game come from the constants that writeStream and updateEvent use too, so each source
// tells a client the same.
void writeChannel(JsonWriter& w) {
  w.beginObject();
  member(w, "broadcaster_id", kUserID);
  member(w, "broadcaster_login", kLogin);
  member(w, "broadcaster_name", kDisplayName);
  member(w, "broadcaster_language", "en");
  member(w, "game_id", kGameID);
  member(w, "game_name", kGameName);
  member(w, "title", kTitle);
  member(w, "delay", int64_t{0});
  w.endObject();
}

void writeStream(JsonWriter& w, const World& world) {
  w.beginObject();
  member(w, "id", "40952121085");
  member(w, "user_id", kUserID);
  member(w, "user_login", kLogin);
  member(w, "user_name", kDisplayName);
  member(w, "game_id", kGameID);
  member(w, "game_name", kGameName);
  member(w, "type", "live");
  member(w, "title", kTitle);
  member(w, "viewer_count", world.viewers);
  member(w, "started_at", rfc3339(world.startedAt));
  member(w, "language", "en");
  // The braces are sent as they stand; the client puts in the size it wants.
  member(w, "thumbnail_url",
         "https://example.invalid/previews/live_user_cozycodecat-{width}x{height}.jpg");
  w.key("tag_ids");
  w.beginArray();
  for (auto id : {"6ea6bca4-4712-4ab9-a906-e3336a9d8039", "c8d6d6ee-3b02-4ae7-81e9-4c0f434941cc"}) {
    w.string(id);
  }
  w.endArray();
  w.key("tags");
  w.beginArray();
  for (auto tag : {"English", "Cozy", "Programming"}) w.string(tag);
  w.endArray();
  w.key("is_mature");
  w.boolean(false);
  w.endObject();
}

void writeFollower(JsonWriter& w, const Follower& f) {
  w.beginObject();
  member(w, "from_id", f.id);
  member(w, "from_login", f.login);
  member(w, "from_name", f.name);
  member(w, "to_id", kUserID);
  member(w, "to_login", kLogin);
  member(w, "to_name", kDisplayName);
  member(w, "followed_at", rfc3339(f.followedAt));
  w.endObject();
}

void writeSub(JsonWriter& w, const Subscriber& s) {
  w.beginObject();
  member(w, "broadcaster_id", kUserID);
  member(w, "broadcaster_login", kLogin);
  member(w, "broadcaster_name", kDisplayName);
  // A subscription that was not a gift has these members as empty strings; they are not left out.
  member(w, "gifter_id", s.gift ? "77001234" : "");
  member(w, "gifter_login", s.gift ? "generousgoose" : "");
  member(w, "gifter_name", s.gift ? "GenerousGoose" : "");
  w.key("is_gift");
  w.boolean(s.gift);
  member(w, "plan_name", "Channel Subscription (cozycodecat)");
  member(w, "tier", s.tier);
  member(w, "user_id", s.id);
  member(w, "user_login", s.login);
  member(w, "user_name", s.name);
  w.endObject();
}

// The page of `items` that the request's "after" cursor asks for, as Helix pages them: the
// cursor is opaque to clients; here it is "p" and the offset of the next record.
template <class T>
std::optional<std::pair<size_t, size_t>> pageRange(const LoggedRequest& req, const std::vector<T>& items) {
  size_t offset = 0;
  std::string after = req.query("after");
  if (!after.empty()) {
    // Parsing starts behind the "p". A bare "p", a number too large for size_t and trailing
    // characters as in "p20x" all fail the check that follows.
    auto [end, ec] = std::from_chars(after.data() + 1, after.data() + after.size(), offset);
    if (after[0] != 'p' || ec != std::errc{} || end != after.data() + after.size() ||
        offset > items.size()) {
      return std::nullopt;
    }
  }
  // An offset equal to the size is accepted and gives an empty page. With 45 records "p40" gives
  // 40 to 45.
  return std::pair{offset, std::min(items.size(), offset + kPageSize)};
}

// Adds the "data" and "pagination" members to an object the caller has opened. With 45 records the
// pages carry the cursors "p20" and "p40", and the third has none, which ends the client's loop.
// Offsets count from the newest record, so an arrival between two requests moves the last record
// of one page to the top of the next.
template <class T, class Write>
void writePage(JsonWriter& w, const std::vector<T>& items, size_t from, size_t to, Write write) {
  w.key("data");
  w.beginArray();
  for (size_t i = from; i < to; ++i) write(w, items[i]);
  w.endArray();
  w.key("pagination");
  w.beginObject();
  if (to < items.size()) {
    std::string cursor(1, 'p');  // appended, not "p" + ...: g++ 12 warns falsely on that
    cursor += std::to_string(to);
    member(w, "cursor", cursor);
  }
  w.endObject();
}

const char* const kBadCursor = R"({"error":"Bad Request","status":400,"message":"Invalid cursor"})";

// Holds the made-up channel and is used by several threads: the main loop calls tick(), the mock's
// threads run the routes and trigger(). A published World is not modified; a change copies it,
// edits the copy and swaps the pointer. changeMutex_ covers that whole sequence along with the
// random generator, names, ids and countdowns, and m_ the pointer alone. Where both are needed,
// changeMutex_ is taken first.
class Channel {
 public:
  // The same seed repeats the channel because the draws happen in a fixed order. A draw added in
  // between changes the names and counts that an existing seed gives.
  Channel(MockTwitch& mock, MockEventSub& eventsub, uint32_t seed, bool live)
      : mock_(mock), eventsub_(eventsub), rng_(seed) {
    auto world = std::make_shared<World>();
    Clock::time_point now = Clock::now();
    world->live = live;
    // The first count is also kept as the level that tick() pulls the viewers back to.
    world->viewers = audience_ = std::uniform_int_distribution<int64_t>(40, 120)(rng_);
    world->startedAt = now - std::chrono::minutes(83);
    // A few hundred followers over the past year, newest first.
    size_t count = std::uniform_int_distribution<size_t>(280, 420)(rng_);
    // The newest follow is seven minutes old and each further one 60 to 150000 seconds older,
    // about 21 hours on average, so 350 followers reach back some 300 days. Walking backwards
    // while appending keeps the list newest first.
    Clock::time_point t = now - std::chrono::minutes(7);
    for (size_t i = 0; i < count; ++i) {
      world->followers.push_back(newFollower(t));
      t -= std::chrono::seconds(std::uniform_int_distribution<int>(60, 150000)(rng_));
    }
    // More than one page of 20, so a client has to follow a cursor to see the last three.
    for (int i = 0; i < 23; ++i) world->subs.push_back(newSub());
    // No lock is needed here, as no route knows this object before installRoutes().
    world_ = world;
  }

  // The handlers keep a pointer to this object, so it must outlive the mock's threads. Those that
  // show changing data take one snapshot after the authorization check and answer from it alone,
  // so that totals, pages and cursors fit together.
  void installRoutes() {
    mock_.setHandler("/helix/users", [this](const LoggedRequest& req) {
      if (auto refused = unauthorized(req)) return *refused;
      JsonWriter w;
      w.beginObject();
      w.key("data");
      w.beginArray();
      writeUser(w);
      w.endArray();
      w.endObject();
      return json(200, w.take());
    });
    mock_.setHandler("/helix/channels", [](const LoggedRequest& req) {
      if (auto refused = unauthorized(req)) return *refused;
      JsonWriter w;
      w.beginObject();
      w.key("data");
      w.beginArray();
      // Another channel's id gives an empty list with status 200, not an error.
      if (req.query("broadcaster_id") == kUserID) writeChannel(w);
      w.endArray();
      w.endObject();
      return json(200, w.take());
    });
    mock_.setHandler("/helix/streams", [this](const LoggedRequest& req) {
      if (auto refused = unauthorized(req)) return *refused;
      auto world = snapshot();
      JsonWriter w;
      w.beginObject();
      w.key("data");
      w.beginArray();
      // An offline channel shows as an empty list too.
      if (world->live && req.query("user_id") == kUserID) writeStream(w, *world);
      w.endArray();
      w.key("pagination");
      w.beginObject();
      w.endObject();
      w.endObject();
      return json(200, w.take());
    });
    mock_.setHandler("/helix/users/follows", [this](const LoggedRequest& req) {
      if (auto refused = unauthorized(req)) return *refused;
      auto world = snapshot();
      static const std::vector<Follower> none;
      // Both choices are const vectors that outlive the expression, so this binds to the list
      // itself without a copy. The list belongs to the snapshot, which has to stay in scope as
      // long as items is used.
      const auto& items = req.query("to_id") == kUserID ? world->followers : none;
      auto range = pageRange(req, items);
      if (!range) return json(400, kBadCursor);
      JsonWriter w;
      w.beginObject();
      // Counts the whole list, not the page.
      member(w, "total", static_cast<int64_t>(items.size()));
      writePage(w, items, range->first, range->second, writeFollower);
      w.endObject();
      return json(200, w.take());
    });
    mock_.setHandler("/helix/subscriptions", [this](const LoggedRequest& req) {
      if (auto refused = unauthorized(req)) return *refused;
      auto world = snapshot();
      static const std::vector<Subscriber> none;
      const auto& items = req.query("broadcaster_id") == kUserID ? world->subs : none;
      auto range = pageRange(req, items);
      if (!range) return json(400, kBadCursor);
      int64_t points = 0;
      // The sum also runs over the whole list. One subscriber of tier 3000, two of 2000 and twenty
      // of 1000 give 6 + 4 + 20 = 30 points.
      for (const auto& s : items) points += s.tier == "3000" ? 6 : s.tier == "2000" ? 2 : 1;
      JsonWriter w;
      w.beginObject();
      writePage(w, items, range->first, range->second, writeSub);
      member(w, "total", static_cast<int64_t>(items.size()));
      member(w, "points", points);
      w.endObject();
      return json(200, w.take());
    });
  }

  // Moves the world on by one second: now and then a new follower or subscriber (also sent
  // over EventSub), a cheer or a raid, and a viewer count that wanders every few seconds.
  void tick(bool quiet) {
    // Held from the copy to the swap. Otherwise a trigger that published in between would be
    // overwritten by this older copy.
    std::lock_guard change(changeMutex_);
    // A full copy, so requests in progress go on reading the old world undisturbed.
    auto next = std::make_shared<World>(*snapshot());
    bool changed = false;
    // The countdowns are in ticks, which the main loop makes about one second long.
    if (--untilViewers_ <= 0) {
      untilViewers_ = 5;
      // A random walk drawn back toward the usual audience, so it neither dies out nor explodes.
      int64_t pull = (audience_ - next->viewers) / 8;
      next->viewers = std::max<int64_t>(
          3, next->viewers + pull + std::uniform_int_distribution<int>(-6, 6)(rng_));
      changed = true;
    }
    if (--untilFollower_ <= 0) {
      untilFollower_ = std::uniform_int_distribution<int>(10, 40)(rng_);
      // Inserted at the front to keep the list newest first; the event is then built from that
      // same entry.
      next->followers.insert(next->followers.begin(), newFollower(Clock::now()));
      // Sent while changeMutex_ is held but not m_, so the list routes can go on answering
      // meanwhile.
      eventsub_.notify("channel.follow", followEvent(next->followers.front()));
      if (!quiet) {
        std::fprintf(stderr, "twitch-mock: new follower %s (total %zu)\n",
                     next->followers.front().name.c_str(), next->followers.size());
      }
      changed = true;
    }
    if (--untilSub_ <= 0) {
      untilSub_ = std::uniform_int_distribution<int>(60, 180)(rng_);
      next->subs.insert(next->subs.begin(), newSub());
      eventsub_.notify("channel.subscribe", subEvent(next->subs.front()));
      if (!quiet) {
        std::fprintf(stderr, "twitch-mock: new subscriber %s (total %zu)\n",
                     next->subs.front().name.c_str(), next->subs.size());
      }
      changed = true;
    }
    if (--untilCheer_ <= 0) {
      untilCheer_ = std::uniform_int_distribution<int>(45, 120)(rng_);
      // A cheer leaves no trace in the Helix data, so it does not mark the world as changed.
      eventsub_.notify("channel.cheer", cheerEvent());
    }
    if (--untilRaid_ <= 0) {
      untilRaid_ = std::uniform_int_distribution<int>(240, 600)(rng_);
      // Drawn once, so that the event and the viewer count use the same number. When the channel
      // is offline the event still goes out but the count stays.
      int64_t raiders = std::uniform_int_distribution<int64_t>(5, 60)(rng_);
      if (next->live) next->viewers += raiders;  // the raiders show in the viewer count too
      eventsub_.notify("channel.raid", raidEvent(raiders));
      if (!quiet) std::fprintf(stderr, "twitch-mock: raid with %lld viewers\n", (long long)raiders);
      changed = true;
    }
    if (changed) {
      // Held just for the swap of the pointer, which keeps requests from waiting for the work
      // above.
      std::lock_guard lock(m_);
      world_ = std::move(next);
    }
  }

  // POST /mock/trigger?type=<type>: one event of that type at once, over EventSub; a follow
  // or a subscription also joins the Helix lists.
  MockReply trigger(const LoggedRequest& req) {
    if (req.method != "POST") return json(405, R"({"error":"use POST"})");
    std::string type = req.query("type");
    // Keeps a tick from drawing random numbers or publishing a world at the same time.
    std::lock_guard change(changeMutex_);
    std::string event;
    // The branches edit this copy. It is dropped on the error returns below, so an unknown type or
    // a missing subscription leaves the published lists as they were.
    auto next = std::make_shared<World>(*snapshot());
    if (type == "channel.follow") {
      next->followers.insert(next->followers.begin(), newFollower(Clock::now()));
      event = followEvent(next->followers.front());
    } else if (type == "channel.subscribe") {
      next->subs.insert(next->subs.begin(), newSub());
      event = subEvent(next->subs.front());
    } else if (type == "channel.subscription.gift") {
      event = giftEvent();
    } else if (type == "channel.subscription.message") {
      event = resubEvent();
    } else if (type == "channel.cheer") {
      event = cheerEvent();
    } else if (type == "channel.raid") {
      int64_t raiders = std::uniform_int_distribution<int64_t>(5, 60)(rng_);
      if (next->live) next->viewers += raiders;
      event = raidEvent(raiders);
    } else if (type == "stream.online") {
      next->live = true;
      // Going online starts a new stream, so the uptime counts from now on. Going offline just
      // clears the flag.
      next->startedAt = Clock::now();
      event = streamEvent(true);
    } else if (type == "stream.offline") {
      next->live = false;
      event = streamEvent(false);
    } else if (type == "channel.update") {
      event = updateEvent();
    } else {
      return json(400, R"({"error":"unknown type; use one of channel.follow, channel.subscribe, )"
                       R"(channel.subscription.gift, channel.subscription.message, channel.cheer, )"
                       R"(channel.raid, stream.online, stream.offline, channel.update"})");
    }
    std::string id = eventsub_.notify(type, event);
    // An empty id means that no connection took the event, and the copy is then not published.
    if (id.empty()) {
      return json(409, R"({"error":"no EventSub connection holds a subscription of that type"})");
    }
    {
      // The inner block releases the lock before the reply is built.
      std::lock_guard lock(m_);
      world_ = std::move(next);
    }
    JsonWriter w;
    w.beginObject();
    member(w, "message_id", id);
    member(w, "type", type);
    w.endObject();
    return json(200, w.take());
  }

 private:
  // Copies the shared pointer under the lock and lets go at once. The caller's copy keeps that
  // world alive after a newer one replaces it, and reading it needs no lock.
  std::shared_ptr<const World> snapshot() const {
    std::lock_guard lock(m_);
    return world_;
  }

  // A made-up viewer whose name no one else in the channel has.
  std::pair<std::string, std::string> newName() {
    static constexpr const char* first[] = {
        "Mossy", "Pixel", "Sleepy", "Turbo", "Velvet", "Quiet", "Rusty", "Lunar", "Fuzzy", "Brave",
        "Salty", "Cosmic", "Mellow", "Nimble", "Frosty", "Jolly", "Misty", "Dapper", "Lucky", "Witty"};
    static constexpr const char* second[] = {
        "Otter", "Byte", "Panda", "Falcon", "Noodle", "Badger", "Comet", "Pickle", "Walrus", "Fox",
        "Kernel", "Gecko", "Muffin", "Lynx", "Pretzel", "Heron", "Quokka", "Mango", "Yak", "Wombat"};
    // Tries again until the name is unused. Twenty by twenty words, each pair bare or with a
    // number from 1 to 999, allow 400000 names.
    for (;;) {
      // The upper bound of 19 must follow the length of the word lists.
      std::string name = std::string(first[std::uniform_int_distribution<size_t>(0, 19)(rng_)]) +
                         second[std::uniform_int_distribution<size_t>(0, 19)(rng_)];
      // Two names in three get a number.
      if (std::uniform_int_distribution<int>(0, 2)(rng_) > 0) {
        name += std::to_string(std::uniform_int_distribution<int>(1, 999)(rng_));
      }
      if (!names_.insert(name).second) continue;
      std::string login = name;
      // The parameter is unsigned char because tolower is undefined for negative values.
      // "MossyOtter42" gets the login "mossyotter42".
      std::transform(login.begin(), login.end(), login.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
      return {login, name};
    }
  }

  Follower newFollower(Clock::time_point at) {
    auto [login, name] = newName();
    // The counter is shared by followers, subscribers and the viewers in events, so no id is given
    // out twice.
    return Follower{std::to_string(nextID_++), login, name, at};
  }

  Subscriber newSub() {
    auto [login, name] = newName();
    // Of the 20 outcomes 0 gives tier 3000, 1 and 2 give 2000 and the other 17 give 1000. The
    // remainder picks 3, 7, 11, 15 and 19 as gifts: one in four, each of tier 1000.
    int roll = std::uniform_int_distribution<int>(0, 19)(rng_);
    return Subscriber{std::to_string(nextID_++), login, name,
                      roll == 0 ? "3000" : roll < 3 ? "2000" : "1000", roll % 4 == 3};
  }

  // The broadcaster's members of every EventSub event.
  static void broadcaster(JsonWriter& w, std::string_view prefix = "broadcaster_user") {
    // The raid event passes "to_broadcaster_user" and so gets to_broadcaster_user_id; the other
    // events use the default prefix.
    member(w, std::string(prefix) + "_id", kUserID);
    member(w, std::string(prefix) + "_login", kLogin);
    member(w, std::string(prefix) + "_name", kDisplayName);
  }
  static void viewer(JsonWriter& w, const std::string& id, const std::string& login,
                     const std::string& name) {
    member(w, "user_id", id);
    member(w, "user_login", login);
    member(w, "user_name", name);
  }

  static std::string followEvent(const Follower& f) {
    JsonWriter w;
    w.beginObject();
    viewer(w, f.id, f.login, f.name);
    broadcaster(w);
    member(w, "followed_at", rfc3339(f.followedAt));
    w.endObject();
    return w.take();
  }
  static std::string subEvent(const Subscriber& s) {
    JsonWriter w;
    w.beginObject();
    viewer(w, s.id, s.login, s.name);
    broadcaster(w);
    member(w, "tier", s.tier);
    w.key("is_gift");
    w.boolean(s.gift);
    w.endObject();
    return w.take();
  }
  // Unlike the events built from a list entry, this one invents its viewer, which uses up a name,
  // an id and random draws. The caller must therefore hold changeMutex_; the same goes for
  // resubEvent, cheerEvent and raidEvent.
  std::string giftEvent() {
    auto [login, name] = newName();
    JsonWriter w;
    w.beginObject();
    viewer(w, std::to_string(nextID_++), login, name);
    broadcaster(w);
    // The number of subscriptions in this one gift; they are not added to the list of subscribers.
    member(w, "total", std::uniform_int_distribution<int64_t>(1, 10)(rng_));
    member(w, "tier", "1000");
    w.key("cumulative_total");
    // Written as null and not left out, so a client has to cope with a member that has no value.
    w.null();
    w.key("is_anonymous");
    w.boolean(false);
    w.endObject();
    return w.take();
  }
  std::string resubEvent() {
    auto [login, name] = newName();
    JsonWriter w;
    w.beginObject();
    viewer(w, std::to_string(nextID_++), login, name);
    broadcaster(w);
    member(w, "tier", "1000");
    w.key("message");
    w.beginObject();
    member(w, "text", "Still here, still cozy <3");
    w.key("emotes");
    w.beginArray();
    w.endArray();
    w.endObject();
    member(w, "cumulative_months", std::uniform_int_distribution<int64_t>(2, 40)(rng_));
    w.key("streak_months");
    w.null();
    member(w, "duration_months", int64_t{1});
    w.endObject();
    return w.take();
  }
  std::string cheerEvent() {
    auto [login, name] = newName();
    JsonWriter w;
    w.beginObject();
    w.key("is_anonymous");
    w.boolean(false);
    viewer(w, std::to_string(nextID_++), login, name);
    broadcaster(w);
    member(w, "message", "Cheer100 keep going!");
    // Gives 100 to 1000 bits in steps of 100.
    member(w, "bits", std::uniform_int_distribution<int64_t>(1, 10)(rng_) * 100);
    w.endObject();
    return w.take();
  }
  // The number is passed in because the caller adds the same one to the viewer count.
  std::string raidEvent(int64_t raiders) {
    auto [login, name] = newName();
    JsonWriter w;
    w.beginObject();
    member(w, "from_broadcaster_user_id", std::to_string(nextID_++));
    member(w, "from_broadcaster_user_login", login);
    member(w, "from_broadcaster_user_name", name);
    broadcaster(w, "to_broadcaster_user");
    member(w, "viewers", raiders);
    w.endObject();
    return w.take();
  }
  static std::string streamEvent(bool online) {
    JsonWriter w;
    w.beginObject();
    // The id is the one writeStream reports, so a client can match the event with the stream. The
    // offline event names the broadcaster and nothing else.
    if (online) member(w, "id", "40952121085");
    broadcaster(w);
    if (online) {
      member(w, "type", "live");
      member(w, "started_at", rfc3339(Clock::now()));
    }
    w.endObject();
    return w.take();
  }
  // Repeats the fixed title and category, so the Helix data still agrees with it and the world
  // needs no change.
  static std::string updateEvent() {
    JsonWriter w;
    w.beginObject();
    broadcaster(w);
    member(w, "title", kTitle);
    member(w, "language", "en");
    member(w, "category_id", kGameID);
    member(w, "category_name", kGameName);
    w.key("content_classification_labels");
    w.beginArray();
    w.endArray();
    w.endObject();
    return w.take();
  }

  // Neither object is owned here; main() keeps both.
  MockTwitch& mock_;
  MockEventSub& eventsub_;
  std::mt19937 rng_;
  // Every name given out so far, including those used in a single event.
  std::set<std::string> names_;
  uint64_t nextID_ = 500000001;
  int64_t audience_ = 0;  // the viewer count the stream hovers around
  // Ticks left until each kind of change. These starting values are fixed, so the first follower
  // comes after 15 ticks and the first raid after 300; the later gaps, except for the viewers, are
  // drawn at random.
  int untilViewers_ = 5;
  int untilFollower_ = 15;
  int untilSub_ = 90;
  int untilCheer_ = 60;
  int untilRaid_ = 300;
  std::mutex changeMutex_;  // one change of the world at a time (the ticks and the triggers)
  // Guards world_ alone; mutable so that the const snapshot() can lock it.
  mutable std::mutex m_;
  std::shared_ptr<const World> world_;
};

const char kUsage[] =
    "Usage: twitch-mock [--port N] [--offline] [--seed N] [--quiet] [--rate-limit N]\n"
    "Serves a made-up Twitch channel on 127.0.0.1 and prints its base URL.\n"
    "  --port N    listen on port N (default 0: a free port)\n"
    "  --offline   the channel is not live\n"
    "  --seed N    the same N gives the same followers and names\n"
    "  --quiet     do not report new followers and subscribers\n"
    "  --rate-limit N  Helix answers 429 past N requests a minute, as Twitch does (default 0: off)\n";

// The whole text must be one decimal number that fits 32 bits. Empty text, a sign, "80x" and
// 4294967296 are all refused.
bool parseNumber(std::string_view text, uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t port = 0;
  // Differs from run to run unless --seed replaces it.
  uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  bool live = true;
  bool quiet = false;
  uint32_t ratePerMinute = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Accepts "--port 80" and "--port=80"; the first form also steps i past the value. It returns
    // false when the argument is another option or when the value is missing at the end, and the
    // latter then ends up as an unknown argument. A value that is not a number ends the program
    // with status 2.
    auto value = [&](std::string_view name, uint32_t& out) {
      std::string_view text;
      if (arg == name && i + 1 < argc) {
        text = argv[++i];
      } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                 arg[name.size()] == '=') {
        text = arg.substr(name.size() + 1);
      } else {
        return false;
      }
      if (!parseNumber(text, out)) {
        std::fprintf(stderr, "twitch-mock: %.*s needs a number, not \"%.*s\"\n",
                     static_cast<int>(name.size()), name.data(), static_cast<int>(text.size()),
                     text.data());
        std::exit(2);
      }
      return true;
    };
    // The chain stops at the first match, so one argument is taken by one option.
    if (value("--port", port) || value("--seed", seed) || value("--rate-limit", ratePerMinute))
      continue;
    if (arg == "--offline") {
      live = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "twitch-mock: unknown argument \"%s\"\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // Checked before the narrowing to 16 bits further down, which would quietly turn 70000 into
  // 4464.
  if (port > 65535) {
    std::fprintf(stderr, "twitch-mock: port %u out of range\n", port);
    return 2;
  }

  // The mock's threads inherit this mask, so the signals reach only sigtimedwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection that the client has closed would otherwise end the process; now the
  // write just fails with an error.
  signal(SIGPIPE, SIG_IGN);

  // Held by pointer so that it can be created inside the try block and destroyed by hand before
  // the channel.
  std::unique_ptr<MockTwitch> mock;
  try {
    MockTwitch::Options options;
    options.port = static_cast<uint16_t>(port);
    mock = std::make_unique<MockTwitch>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "twitch-mock: cannot listen on 127.0.0.1:%u: %s\n", port, e.what());
    return 1;
  }
  // EventSub on a port of its own, as Twitch serves it from a host of its own.
  MockEventSub eventsub(*mock);
  Channel channel(*mock, eventsub, seed, live);
  // The channel's routes are in place before the URL is printed, so a script that waits for the
  // first line can send requests at once.
  channel.installRoutes();
  mock->setHandler("/mock/trigger",
                   [&channel](const LoggedRequest& req) { return channel.trigger(req); });
  // The built-in identity service: "/oauth2/authorize" sends the browser straight back to
  // redirect_uri with this code, and "/oauth2/token" hands out tokens to any client that
  // presents a client id.
  mock->setAuthorizeCode("demo-code");
  if (ratePerMinute > 0) {
    of::test::RateLimitPolicy bucket;
    bucket.size = ratePerMinute;
    mock->setRateLimit(bucket);
  }

  std::printf("%s\n%s\n", mock->baseUrl().c_str(), eventsub.url().c_str());
  // Output to a pipe is buffered in full, so without the flush a script reading the URLs would
  // wait for them.
  std::fflush(stdout);
  if (!quiet) {
    // A string_view is not promised to end in NUL, so %s gets a temporary string, which lives
    // until the call is done.
    std::fprintf(stderr, "twitch-mock: serving %s (%s) on %s\n", std::string(kDisplayName).c_str(),
                 live ? "live" : "offline", mock->baseUrl().c_str());
  }

  const timespec second{1, 0};
  for (;;) {
    // Serves as both the wait for a stop signal and the clock of the demo: after a second without
    // a signal it returns -1, and the loop goes on to the next tick.
    int sig = sigtimedwait(&stop, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) break;
    channel.tick(quiet);
    // Nothing reads the request log here; keep it from growing for the life of the demo.
    mock->clearLog();
  }
  mock.reset();  // its threads call into `channel`: stop them first
  return 0;
}
