// The worker pool: every task of a batch or of the queue runs exactly once,
// nothing a task throws reaches its thread, the destructor waits for the
// tasks running and frees the ones still queued, and a thread that cannot
// start is an error returned after the started ones are joined. Run under
// ThreadSanitizer too (DRUX_TSAN=ON). Deliberately not here: timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "drux_v2/base/worker_pool.h"

namespace drux {
namespace {

std::unique_ptr<WorkerPool> started(unsigned threads, std::size_t queue_limit = 1) {
  auto pool = WorkerPool::start(threads, queue_limit);
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error());
  return pool.ok() ? std::move(pool).value() : nullptr;
}

TEST(WorkerPool, RunBatchRunsEveryTaskOnceOnTheThreadsAndTheCaller) {
  struct Case {
    unsigned threads;
    std::size_t tasks;
  } cases[] = {{0, 0}, {0, 7}, {1, 1}, {1, 64}, {3, 2}, {3, 1000}};
  for (const Case& c : cases) {
    auto pool = started(c.threads);
    ASSERT_TRUE(pool);
    // Two batches on one pool: the second must not see the first's counts.
    for (int batch = 0; batch < 2; ++batch) {
      std::vector<std::atomic<int>> runs(c.tasks);
      pool->run_batch(c.tasks, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < c.tasks; ++i) {
        EXPECT_EQ(runs[i].load(), 1) << c.threads << " threads, task " << i << " of " << c.tasks;
      }
    }
    EXPECT_FALSE(pool->escaped());
  }
}

TEST(WorkerPool, SubmittedTasksRunOnceEachOnAThreadOfThePool) {
  struct Case {
    unsigned threads;
    std::size_t queue_limit;
    std::size_t tasks;
  } cases[] = {{0, 1, 5}, {1, 1, 200}, {2, 1, 200}, {3, 16, 500}};
  for (const Case& c : cases) {
    auto pool = started(c.threads, c.queue_limit);
    ASSERT_TRUE(pool);
    std::vector<std::atomic<int>> runs(c.tasks);
    std::atomic<unsigned> highest_index{0};
    std::latch all_ran(static_cast<std::ptrdiff_t>(c.tasks));
    for (std::size_t i = 0; i < c.tasks; ++i) {
      pool->submit([&, i](unsigned worker) {
        runs[i].fetch_add(1);
        unsigned seen = highest_index.load();
        while (worker > seen && !highest_index.compare_exchange_weak(seen, worker)) {
        }
        all_ran.count_down();
      });
    }
    all_ran.wait();
    for (std::size_t i = 0; i < c.tasks; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    EXPECT_LT(highest_index.load(), std::max(c.threads, 1u)) << c.threads << " threads";
  }
}

TEST(WorkerPool, WhatATaskThrowsIsKeptAsTheFirstErrorAndThePoolGoesOn) {
  struct Case {
    const char* name;
    void (*fail)();
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, ErrorKind::Memory, "out of memory in a worker thread's task"},
      {"runtime_error", [] { throw std::runtime_error("boom"); }, ErrorKind::Io,
       "A worker thread's task failed: boom"},
      {"not an exception", [] { throw 7; }, ErrorKind::Io, "A worker thread's task failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In a batch, on whichever thread takes the failing task.
    auto pool = started(2);
    ASSERT_TRUE(pool);
    std::atomic<int> ran{0};
    pool->run_batch(50, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 10) c.fail();
    });
    EXPECT_EQ(ran.load(), 50);
    ASSERT_TRUE(pool->escaped());
    EXPECT_EQ(pool->escaped()->kind, c.kind);
    EXPECT_EQ(pool->escaped()->message, c.message);
    // A later failure of another kind does not replace the first.
    pool->run_batch(1, [](std::size_t) { throw std::logic_error("later"); });
    EXPECT_EQ(pool->escaped()->message, c.message);

    // On the queue: the thread survives and takes the next task.
    auto queued = started(1, 4);
    ASSERT_TRUE(queued);
    std::latch second_ran(1);
    queued->submit([&](unsigned) { c.fail(); });
    queued->submit([&](unsigned) { second_ran.count_down(); });
    second_ran.wait();
    ASSERT_TRUE(queued->escaped());
    EXPECT_EQ(queued->escaped()->message, c.message);
  }
}

TEST(WorkerPool, DestructionWaitsForRunningTasksAndFreesQueuedOnes) {
  auto pool = started(1, 64);
  ASSERT_TRUE(pool);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch first_started(1);
  std::atomic<int> finished{0};
  const auto token = std::make_shared<int>(0);  // held by every queued task
  pool->submit([&, gate, token](unsigned) {
    first_started.count_down();
    gate.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished.fetch_add(1);
  });
  first_started.wait();
  for (int i = 0; i < 40; ++i) pool->submit([&finished, token](unsigned) { finished.fetch_add(1); });
  // Opened once the destructor is (most likely) already waiting.
  std::thread opener([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release.set_value();
  });
  pool.reset();
  opener.join();
  EXPECT_GE(finished.load(), 1) << "the destructor returned before the running task ended";
  const int after = finished.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(finished.load(), after) << "a task ran after the pool was destroyed";
  EXPECT_EQ(token.use_count(), 1) << "tasks left in the queue were not freed";
}

// The start-failure policy, through the function every pool starts its
// threads with: a spawn that fails at thread `fail_at` (never when it is
// past the count).
TEST(WorkerPool, AThreadThatCannotStartIsAnErrorAfterTheStartedOnesAreJoined) {
  struct Case {
    unsigned count;
    unsigned fail_at;
    bool out_of_memory;
    ErrorKind kind;
    const char* message;  // empty: started
  } cases[] = {
      {4, 99, false, ErrorKind::Io, ""},
      {0, 0, false, ErrorKind::Io, ""},
      {4, 0, false, ErrorKind::Io, "Cannot start a worker thread: "},
      {4, 2, false, ErrorKind::Io, "Cannot start a worker thread: "},
      {4, 1, true, ErrorKind::Memory, "out of memory while starting worker thread 2 of 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fail at " << c.fail_at << " of " << c.count);
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    int stops = 0;
    unsigned spawned = 0;
    Status status = start_all(
        c.count,
        [&](unsigned i) {
          ++spawned;
          if (i == c.fail_at) {
            if (c.out_of_memory) throw std::bad_alloc();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          }
          threads.emplace_back([&] {
            running.fetch_add(1);
            while (!stop.load()) std::this_thread::yield();
            running.fetch_sub(1);
          });
        },
        [&] {
          ++stops;
          stop = true;
          for (std::thread& t : threads) t.join();
        });
    if (c.message[0] == '\0') {
      EXPECT_TRUE(status.ok());
      EXPECT_EQ(stops, 0);
      EXPECT_EQ(spawned, c.count);
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error_kind(), c.kind);
      EXPECT_EQ(status.error().rfind(c.message, 0), 0u) << status.error();
      EXPECT_EQ(stops, 1);
      EXPECT_EQ(spawned, c.fail_at + 1) << "threads were started after one failed";
      EXPECT_EQ(running.load(), 0);
      for (const std::thread& t : threads) EXPECT_FALSE(t.joinable());
    }
    stop = true;
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace
}  // namespace drux
