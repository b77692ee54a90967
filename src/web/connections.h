// The bounds every connection of one server shares: bytes buffered for requests, bytes of
// replies not yet taken by the peers, and the number of open connections. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace of::web {

// A connection as the table sees it: something it can ask to close.
class Droppable {
 public:
  virtual ~Droppable() = default;
  // Closes the connection soon, from any thread; must not block nor call back into the table.
  virtual void drop() = 0;
};

struct ConnectionLimits {
  uint64_t requestBytes = uint64_t(64) << 20;
  uint64_t replyBytes = uint64_t(64) << 20;
  size_t connections = 4096;
};

class ConnectionTable {
 public:
  // One open connection's entry; owned by the connection, touched through the table.
  struct Slot {
    std::weak_ptr<Droppable> connection;
    // 0 while a request is on its way or being answered; else the order in which the
    // connection became idle (smaller: idle for longer).
    std::atomic<uint64_t> idleSince{0};
    // Guarded by the table's mutex.
    uint64_t unsent = 0;
    bool listed = false;
    std::list<Slot*>::iterator position;
  };

  explicit ConnectionTable(ConnectionLimits limits);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Enters a new connection. At the cap the connection idle for longest is dropped to
  // make room; when none is idle the new one gets no slot (null) and must close.
  std::shared_ptr<Slot> open(std::weak_ptr<Droppable> connection);
  // Leaves the table (idempotent; also after the table dropped the connection itself).
  void close(Slot& slot);
  void setIdle(Slot& slot, bool idle);

  // Request buffering: false when `n` more bytes would pass the cap. Only a connection's
  // `first` bytes (its first read) may use the last eighth of the cap, so that peers who
  // filled the rest with long heads never keep a short request from being read.
  bool takeRequestBytes(uint64_t n, bool first = false);
  void releaseRequestBytes(uint64_t n);

  // Reply bytes waiting for `slot`'s peer. Past the cap, the other connections furthest
  // behind (most bytes waiting) are dropped until the total fits again.
  void addUnsent(Slot& slot, uint64_t n);
  void removeUnsent(Slot& slot, uint64_t n);

  size_t openCount() const;
  uint64_t requestBytes() const { return requestBytes_.load(); }
  uint64_t unsentBytes() const;
  const ConnectionLimits& limits() const { return limits_; }

 private:
  void unlist(Slot& slot);  // with m_ held

  const ConnectionLimits limits_;
  std::atomic<uint64_t> requestBytes_{0};
  std::atomic<uint64_t> idleOrder_{0};
  mutable std::mutex m_;
  std::list<Slot*> slots_;
  size_t count_ = 0;
  uint64_t unsent_ = 0;
};

}  // namespace of::web
