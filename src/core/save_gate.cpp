/*
 * One mutex guards the flag and the count, and one condition variable serves both waits: entering
 * saves wait for an open gate, draining waits for a zero count.
 */
#include "core/save_gate.h"

namespace of {

void SaveGate::enter() {
  std::unique_lock lock(m_);
  changed_.wait(lock, [&] { return !closed_; });
  ++inProgress_;
}

void SaveGate::leave() {
  std::lock_guard lock(m_);
  --inProgress_;
  changed_.notify_all();
}

bool SaveGate::closeAndDrain(Duration limit) {
  std::unique_lock lock(m_);
  // Set before waiting, so the count can only fall from here on.
  closed_ = true;
  return changed_.wait_for(lock, limit, [&] { return inProgress_ == 0; });
}

bool SaveGate::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

size_t SaveGate::inProgress() const {
  std::lock_guard lock(m_);
  return inProgress_;
}

}  // namespace of
