// Waiting on a condition in tests: polls `cond` every 2 ms for up to `limit` (10 s by
// default, generous for sanitizer builds under load); true once it holds.
#pragma once

#include <chrono>
#include <thread>

namespace of::test {

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace of::test
