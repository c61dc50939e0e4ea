/*
 * Checks AgentThreadPool's ordering with one worker, how its futures carry exceptions and copied
 * arguments, draining on destruction, a zero-worker pool, and enqueuing from several threads at
 * once.
 */
#include "base/agent_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace {

TEST(AgentThreadPool, OneWorkerRunsJobsInOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  {
    AgentThreadPool pool(1);
    for (int i = 0; i < 10; ++i) {
      pool.enqueue([&, i] {
        // running is raised on entry, so a non-zero value before the increment means two jobs
        // overlapped.
        if (running.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        order.push_back(i);  // only one worker touches it
        running.fetch_sub(1);
      });
    }
  }
  // Read after the pool's scope ends: its destructor has joined the worker, so every push has
  // finished.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(overlaps, 0);
}

TEST(AgentThreadPool, ThrowingJobIsCapturedAndTheWorkerGoesOn) {
  AgentThreadPool pool(1);
  auto bad = pool.enqueue([]() -> int { throw std::runtime_error("boom"); });
  auto good = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
  // The first job's exception reaches only its own future; the second job still runs on the same
  // worker.
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_EQ(good.get(), 5);
}

TEST(AgentThreadPool, ArgumentsAreCopiedAtSubmission) {
  AgentThreadPool pool(1);
  std::string text = "before";
  auto f = pool.enqueue([](const std::string& s) { return s; }, text);
  // Changed after enqueue, while the job holds its own copy.
  text = "after";
  EXPECT_EQ(f.get(), "before");
}

TEST(AgentThreadPool, DestructionDrainsTheQueue) {
  std::atomic<int> done{0};
  {
    AgentThreadPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.enqueue([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 50);
}

TEST(AgentThreadPool, EmptyPoolAcceptsButNeverRuns) {
  std::atomic<bool> ran{false};
  std::future<void> f;
  {
    AgentThreadPool pool(0);
    f = pool.enqueue([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
  // The job was destroyed unrun: its future reports a broken promise.
  EXPECT_THROW(f.get(), std::future_error);
}

TEST(AgentThreadPool, ManyProducersManyWorkers) {
  std::atomic<int> sum{0};
  {
    AgentThreadPool pool(k_threads_pool_size);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= 100; ++i) pool.enqueue([&sum, i] { sum += i; });
      });
    }
    for (auto& t : producers) t.join();
  }
  // Each of the 4 producers adds 1 through 100, which sums to 5050.
  EXPECT_EQ(sum, 4 * 5050);
}

}  // namespace
