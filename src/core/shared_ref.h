// SharedRef<T>: a shared reference replaced whole. Readers get a snapshot they may keep
// without further locking; writers swap in a new object. Safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace of {

template <class T>
class SharedRef {
 public:
  SharedRef() = default;
  explicit SharedRef(std::shared_ptr<T> p) : p_(std::move(p)) {}
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(m_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(m_);
      old = std::exchange(p_, std::move(p));
    }
    // `old` is released outside the lock.
  }
  // Stores `p` and returns the object it replaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) {
    std::lock_guard lock(m_);
    return std::exchange(p_, std::move(p));
  }
  // Read-modify-write: replaces the object with fn(current). When another store comes between
  // the read and the write, fn runs again on the newer object, so neither change is lost. fn
  // returning `current` itself means no change. fn runs outside the lock and may run more
  // than once. Returns the object held afterwards.
  template <class Fn>
  std::shared_ptr<T> update(Fn&& fn) {
    std::shared_ptr<T> current = load();
    while (true) {
      std::shared_ptr<T> next = fn(current);
      if (next == current) return current;
      std::shared_ptr<T> old;
      {
        std::lock_guard lock(m_);
        if (p_ == current) {
          old = std::exchange(p_, next);
          return next;
        }
        current = p_;
      }
    }
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> p_;
};

}  // namespace of
