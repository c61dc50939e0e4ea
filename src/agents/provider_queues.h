// The provider calls of agent tasks: one first-in-first-out queue per provider, drained by a small
// pool of workers. A provider's jobs run one after another in the order they were posted (so its
// answers are recorded in prompt order), while jobs of different providers run side by side: a
// provider that is slow, or never answers, holds up its own queue only.
//
// Thread-safe: any thread may post; stop() may be called from any thread, also more than once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <string>

#include "base/agent_thread_pool.h"
#include "base/outgoing_http.h"

namespace agents {

// Workers of the provider pool: how many providers can be waited on at once.
inline constexpr std::size_t kProviderWorkers = 4;

class ProviderQueues {
 public:
  explicit ProviderQueues(std::size_t workers = kProviderWorkers);
  // stop(), then joins the workers.
  ~ProviderQueues();
  ProviderQueues(const ProviderQueues&) = delete;
  ProviderQueues& operator=(const ProviderQueues&) = delete;

  // Queues `job` behind the earlier jobs of `provider`. Dropped (never run) after stop().
  void post(const std::string& provider, std::function<void()> job);

  // The watchdog the jobs' calls are watched by; stop() cancels it.
  http::CallWatchdog& watchdog() { return watchdog_; }

  // Drops the jobs not yet started, ends the calls in flight (through the watchdog) and waits until
  // the jobs under way have returned.
  void stop();
  bool stopped() const;

  // Jobs queued or running, over all providers.
  std::size_t pending() const;

 private:
  struct Queue {
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;  // a turn of this queue is on the pool or running
  };

  // One turn of `provider`'s queue on the pool: runs its front job, then gives the pool back so
  // that the other providers' turns come in between.
  void run_next(const std::string& provider);

  http::CallWatchdog watchdog_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Queue> queues_;  // guarded by mutex_
  std::size_t running_ = 0;              // guarded by mutex_
  bool stopped_ = false;                 // guarded by mutex_
  // Last: destroyed (and joined) first, while the state its jobs use is still there.
  AgentThreadPool pool_;
};

}  // namespace agents
