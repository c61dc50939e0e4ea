/*
 * Keeps one job queue per provider and lets at most one turn of each queue sit on the pool, marked
 * by scheduled. post starts a turn only when none is pending, and each run_next runs one job, then
 * re-enqueues itself while jobs remain. This keeps a provider's jobs in post order while other
 * providers' turns interleave on the pool.
 */
#include "agents/provider_queues.h"

#include <iostream>
#include <utility>

namespace agents {

ProviderQueues::ProviderQueues(std::size_t workers) : pool_(workers) {}

ProviderQueues::~ProviderQueues() { stop(); }

void ProviderQueues::post(const std::string& provider, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  Queue& queue = queues_[provider];
  queue.jobs.push_back(std::move(job));
  if (!queue.scheduled) {
    queue.scheduled = true;
    pool_.enqueue([this, provider] { run_next(provider); });
  }
}

void ProviderQueues::run_next(const std::string& provider) {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    Queue& queue = queues_[provider];
    if (stopped_ || queue.jobs.empty()) {
      queue.scheduled = false;
      return;
    }
    job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    // Counted under the lock before the job runs, so stop() and pending() see the job while it
    // runs outside the lock.
    ++running_;
  }
  try {
    job();
  } catch (const std::exception& e) {
    // A job records its own failures; anything that escapes must not end the worker.
    std::cerr << "A call to " << provider << " ended with an error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "A call to " << provider << " ended with an unknown error." << std::endl;
  }
  std::lock_guard lock(mutex_);
  --running_;
  Queue& queue = queues_[provider];
  if (!stopped_ && !queue.jobs.empty()) {
    pool_.enqueue([this, provider] { run_next(provider); });
  } else {
    queue.scheduled = false;
  }
  idle_.notify_all();
}

void ProviderQueues::stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  for (auto& [provider, queue] : queues_) queue.jobs.clear();
  lock.unlock();
  watchdog_.cancel_all();
  lock.lock();
  // The wait releases mutex_, which lets each running job take it to decrement running_ and notify
  // idle_.
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool ProviderQueues::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t ProviderQueues::pending() const {
  std::lock_guard lock(mutex_);
  std::size_t count = running_;
  for (const auto& [provider, queue] : queues_) count += queue.jobs.size();
  return count;
}

}  // namespace agents
