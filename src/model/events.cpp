/*
 * Turns the text of a JSON object into an event draft, and runs the feed that numbers, keeps and
 * hands out events. Parsing is a single pass in which the handler writes compact JSON and collects
 * the flattened fields side by side. A draft then goes through publish, which drops repeated
 * follows, assigns the seq, stores the event and calls the listeners, all under one mutex.
 * Subscribing and replaying take the same mutex, which keeps numbering, replay and delivery in one
 * order.
 */
#include "model/events.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <atomic>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "text/utf8.h"

namespace of {

namespace json = boost::json;

std::string_view Event::field(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

// Re-encodes one JSON value with the house writer while flattening its members to
// "a.b.0.c" keys. Boost's serializer escapes neither < > & nor writes numbers as they came,
// hence this walk.
class Reencoder {
 public:
  // basic_parser asks its handler for these four limits; the largest size_t leaves sizes
  // unbounded, so the parse options limit only the nesting depth.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  JsonWriter writer;
  FieldMap fields;
  bool rootIsObject = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (frames_.empty()) rootIsObject = true;
    // Must run before the push: the index belongs to the enclosing array, and the new frame's
    // pathSize has to include it.
    beforeValue();
    writer.beginObject();
    frames_.push_back({false, 0, path_.size()});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    writer.endObject();
    endContainer();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    beforeValue();
    writer.beginArray();
    frames_.push_back({true, 0, path_.size()});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    writer.endArray();
    endContainer();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    buf_.append(s.data(), s.size());
    // Sanitized only once the key is whole, since a multi-byte character may be split between two
    // parts.
    std::string key = utf8::sanitize(buf_);
    buf_.clear();
    writer.key(key);
    Frame& f = frames_.back();
    // Cutting back to the container's path drops the previous sibling. The root's own members get
    // no dot: "reward" first, then "reward.title" one level down.
    path_.resize(f.pathSize);
    if (frames_.size() > 1) path_ += '.';
    path_ += key;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    buf_.append(s.data(), s.size());
    std::string text = utf8::sanitize(buf_);
    buf_.clear();
    beforeValue();
    writer.string(text);
    leaf(std::move(text));
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) { return number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return number(s); }
  bool on_bool(bool b, json::error_code&) {
    beforeValue();
    writer.boolean(b);
    leaf(b ? "true" : "false");
    return true;
  }
  bool on_null(json::error_code&) {
    beforeValue();
    writer.null();
    return true;  // a null member gets no key
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    bool array;
    size_t next;      // the index of an array's next element
    size_t pathSize;  // the length of the container's own path
  };

  // An array element's path is its index.
  void beforeValue() {
    // Object members get their path from on_key and the root has none, so only array elements are
    // handled. In an array at "message.emotes" the first element becomes "message.emotes.0" and
    // next moves on to 1; a null element uses up an index too.
    if (frames_.empty() || !frames_.back().array) return;
    Frame& f = frames_.back();
    path_.resize(f.pathSize);
    if (frames_.size() > 1) path_ += '.';
    path_ += std::to_string(f.next++);
  }
  void endContainer() {
    path_.resize(frames_.back().pathSize);
    frames_.pop_back();
  }
  void leaf(std::string text) {
    // A bare value at the root has no path and is not recorded; of two texts with the same path
    // the later one stays.
    if (!frames_.empty()) fields.insert_or_assign(path_, std::move(text));
  }
  bool number(json::string_view s) {
    buf_.append(s.data(), s.size());
    beforeValue();
    writer.numberLiteral(buf_);
    leaf(buf_);
    buf_.clear();
    return true;
  }

  std::vector<Frame> frames_;
  std::string path_;
  std::string buf_;
};

// Whether the publishing thread is inside a listener call of some feed (a Subscription
// destroyed there must not take the feed's lock again).
thread_local const EventFeed* publishingFeed = nullptr;

}  // namespace

Result<EventDraft> eventDraftFromJson(std::string type, std::string id, std::string source,
                                      std::string_view objectJson) {
  json::parse_options opt;
  opt.max_depth = kJsonMaxDepth;
  opt.allow_invalid_utf8 = true;  // such bytes become U+FFFD
  json::basic_parser<Reencoder> parser(opt);
  json::error_code ec;
  // The false says that no more input follows, so text cut short is an error. The parser stops
  // after the first complete value, which is why the count used is compared with the size below.
  const size_t used = parser.write_some(false, objectJson.data(), objectJson.size(), ec);
  if (ec) return Error{"event is not valid JSON: " + ec.message()};
  if (used != objectJson.size()) return Error{"event has text after its JSON object"};
  Reencoder& r = parser.handler();
  if (!r.rootIsObject) return Error{"event is not a JSON object"};
  return EventDraft{std::move(type), std::move(id), std::move(source), r.writer.take(),
                    std::move(r.fields)};
}

// Shared by the Subscription and the feed's list, so a listener that destroys its own Subscription
// does not destroy the function it is running in. The flag is atomic because it is cleared before
// the lock is taken, possibly while another thread publishes.
struct EventFeed::Subscription::Entry {
  Listener listener;
  std::atomic<bool> active{true};
};

EventFeed::Subscription::~Subscription() { feed_->unsubscribe(entry_); }

void EventFeed::unsubscribe(const std::shared_ptr<Subscription::Entry>& entry) {
  entry->active.store(false);
  // Inside a listener call the lock is already held by this thread: the publishing loop skips
  // the entry and removes it when it is done.
  if (publishingFeed == this) return;
  // Waits for a publish in progress on another thread, after which the listener cannot be called
  // again. That publish may have erased the entry already; then nothing is found here.
  std::lock_guard lock(m_);
  std::erase(listeners_, entry);
}

bool EventFeed::isRepeatLocked(const EventDraft& draft) const {
  auto polledOrPushed = [](std::string_view source) {
    return source == "eventsub" || source == "poll";
  };
  // Test events are never repeats, so an alert can be tried with the same user again and again.
  // Only the kept window is searched: a follow counts as new once the user's earlier one has left
  // it.
  if (draft.type != "channel.follow" || !polledOrPushed(draft.source)) return false;
  auto user = draft.fields.find("user_id");
  if (user == draft.fields.end() || user->second.empty()) return false;
  return std::any_of(kept_.begin(), kept_.end(), [&](const EventPtr& e) {
    return e->type == "channel.follow" && polledOrPushed(e->source) &&
           e->field("user_id") == user->second;
  });
}

EventFeed::EventPtr EventFeed::publish(EventDraft draft) {
  std::lock_guard lock(m_);
  if (isRepeatLocked(draft)) return nullptr;
  auto event = std::make_shared<Event>();
  event->seq = ++newest_;
  event->type = std::move(draft.type);
  // The source is read here and so may be moved from only further down. A "poll" draft without an
  // id that gets seq 7 becomes "poll-7".
  event->id = draft.id.empty() ? draft.source + "-" + std::to_string(event->seq)
                               : std::move(draft.id);
  event->time = TimePoint::now();
  event->source = std::move(draft.source);
  event->json = std::move(draft.json);
  event->fields = std::move(draft.fields);
  EventPtr stored = std::move(event);
  kept_.push_back(stored);
  if (kept_.size() > kKeep) kept_.pop_front();

  // The previous value is put back afterwards, not null, so the mark stays right if a listener
  // publishes to a different feed.
  const EventFeed* outer = std::exchange(publishingFeed, this);
  bool gone = false;
  for (const auto& entry : listeners_) {
    if (entry->active.load()) {
      entry->listener(stored);
    } else {
      gone = true;
    }
  }
  // Entries unsubscribed during the calls above.
  for (const auto& entry : listeners_) gone = gone || !entry->active.load();
  publishingFeed = outer;
  // Erased only after both loops, since removing an entry during them would invalidate their
  // iterators. The second loop finds entries that were unsubscribed after the first had passed
  // them.
  if (gone) std::erase_if(listeners_, [](const auto& e) { return !e->active.load(); });
  return stored;
}

void EventFeed::sinceLocked(uint64_t after, std::vector<EventPtr>& out) const {
  // With 250 events published and 51 to 250 kept, an after of 10 gives all 200, 249 gives only the
  // last, and 250 gives none.
  if (after > newest_) after = 0;
  for (const auto& e : kept_)
    if (e->seq > after) out.push_back(e);
}

std::vector<EventFeed::EventPtr> EventFeed::since(uint64_t after) const {
  std::vector<EventPtr> out;
  std::lock_guard lock(m_);
  sinceLocked(after, out);
  return out;
}

std::unique_ptr<EventFeed::Subscription> EventFeed::subscribe(uint64_t after, Listener listener,
                                                              std::vector<EventPtr>* replay) {
  auto entry = std::make_shared<Subscription::Entry>();
  entry->listener = std::move(listener);
  // One lock over both steps: an event published between them would be in neither the replay nor
  // the listener's calls.
  std::lock_guard lock(m_);
  if (replay != nullptr) sinceLocked(after, *replay);
  listeners_.push_back(entry);
  // The constructor is private, out of make_unique's reach. The Subscription holds a plain pointer
  // to the feed, which must outlive it.
  return std::unique_ptr<Subscription>(new Subscription(this, std::move(entry)));
}

uint64_t EventFeed::newest() const {
  std::lock_guard lock(m_);
  return newest_;
}

}  // namespace of
