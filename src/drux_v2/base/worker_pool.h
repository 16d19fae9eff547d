// WorkerPool: the threads of one operation. The operation starts the pool,
// hands it work in either of two shapes, and the destructor stops and joins
// every thread, on every path:
//   - run_batch(count, task): task(i) for each i, on the pool's threads and
//     the calling thread together, returning once all have returned (the
//     scan decodes a chunk's columns so, the Arrow import compresses them);
//   - submit(task): one task queued for whichever thread is free, told that
//     thread's index so it can keep per-thread state (the conversion's
//     pieces). The queue has a limit; submit waits for room.
//
// One start-failure policy, for every operation: a thread that cannot start
// is an error value the operation returns, after the threads that did start
// have been stopped and joined (start_all). Running with fewer threads than
// asked would hide a starved machine behind a slow result; throwing would
// leave every caller to remember the join.
//
// Nothing escapes a task onto a pool thread (that would end the process):
// the first exception a task lets out is kept as an error value, escaped(),
// and the pool goes on. Deliberately not here: work stealing, priorities,
// futures, or a pool shared between operations.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "drux_v2/base/result.h"

namespace drux {

// Starts `count` threads through spawn(i). When one cannot start, calls
// stop_all() (which must stop and join those that did) and returns the
// failure: an I/O error "Cannot start a worker thread: {reason}", or a
// memory error when there was no memory for the thread.
template <class Spawn, class StopAll>
Status start_all(unsigned count, Spawn&& spawn, StopAll&& stop_all) {
  for (unsigned i = 0; i < count; ++i) {
    try {
      spawn(i);
    } catch (const std::system_error& error) {
      stop_all();
      return Error{std::string("Cannot start a worker thread: ") + error.what(), ErrorKind::Io};
    } catch (const std::bad_alloc&) {
      stop_all();
      return memory_error("while starting worker thread " + std::to_string(i + 1) + " of " + std::to_string(count));
    }
  }
  return {};
}

class WorkerPool {
 public:
  // Task of submit(): called with the index (0 .. threads() - 1) of the
  // thread that runs it.
  using Task = std::function<void(unsigned)>;

  // A pool of `threads` threads (none: batches run on the caller alone) whose
  // queue holds at most `queue_limit` tasks (at least one).
  static Result<std::unique_ptr<WorkerPool>> start(unsigned threads, std::size_t queue_limit = 1) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool(std::max<std::size_t>(queue_limit, 1)));
    pool->threads_.reserve(threads);
    WorkerPool* self = pool.get();
    Status started = start_all(
        threads, [self](unsigned i) { self->threads_.emplace_back([self, i] { self->work(i); }); },
        [self] { self->stop_and_join(); });
    if (!started) return started.error_value();
    return pool;
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Tasks still queued are dropped, not run; the running ones finish first.
  ~WorkerPool() { stop_and_join(); }

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Queues `task`, waiting while the queue is full. A pool without threads
  // runs it on the caller, as thread 0.
  void submit(Task task) {
    if (threads_.empty()) {
      run_guarded([&] { task(0); });
      return;
    }
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] { return stop_ || queue_.size() < queue_limit_; });
      if (stop_) return;
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  // Runs task(i) for each i < count on the pool's threads and the calling
  // thread; returns when every one has returned. One batch at a time.
  void run_batch(std::size_t count, const std::function<void(std::size_t)>& task) {
    std::unique_lock lock(mutex_);
    batch_ = &task;
    total_ = count;
    next_ = 0;
    done_ = 0;
    wake_.notify_all();
    while (next_ < total_) take_batch_task(lock);
    finished_.wait(lock, [this] { return done_ == total_; });
    batch_ = nullptr;
  }

  // The first exception a task let out, as an error; none while none has.
  std::optional<Error> escaped() const {
    std::lock_guard lock(mutex_);
    return escaped_;
  }

 private:
  explicit WorkerPool(std::size_t queue_limit) : queue_limit_(queue_limit) {}

  // Runs `call`, keeping what it throws.
  template <class Call>
  void run_guarded(Call&& call) noexcept {
    try {
      call();
    } catch (...) {
      keep_escaped(std::current_exception());
    }
  }

  void keep_escaped(std::exception_ptr thrown) noexcept {
    Error error{{}, ErrorKind::Memory};  // when even the text has no room
    try {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::bad_alloc&) {
        error = memory_error("in a worker thread's task");
      } catch (const std::exception& e) {
        error = Error{std::string("A worker thread's task failed: ") + e.what(), ErrorKind::Io};
      } catch (...) {
        error = Error{"A worker thread's task failed", ErrorKind::Io};
      }
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    if (!escaped_) escaped_.emplace(std::move(error));
  }

  // Runs the batch's next task with the lock released; called with it held.
  void take_batch_task(std::unique_lock<std::mutex>& lock) {
    const std::size_t i = next_++;
    const auto* task = batch_;
    lock.unlock();
    run_guarded([&] { (*task)(i); });
    lock.lock();
    if (++done_ == total_) finished_.notify_all();
  }

  void work(unsigned index) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (batch_ && next_ < total_) || !queue_.empty(); });
      if (stop_) return;
      if (batch_ && next_ < total_) {
        take_batch_task(lock);
        continue;
      }
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      room_.notify_one();
      run_guarded([&] { task(index); });
      task = nullptr;  // whatever the task holds goes before the lock is taken
      lock.lock();
    }
  }

  void stop_and_join() noexcept {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    room_.notify_all();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;      // a task or a batch is waiting, or stop
  std::condition_variable room_;      // the queue has room, or stop
  std::condition_variable finished_;  // the batch's last task returned
  std::deque<Task> queue_;
  const std::size_t queue_limit_;
  const std::function<void(std::size_t)>* batch_ = nullptr;
  std::size_t total_ = 0;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  bool stop_ = false;
  std::optional<Error> escaped_;
  std::vector<std::thread> threads_;
};

}  // namespace drux
