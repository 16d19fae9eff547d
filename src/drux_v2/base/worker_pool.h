// WorkerPool: threads owned by one operation that run the tasks of a batch
// beside the calling thread; the destructor stops and joins them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace drux {

// Runs the tasks of one batch on the calling thread and the pool's own
// threads; the destructor stops and joins them.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned helpers) {
    try {
      for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked is still a working pool.
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    total_ = count;
    next_ = 0;
    done_ = 0;
    wake_.notify_all();
    while (next_ < total_) take_one(lock);
    finished_.wait(lock, [this] { return done_ == total_; });
    task_ = nullptr;
  }

 private:
  // Runs the next task with the lock released; called with it held.
  void take_one(std::unique_lock<std::mutex>& lock) {
    const std::size_t i = next_++;
    const auto* task = task_;
    lock.unlock();
    (*task)(i);
    lock.lock();
    if (++done_ == total_) finished_.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || (task_ && next_ < total_); });
      if (stop_) return;
      take_one(lock);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t total_ = 0;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace drux
