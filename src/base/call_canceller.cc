#include "base/call_canceller.h"

#include <utility>

namespace http {
namespace {

// How often a call that is due to stop is stopped again until it has ended.
constexpr auto kRestop = std::chrono::milliseconds(50);

}  // namespace

CallCanceller::~CallCanceller() {
  std::thread watchdog;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    watchdog = std::move(watchdog_);
  }
  changed_.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

CallCanceller::Registration CallCanceller::track(std::function<void()> stop,
                                                 std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || ending_) return {};
  if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
  auto entry = entries_.insert(entries_.end(),
                               Entry{std::move(stop), deadline.value_or(Clock::time_point::max()),
                                     std::nullopt, false});
  changed_.notify_all();
  return Registration(this, entry);
}

void CallCanceller::cancel_all() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool CallCanceller::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void CallCanceller::release(std::list<Entry>::iterator entry) {
  std::unique_lock lock(mutex_);
  // The watchdog may be stopping this call right now: the call's client must outlive that.
  changed_.wait(lock, [&] { return !entry->stopping; });
  entries_.erase(entry);
}

void CallCanceller::watch() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const bool due = cancelled_ || it->deadline <= now;
      if (!due) {
        next = std::min(next, it->deadline);
        continue;
      }
      if (!it->stopped_at || now - *it->stopped_at >= kRestop) {
        // Run outside the lock (a stop may wait for the call's own lock); the entry stays, as
        // its registration waits for `stopping` to clear.
        it->stopping = true;
        lock.unlock();
        it->stop();
        lock.lock();
        it->stopping = false;
        it->stopped_at = Clock::now();
        changed_.notify_all();
      }
      next = std::min(next, *it->stopped_at + kRestop);
    }
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace http
