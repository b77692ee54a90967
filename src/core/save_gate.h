// SaveGate: counts the file saves in progress so that a stop can let them finish, and holds
// back saves that would begin after the stop. Safe from any thread; `saveGate` is the one
// gate every file write of the daemon passes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/duration.h"

namespace of {

class SaveGate {
 public:
  // A save in progress for as long as it lives. Once the gate is closed, a new one waits for
  // good: the process ends under it, before it has made a temporary file.
  class Pass {
   public:
    explicit Pass(SaveGate& gate) : gate_(gate) { gate_.enter(); }
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    SaveGate& gate_;
  };

  // Closes the gate and waits until no save is in progress, at most `limit`. Returns whether
  // every save finished.
  bool closeAndDrain(Duration limit);
  bool closed() const;
  size_t inProgress() const;

 private:
  void enter();
  void leave();

  mutable std::mutex m_;
  std::condition_variable changed_;
  size_t inProgress_ = 0;
  bool closed_ = false;
};

inline SaveGate saveGate;

}  // namespace of
