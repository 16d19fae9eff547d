// PiecePool: the conversion's layer on the worker pool (base/worker_pool.h):
// it runs one job on CSV pieces and hands each piece's output back by its
// index, so the caller can consume the outputs in file order while later
// pieces are still being worked on.
//
// Each submitted piece becomes one task of the pool; the thread that takes
// it runs that thread's own Job, built on first use. One mutex guards the
// pieces, the finished outputs and the spare buffers; the work itself runs
// outside it. The caller bounds what is in flight (it submits a piece only
// when it has room for its output), and the pool's queue is given that same
// bound. Even one worker pays: the caller reads the next piece and writes
// the last one's output while the worker encodes.
//
// The pool's threads are joined before anything they use goes. A job never
// throws across a thread: std::bad_alloc becomes the job's error output, a
// memory error naming the piece.
//
// Deliberately not here: threads of its own, work stealing, priorities.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drux_v2/base/result.h"
#include "drux_v2/base/worker_pool.h"
#include "python_bindings/csv/csv_pieces.h"

namespace drux {

// A Job has `using Output = ...;` (with a member `std::optional<Error> error`)
// and `Output run(CsvPiece&, const std::atomic<bool>& stopping,
// const std::function<void()>& done_with_bytes)`. It should poll `stopping`
// between long steps, and call done_with_bytes() once it needs the piece's
// bytes no more, so the reader can refill them while the job goes on.
template <class Job>
class PiecePool {
 public:
  using Output = typename Job::Output;

  // make_job(slot) builds one Job in `slot`; each worker gets its own.
  using MakeJob = std::function<void(std::optional<Job>&)>;

  // A pool of `threads` workers (at least one) for at most `in_flight`
  // pieces at a time; a thread that cannot start is the error returned.
  static Result<std::unique_ptr<PiecePool>> start(unsigned threads, unsigned in_flight, MakeJob make_job) {
    threads = std::max(threads, 1u);
    std::unique_ptr<PiecePool> pool(new PiecePool(threads, std::move(make_job)));
    auto workers = WorkerPool::start(threads, std::max(in_flight, 1u));
    if (!workers) return workers.error_value();
    pool->workers_ = std::move(workers).value();
    return pool;
  }
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;
  // Tells running jobs to stop, then joins the threads before the pieces,
  // outputs and jobs they use go.
  ~PiecePool() {
    stopping_.store(true, std::memory_order_relaxed);
    workers_.reset();
  }

  void submit(CsvPiece piece) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(piece));
    }
    workers_->submit([this](unsigned worker) { work_on_next(worker); });
  }

  // The output of piece `index`; waits for it when `wait` is set.
  std::optional<Output> take(std::uint64_t index, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) done_ready_.wait(lock, [&] { return done_.count(index) > 0 || lost_; });
    auto found = done_.find(index);
    if (found == done_.end()) {
      if (!lost_) return std::nullopt;
      Output output{};
      output.error = memory_error("while handing back the work on chunk " + std::to_string(index));
      return output;
    }
    Output output = std::move(found->second);
    done_.erase(found);
    return output;
  }

  // Whether some piece has failed: reading more is then pointless.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // A buffer a finished piece released, so steady streaming reuses its memory.
  LineBytes spare_bytes() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    LineBytes bytes = std::move(spare_.back());
    spare_.pop_back();
    return bytes;
  }

 private:
  PiecePool(unsigned threads, MakeJob make_job)
      : make_job_(std::move(make_job)), jobs_(threads), job_tried_(threads, 0) {}

  // Runs the job and hands the piece's bytes back to the spares, when the
  // job says it is done with them or else when it returns.
  Output run_guarded(Job& job, CsvPiece& piece) {
    bool released = false;
    const std::function<void()> done_with_bytes = [&] {
      if (released) return;
      released = true;
      release_bytes(std::move(piece.bytes));
    };
    Output output;
    try {
      output = job.run(piece, stopping_, done_with_bytes);
    } catch (const std::bad_alloc&) {
      output = Output{};
      output.error = memory_error("while working on chunk " + std::to_string(piece.index) + " (" +
                                  std::to_string(piece.rows) + " rows, " + std::to_string(piece.bytes.size()) +
                                  " bytes of CSV)");
    }
    done_with_bytes();
    return output;
  }

  void release_bytes(LineBytes bytes) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(bytes));
  }

  void finish_piece(std::uint64_t index, Output output) {
    if (output.error) failed_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      done_.emplace(index, std::move(output));
    }
    done_ready_.notify_all();
  }

  // One task of the pool: the oldest piece, on thread `worker`'s job.
  void work_on_next(unsigned worker) {
    CsvPiece piece;
    {
      std::lock_guard lock(mutex_);
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      std::optional<Job>& job = jobs_[worker];
      if (!job && !job_tried_[worker]) {
        job_tried_[worker] = 1;
        try {
          make_job_(job);
        } catch (const std::bad_alloc&) {
          // A worker without its job answers each piece it takes with the error.
        }
      }
      Output output;
      if (job) {
        output = run_guarded(*job, piece);
      } else {
        output.error = memory_error("while setting up a worker thread's buffers");
        release_bytes(std::move(piece.bytes));
      }
      finish_piece(piece.index, std::move(output));
    } catch (const std::bad_alloc&) {
      // No room to hand the output back: its taker must not wait for it.
      failed_.store(true, std::memory_order_relaxed);
      {
        std::lock_guard lock(mutex_);
        lost_ = true;
      }
      done_ready_.notify_all();
    }
  }

  MakeJob make_job_;
  std::mutex mutex_;
  std::condition_variable done_ready_;
  std::deque<CsvPiece> queue_;
  std::map<std::uint64_t, Output> done_;
  std::vector<LineBytes> spare_;
  bool lost_ = false;  // a finished piece's output could not be kept
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::vector<std::optional<Job>> jobs_;  // jobs_[w] is touched by thread w alone
  std::vector<char> job_tried_;           // as jobs_ (not vector<bool>: its bits share bytes)
  std::unique_ptr<WorkerPool> workers_;   // last, so it is joined first
};

}  // namespace drux
