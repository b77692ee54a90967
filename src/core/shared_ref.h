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

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> p_;
};

}  // namespace of
