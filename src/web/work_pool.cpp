/*
 * Worker threads take jobs from one mutex-guarded queue in posting order and run them outside the
 * lock, so a slow job holds up neither post nor the other workers.
 */
#include "web/work_pool.h"

namespace of::web {

WorkPool::WorkPool(unsigned threads, size_t maxQueued) : maxQueued_(maxQueued) {
  for (unsigned i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  // Declared outside the locked block, so that the dropped jobs and whatever their captures own
  // are destroyed only after the mutex is released and the threads are joined.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    if (jobs_.size() >= maxQueued_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkPool::run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_ || jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace of::web
