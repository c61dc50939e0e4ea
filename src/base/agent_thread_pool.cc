/*
 * Each worker takes jobs from the front of tasks under queue_mutex and runs them outside it.
 */
#include "base/agent_thread_pool.h"

AgentThreadPool::AgentThreadPool(size_t count) {
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { workerThread(); });
}

AgentThreadPool::~AgentThreadPool() {
  {
    std::lock_guard lock(queue_mutex);
    stop = true;
  }
  condition.notify_all();
  for (auto& w : workers) w.join();
}

void AgentThreadPool::workerThread() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex);
      condition.wait(lock, [this] { return stop || !tasks.empty(); });
      // Returns only once stop is set and tasks is empty, so the destructor's join waits for every
      // queued job.
      if (stop && tasks.empty()) return;
      job = std::move(tasks.front());
      tasks.pop_front();
    }
    job();  // a packaged task: exceptions land in its future
  }
}
