/*
 * Keeps the list of open connections and the byte totals they share, and picks which connection to
 * drop when a bound is passed. A slot enters with open(), reports its state through setIdle(),
 * addUnsent() and removeUnsent(), and leaves through unlist(), called by close() or by the table
 * itself. The mutex guards the list, the count and the unsent total, while request bytes and the
 * idle order are atomics used without it.
 */
#include "web/connections.h"

#include <vector>

namespace of::web {

ConnectionTable::ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

// Keeps unsent_ equal to the sum over listed slots. The listed flag makes a second call harmless,
// so a later close() of a dropped slot subtracts nothing twice.
void ConnectionTable::unlist(Slot& slot) {
  if (!slot.listed) return;
  slot.listed = false;
  slots_.erase(slot.position);
  --count_;
  unsent_ -= slot.unsent;
  slot.unsent = 0;
}

std::shared_ptr<ConnectionTable::Slot> ConnectionTable::open(std::weak_ptr<Droppable> connection) {
  auto slot = std::make_shared<Slot>();
  slot->connection = std::move(connection);
  std::shared_ptr<Droppable> victim;
  {
    std::lock_guard lock(m_);
    if (count_ >= limits_.connections) {
      Slot* oldest = nullptr;
      for (Slot* s : slots_) {
        uint64_t since = s->idleSince.load();
        if (since != 0 && (!oldest || since < oldest->idleSince.load())) oldest = s;
      }
      if (!oldest) return nullptr;
      victim = oldest->connection.lock();
      unlist(*oldest);
    }
    slot->listed = true;
    // The list holds a raw pointer, so the slot must be closed before its memory goes.
    slot->position = slots_.insert(slots_.end(), slot.get());
    ++count_;
  }
  // Outside the lock: the last reference may go here, and the connection calls close().
  if (victim) victim->drop();
  return slot;
}

void ConnectionTable::close(Slot& slot) {
  std::lock_guard lock(m_);
  unlist(slot);
}

void ConnectionTable::setIdle(Slot& slot, bool idle) {
  // The counter is raised before use, so the first idle slot gets 1 and 0 keeps meaning busy.
  slot.idleSince.store(idle ? ++idleOrder_ : 0);
}

bool ConnectionTable::takeRequestBytes(uint64_t n, bool first) {
  // With a cap of 64 MiB, later reads stop at 56 MiB and first reads may go on to 64.
  uint64_t cap = first ? limits_.requestBytes : limits_.requestBytes - limits_.requestBytes / 8;
  uint64_t current = requestBytes_.load();
  do {
    if (current + n > cap) return false;
  } while (!requestBytes_.compare_exchange_weak(current, current + n));
  // A failed exchange reloads current, so the cap is tested again before each new attempt.
  return true;
}

void ConnectionTable::releaseRequestBytes(uint64_t n) { requestBytes_.fetch_sub(n); }

void ConnectionTable::addUnsent(Slot& slot, uint64_t n) {
  std::vector<std::shared_ptr<Droppable>> victims;
  {
    std::lock_guard lock(m_);
    if (!slot.listed) return;
    slot.unsent += n;
    unsent_ += n;
    // With a cap of 100 and A at 50, B at 30, adding 40 for C gives 120: A is dropped and 70
    // remains.
    while (unsent_ > limits_.replyBytes) {
      Slot* furthest = nullptr;
      for (Slot* s : slots_) {
        if (s != &slot && s->unsent > 0 && (!furthest || s->unsent > furthest->unsent)) {
          furthest = s;
        }
      }
      // Only this reply is left: it goes out alone, however large.
      if (!furthest) break;
      victims.push_back(furthest->connection.lock());
      unlist(*furthest);
    }
  }
  for (auto& v : victims) {
    if (v) v->drop();
  }
}

void ConnectionTable::removeUnsent(Slot& slot, uint64_t n) {
  std::lock_guard lock(m_);
  if (!slot.listed) return;
  // Clamped so that neither unsigned total can wrap below zero.
  n = std::min(n, slot.unsent);
  slot.unsent -= n;
  unsent_ -= n;
}

size_t ConnectionTable::openCount() const {
  std::lock_guard lock(m_);
  return count_;
}

uint64_t ConnectionTable::unsentBytes() const {
  std::lock_guard lock(m_);
  return unsent_;
}

}  // namespace of::web
