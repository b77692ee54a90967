#include "daemon/eventsub_task.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>

#include "daemon/apply_events.h"
#include "daemon/update_loop.h"
#include "log/log.h"
#include "model/globals.h"
#include "twitch/oauth.h"

namespace of {

namespace {

using Clock = std::chrono::steady_clock;
using Reports = std::deque<std::pair<uint64_t, EventSubReport>>;

// Reports of every connection on their way to the task, bounded: a connection's reading
// thread waits while the queue is full, unless the task has let go of that connection.
class Mailbox {
 public:
  explicit Mailbox(size_t limit) : limit_(std::max<size_t>(1, limit)) {}

  void open(uint64_t link) {
    std::lock_guard lock(m_);
    live_.insert(link);
  }
  // From a connection's thread.
  void push(uint64_t link, EventSubReport r) {
    std::unique_lock lock(m_);
    room_.wait(lock, [&] { return q_.size() < limit_ || !live_.count(link); });
    if (!live_.count(link)) return;
    q_.emplace_back(link, std::move(r));
    ready_.notify_all();
  }
  // Lets go of a connection: its queued reports are dropped and its thread never waits again.
  void discard(uint64_t link) {
    std::lock_guard lock(m_);
    live_.erase(link);
    std::erase_if(q_, [&](const auto& e) { return e.first == link; });
    room_.notify_all();
  }
  // The next report, or nullopt at `until` or on a stop.
  std::optional<std::pair<uint64_t, EventSubReport>> pop(Clock::time_point until,
                                                         std::stop_token stop) {
    std::unique_lock lock(m_);
    ready_.wait_until(lock, stop, until, [&] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    auto r = std::move(q_.front());
    q_.pop_front();
    room_.notify_all();
    return r;
  }

 private:
  std::mutex m_;
  std::condition_variable_any ready_;  // also woken by a stop
  std::condition_variable room_;
  Reports q_;
  std::set<uint64_t> live_;
  size_t limit_;
};

// Message ids seen lately, oldest forgotten first.
class RecentIds {
 public:
  explicit RecentIds(size_t keep) : keep_(std::max<size_t>(1, keep)) {}
  // False when `id` is among the remembered ones; else remembers it.
  bool add(const std::string& id) {
    if (!set_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > keep_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  size_t keep_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> set_;
};

// One connection and what the task knows of it.
struct Link {
  uint64_t id = 0;
  std::unique_ptr<EventSubConnection> conn;
  Clock::time_point started;
  Clock::time_point deadline;  // no message by then: dead
  bool handover = false;       // opened through a reconnect URL: its session keeps its subscriptions
  bool welcomed = false;
  int64_t keepalive = 0;
  std::string session;
};

std::string seconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
}

}  // namespace

struct EventSubTask::State {
  explicit State(EventSubTaskOptions o)
      : options(std::move(o)), mailbox(options.queueLimit), seen(options.rememberedIds),
        random(std::random_device{}()) {}

  EventSubTaskOptions options;
  Mailbox mailbox;
  RecentIds seen;
  std::mt19937_64 random;

  // The task thread's own state.
  uint64_t nextLinkId = 0;
  std::optional<Link> current, next;
  std::string userId;  // whose channel the current connection serves
  std::vector<std::string> subscribed;  // the types subscribed on the current session
  bool everConnected = false;
  int failures = 0;  // attempts since the last connection that held
  Clock::time_point nextAttempt{};
  const void* waitingFor = nullptr;  // the unusable token waited on (identity only)
  bool offNoted = false;

  // What status() reads.
  mutable std::mutex statusMutex;
  EventSubStatus shown;

  void setShown(bool connected) {
    std::lock_guard lock(statusMutex);
    if (!connected) {
      shown.connectedSince = TimePoint{};
    } else if (!shown.connected) {
      shown.connectedSince = TimePoint::now();
    }
    shown.connected = connected;
    shown.subscriptions = connected ? subscribed : std::vector<std::string>{};
  }
  void countReconnect() {
    std::lock_guard lock(statusMutex);
    ++shown.reconnects;
  }

  Link open(const std::string& url, bool handover) {
    Link l;
    l.id = ++nextLinkId;
    l.started = Clock::now();
    l.deadline = l.started + options.welcomeTimeout;
    l.handover = handover;
    mailbox.open(l.id);
    uint64_t id = l.id;
    Mailbox* box = &mailbox;
    l.conn = std::make_unique<EventSubConnection>(
        url, options.connect, [box, id](EventSubReport r) { box->push(id, std::move(r)); });
    return l;
  }
  void release(std::optional<Link>& l) {
    if (!l) return;
    mailbox.discard(l->id);
    l.reset();  // closes and waits for its thread
  }

  Duration backoff() {
    Duration d = options.backoffBase;
    for (int i = 0; i < failures && d < options.backoffCap; ++i) d *= 2;
    d = std::min(d, options.backoffCap);
    ++failures;
    std::uniform_int_distribution<int64_t> extra(0, d.count() / 4);
    return d + Duration(extra(random));
  }

  void run();
  void maybeConnect();
  void handle(uint64_t id, EventSubReport r);
  void welcome(Link& link, const EventSubMessage& m);
  void notification(const EventSubMessage& m);
  bool subscribeAll(const std::string& session);
  void dropped(const std::string& how, std::vector<log::Field> fields);
  void checkDeadlines();
};

void EventSubTask::State::run() {
  while (!options.stop.stop_requested()) {
    std::shared_ptr<User> u = user.load();
    if (current && (!u || u->ID != userId)) {
      // Another broadcaster signed in (or nobody is): this channel's connection is not theirs.
      log::info("EventSub: signed-in user changed, closing the connection");
      release(next);
      release(current);
      subscribed.clear();
      setShown(false);
      failures = 0;
      nextAttempt = {};
    }
    if (!current) maybeConnect();

    Clock::time_point until = Clock::now() + options.poll;
    if (current) until = std::min(until, current->deadline);
    if (next) until = std::min(until, next->deadline);
    if (auto r = mailbox.pop(until, options.stop)) handle(r->first, std::move(r->second));
    checkDeadlines();
  }
  release(next);
  release(current);
  setShown(false);
}

void EventSubTask::State::maybeConnect() {
  std::shared_ptr<User> u = user.load();
  if (!u) return;
  std::shared_ptr<const Settings> s = settings.load();
  if (!s) return;
  if (!s->EventSub) {
    if (!offNoted) log::info("EventSub: off in the settings");
    offNoted = true;
    return;
  }
  offNoted = false;
  std::shared_ptr<const OAuthToken> token = u->Token.load();
  bool usable = tokenUsable(token, TimePoint::now()) || (token && !token->RefreshToken.empty());
  if (!usable) {
    // Wait for the token watcher or a sign-in; look again once a minute in any case.
    if (waitingFor != token.get() || Clock::now() >= nextAttempt) {
      if (waitingFor != token.get() || nextAttempt == Clock::time_point{}) {
        log::warning("EventSub: waiting for a usable token");
      }
      waitingFor = token.get();
      nextAttempt = Clock::now() + options.tokenRetry;
    }
    return;
  }
  if (waitingFor) {
    // A new token arrived: try at once.
    waitingFor = nullptr;
    nextAttempt = {};
  }
  if (Clock::now() < nextAttempt) return;
  userId = u->ID;
  subscribed.clear();
  current = open(s->TwitchEventSubURL, false);
}

void EventSubTask::State::handle(uint64_t id, EventSubReport r) {
  Link* link = current && current->id == id ? &*current : next && next->id == id ? &*next : nullptr;
  if (!link) return;
  using What = EventSubReport::What;
  switch (r.what) {
    case What::Opened:
      return;
    case What::Invalid:
      log::warning("EventSub: skipped a message", {{"error", r.error}});
      return;
    case What::Message:
      break;
    case What::Closed: {
      std::vector<log::Field> fields;
      if (r.closeCode) {
        fields.push_back({"code", std::to_string(r.closeCode)});
        std::string_view meaning = eventSubCloseMeaning(r.closeCode);
        if (!meaning.empty()) fields.push_back({"meaning", std::string(meaning)});
      }
      fields.push_back({"error", r.error});
      if (next && link == &*next) {
        // The old connection still serves until Twitch closes it.
        log::warning("EventSub: reconnect failed", std::move(fields));
        release(next);
        return;
      }
      if (next) {
        // The old connection ended before the new one's welcome: the new one carries on.
        release(current);
        current = std::move(next);
        next.reset();
        return;
      }
      bool opened = r.opened || current->welcomed;
      return dropped(opened ? (r.closeCode ? "EventSub: connection closed" : "EventSub: connection lost")
                            : "EventSub: unable to connect",
                     std::move(fields));
    }
  }
  const EventSubMessage& m = r.message;
  if (link->keepalive > 0) {
    link->deadline = Clock::now() + std::chrono::seconds(link->keepalive) + options.keepaliveGrace;
  }
  switch (m.kind) {
    case EventSubKind::Welcome:
      return welcome(*link, m);
    case EventSubKind::Keepalive:
      return;
    case EventSubKind::Notification:
      return notification(m);
    case EventSubKind::Reconnect:
      if (!current || link != &*current) return;
      release(next);
      next = open(m.reconnectUrl, true);
      log::info("EventSub: reconnecting as asked", {{"session", current->session}});
      return;
    case EventSubKind::Revocation:
      log::warning("EventSub: subscription revoked",
                   {{"type", m.subscriptionType}, {"status", m.subscriptionStatus}});
      // Revoked types are not asked for again on this session.
      std::erase(subscribed, m.subscriptionType);
      setShown(current && current->welcomed);
      return;
  }
}

void EventSubTask::State::welcome(Link& link, const EventSubMessage& m) {
  if (link.welcomed) return;
  link.welcomed = true;
  link.session = m.sessionId;
  link.keepalive = m.keepaliveSeconds > 0 ? m.keepaliveSeconds : 10;
  link.deadline = Clock::now() + std::chrono::seconds(link.keepalive) + options.keepaliveGrace;
  if (link.handover) {
    // The session moved with its subscriptions: the old connection is done with.
    bool promoted = next && &link == &*next;
    if (promoted) {
      release(current);
      current = std::move(next);
      next.reset();
    }
    countReconnect();
    setShown(true);
    log::info("EventSub: reconnected", {{"session", m.sessionId}});
    return;
  }
  if (!subscribeAll(m.sessionId)) {
    return dropped("EventSub: connection given up", {});
  }
  current->deadline =
      Clock::now() + std::chrono::seconds(current->keepalive) + options.keepaliveGrace;
  if (everConnected) countReconnect();
  everConnected = true;
  setShown(true);
  log::info("EventSub: connected",
            {{"session", m.sessionId}, {"subscriptions", std::to_string(subscribed.size())}});
}

bool EventSubTask::State::subscribeAll(const std::string& session) {
  std::shared_ptr<User> u = user.load();
  if (!u || u->ID != userId) return false;
  HelixContext ctx = options.helix ? options.helix() : daemonHelixContext();
  ctx.pacing.pageTimeLimit = options.subscribeTimeout;
  for (const EventSubType& t : eventSubTypes()) {
    SubscribeOutcome out = createSubscription(ctx, *u, t, session);
    switch (out.result) {
      case SubscribeOutcome::Result::Subscribed:
        subscribed.emplace_back(t.type);
        break;
      case SubscribeOutcome::Result::MissingScope:
        log::warning("EventSub: missing scope, not subscribed",
                     {{"type", std::string(t.type)}, {"scope", std::string(t.scope)}});
        break;
      case SubscribeOutcome::Result::Failed:
        log::error("EventSub: unable to subscribe",
                   {{"type", std::string(t.type)}, {"error", out.error}});
        return false;
    }
  }
  return true;
}

void EventSubTask::State::notification(const EventSubMessage& m) {
  if (!m.event || !seen.add(m.messageId)) return;  // Twitch delivers at least once
  std::shared_ptr<User> u = user.load();
  if (!u || u->ID != userId) return;
  EventFeed& feed = options.feed ? *options.feed : eventFeed;
  std::shared_ptr<const Event> stored = feed.publish(*m.event);
  if (!stored) return;  // a follow the feed already holds
  bool wantCycle = options.apply ? options.apply(*u, *stored) : applyEvent(*u, *stored);
  if (wantCycle) options.requestCycle ? options.requestCycle() : (void)requestRefreshCycle();
}

void EventSubTask::State::dropped(const std::string& how, std::vector<log::Field> fields) {
  // Subscriptions held (by this session, or the one it took over in a hand-over): what came
  // while it was down is lost.
  bool hadSubscribed = !subscribed.empty();
  Duration held = current ? Clock::now() - current->started : Duration{0};
  release(next);
  release(current);
  if (held >= options.stableAfter) failures = 0;
  Duration wait = backoff();
  nextAttempt = Clock::now() + wait;
  fields.push_back({"retry_in", seconds(wait) + "s"});
  log::warning(how, std::move(fields));
  subscribed.clear();
  setShown(false);
  // Twitch replays nothing: what came while the connection was down comes from Helix.
  if (hadSubscribed) options.requestCycle ? options.requestCycle() : (void)requestRefreshCycle();
}

void EventSubTask::State::checkDeadlines() {
  Clock::time_point now = Clock::now();
  if (next && now >= next->deadline) {
    log::warning("EventSub: no welcome on the reconnect URL");
    release(next);
  }
  if (current && now >= current->deadline) {
    dropped(current->welcomed ? "EventSub: no message within the keepalive time"
                              : "EventSub: no welcome from the server",
            {});
  }
}

EventSubTask::EventSubTask(EventSubTaskOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

EventSubTask::~EventSubTask() = default;

void EventSubTask::run() { state_->run(); }

EventSubStatus EventSubTask::status() const {
  std::lock_guard lock(state_->statusMutex);
  return state_->shown;
}

}  // namespace of
