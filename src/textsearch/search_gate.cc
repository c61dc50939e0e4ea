#include "textsearch/search_gate.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace {

// Passes this thread holds (a search inside a search enters without waiting).
thread_local unsigned passes_held = 0;
// Whether this thread was made a batch thread for its pass, and its policy before.
thread_local bool made_batch = false;
thread_local int policy_before = SCHED_OTHER;

// A search that scores while the writer works runs as a batch thread: it neither preempts the
// writer when it wakes nor gains the credit a thread that slept gets, so it shares the CPU with
// the writer instead of going before it. Only a thread of the ordinary policy is changed.
void become_batch() {
  sched_param param{};
  int policy = SCHED_OTHER;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER) return;
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0) {
    made_batch = true;
    policy_before = policy;
  }
}

void end_batch() {
  if (!made_batch) return;
  made_batch = false;
  sched_param param{};
  pthread_setschedparam(pthread_self(), policy_before, &param);
}

// How often the first waiting search looks again whether the writer has gone quiet (the others are
// woken in turn).
constexpr std::chrono::milliseconds kRecheck(20);

}  // namespace

unsigned SearchGate::default_limit() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores - 1 : 1;
}

SearchGate& SearchGate::shared() {
  static SearchGate gate;
  return gate;
}

SearchGate::SearchGate(unsigned limit, double share, std::chrono::milliseconds quiet)
    : limit_(std::max(1u, limit)),
      share_(share > 0 ? share : kDefaultShare),
      quiet_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count()),
      last_write_ns_(now_ns() - quiet_ns_ - 1) {}

int64_t SearchGate::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SearchGate::note_writing() { last_write_ns_.store(now_ns(), std::memory_order_relaxed); }

bool SearchGate::writer_active() const {
  return now_ns() - last_write_ns_.load(std::memory_order_relaxed) <= quiet_ns_;
}

void SearchGate::set_limit(unsigned limit) {
  std::lock_guard lock(mutex_);
  limit_ = std::max(1u, limit);
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

void SearchGate::set_share(double share) {
  std::lock_guard lock(mutex_);
  if (share > 0) share_ = share;
  next_admit_ns_ = 0;
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

SearchGate::Pass SearchGate::enter() {
  if (passes_held > 0) {
    ++passes_held;
    return Pass(this, 0);
  }
  if (!writer_active()) {
    std::lock_guard lock(mutex_);
    ++running_;
    ++passes_held;
    return Pass(this, now_ns());
  }
  become_batch();
  std::unique_lock lock(mutex_);
  const int64_t t0 = now_ns();
  bool waited = false;
  Waiter me;
  queue_.push_back(&me);
  for (;;) {
    const int64_t now = now_ns();
    const bool first = queue_.front() == &me;
    if (first && running_ < limit_ && now >= next_admit_ns_) break;
    if (!writer_active()) break;  // the writer went quiet: no more reason to wait
    // The first in line waits for its time; the others for their turn (or the writer to stop).
    int64_t until = now + (first ? std::chrono::duration_cast<std::chrono::nanoseconds>(kRecheck).count() : quiet_ns_);
    if (first && running_ < limit_) until = std::min(until, next_admit_ns_);
    me.cv.wait_for(lock, std::chrono::nanoseconds(until - now));
    waited = true;
  }
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  ++running_;
  if (!queue_.empty()) queue_.front()->cv.notify_one();  // the next in line starts its own wait
  if (waited) {
    waited_.fetch_add(1, std::memory_order_relaxed);
    wait_ns_.fetch_add(static_cast<uint64_t>(now_ns() - t0), std::memory_order_relaxed);
  }
  ++passes_held;
  return Pass(this, now_ns());
}

void SearchGate::leave(int64_t start_ns) {
  if (--passes_held > 0) return;
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (share_ < 1.0 && writer_active()) {
      // The pause that keeps the searches' busy time within their share.
      const int64_t now = now_ns();
      const double busy = static_cast<double>(now - start_ns);
      const auto pause = static_cast<int64_t>(busy * (1.0 / share_ - 1.0) / limit_);
      next_admit_ns_ = std::max(next_admit_ns_, now) + pause;
    }
    if (!queue_.empty()) queue_.front()->cv.notify_one();
  }
  end_batch();
}

SearchGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave(start_ns_);
}
