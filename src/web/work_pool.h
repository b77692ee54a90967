// A small fixed set of threads with a bounded queue, for handlers that block (the sign-in's
// code exchange and save), so that they never hold a connection thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace of::web {

class WorkPool {
 public:
  WorkPool(unsigned threads, size_t maxQueued);
  // Drops what is still queued, lets the running jobs finish and joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false (and nothing queued) when `maxQueued` jobs already wait.
  bool post(std::function<void()> job);

 private:
  void run();

  const size_t maxQueued_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace of::web
