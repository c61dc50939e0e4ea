// A fixed set of worker threads draining a first-in-first-out queue of jobs: the service's one
// background-work primitive. A pool of one worker runs its jobs strictly one after another, in
// submission order.
//
// Thread-safe: any thread may enqueue. Destruction waits until every queued job has run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

class AgentThreadPool {
 public:
  // Starts `count` workers. A pool of 0 workers accepts jobs and never runs them.
  explicit AgentThreadPool(size_t count);
  // Stops the workers after they have run every queued job, and joins them in creation order.
  ~AgentThreadPool();

  AgentThreadPool(const AgentThreadPool&) = delete;
  AgentThreadPool& operator=(const AgentThreadPool&) = delete;

  // Queues f(args...) with its arguments copied, and returns the future of its result. An
  // exception thrown by the job is captured in the future. Never blocks; accepted also while the
  // pool is being destroyed.
  template <class F, class... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        [fn = std::forward<F>(f), ... a = std::forward<Args>(args)]() mutable { return fn(a...); });
    std::future<R> result = task->get_future();
    {
      std::lock_guard lock(queue_mutex);
      tasks.emplace_back([task] { (*task)(); });
    }
    condition.notify_one();
    return result;
  }

 private:
  void workerThread();

  std::vector<std::thread> workers;
  std::mutex queue_mutex;
  std::condition_variable condition;
  // Guarded by queue_mutex.
  std::deque<std::function<void()>> tasks;
  bool stop = false;
};

// Sizes of the service's three pools.
inline constexpr size_t k_threads_pool_size = 8;
inline constexpr size_t k_agent_task_pool_size = 1;
inline constexpr size_t k_varnelle_embedding_pool_size = 1;

// The service's three pools: general background work (set-up, downloads, server starts), agent
// provider calls in order, and page embedding in order.
struct AgentPools {
  AgentThreadPool thread_pool{k_threads_pool_size};
  AgentThreadPool agent_task_thread_pool{k_agent_task_pool_size};
  AgentThreadPool varnelle_embedding_thread_pool{k_varnelle_embedding_pool_size};
};
