// "/events": the event feed as Server-Sent Events for browser overlays, with replay after a
// reconnect; "/events/test": a made-up alert put into the feed, from this machine only.
// One EventStreams serves every client on the server's streaming replies: no thread per
// client, one keepalive thread for all. EventStreams is thread-safe and must outlive the
// server that calls its handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/result.h"
#include "model/events.h"
#include "web/http.h"

namespace of::web {

struct EventStreamOptions {
  // A comment line goes to every open stream this often, so that proxies and browsers keep
  // the connection and a vanished peer shows.
  std::chrono::milliseconds keepalive{15000};
  // A client this many bytes behind is taken as gone and dropped.
  size_t queueBytes = size_t(1) << 20;
  EventFeed* feed = &eventFeed;
};

class EventStreams {
 public:
  explicit EventStreams(EventStreamOptions options = {});
  // Stops the keepalive thread and ends every open stream.
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // "/events": GET holds the stream open (replaying the kept events after Last-Event-ID or
  // ?since= first), HEAD answers its head only, other methods 405.
  void handleEvents(const Request& req, Response& res);
  // "/events/test?type=...&name=...": POST from a loopback address puts a test event into
  // the feed (204); other peers get 403, other methods 405, an unknown type 400.
  void handleTest(const Request& req, Response& res);

  Handler eventsHandler();
  Handler testHandler();

  size_t openStreams() const;

 private:
  struct Client;
  void tick();

  const EventStreamOptions options_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Client>> clients_;
  std::thread ticker_;
};

// One event as its stream lines: "id: <seq>", "event: <type>", "data: " and the event as
// one line of JSON ({"id":...,"type":...,"source":...,"time":...,"event":{...}}), then a
// blank line.
std::string eventFrame(const Event& event);

// The test event for `kind` (follow, sub, gift, resub, cheer, raid, redemption) in the field
// names of the matching EventSub event, with `name` as the user (or raider) and made-up
// values; its "type" member names the Twitch type. Fails for another kind.
Result<EventDraft> testEventDraft(std::string_view kind, std::string_view name);

// Whether `address` (as Request::remoteAddress gives it) is this machine's own.
bool isLoopback(std::string_view address);

}  // namespace of::web
