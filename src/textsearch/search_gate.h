// Admission of searches while documents are being indexed. Searches are cheap one by one, but many
// of them at once can take every core, and the indexing thread then gets only its share among
// them: indexing crawls while the searches go on. While a writer is indexing (it added a document
// or flushed within the last `quiet` interval):
//   - at most `limit` searches score at once, the others wait their turn, first come first served;
//   - searches together are busy at most `share` of the time per pass slot: after a search that
//     took t, the next one starts no sooner than t * (1 / share - 1) / limit later;
//   - a search scores as a batch thread, which does not preempt the writer when it wakes.
// Once the writer has been quiet that long, every search goes through at once. A search never
// waits for the writer itself, only for other searches, and a thread already holding a pass
// enters again without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class SearchGate {
 public:
  // max(1, cores - 1): the writer keeps a core of its own.
  static unsigned default_limit();
  // The gate of the process: CPU is shared by every index of it.
  static SearchGate& shared();

  static constexpr double kDefaultShare = 0.5;
  explicit SearchGate(unsigned limit = default_limit(), double share = kDefaultShare,
                      std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));
  SearchGate(const SearchGate&) = delete;
  SearchGate& operator=(const SearchGate&) = delete;

  // A search's right to score; released when destroyed.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_), start_ns_(other.start_ns_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class SearchGate;
    Pass(SearchGate* gate, int64_t start_ns) : gate_(gate), start_ns_(start_ns) {}
    SearchGate* gate_ = nullptr;
    int64_t start_ns_ = 0;
  };

  // Waits, while a writer is active and `limit` searches are scoring, until it is this one's turn.
  Pass enter();
  // Called by the writer as it works: indexing goes on.
  void note_writing();
  // Whether a writer has worked within the quiet interval.
  bool writer_active() const;

  unsigned limit() const { return limit_; }
  double share() const { return share_; }
  // Both take effect for the next admission; a share of 1 or more lets searches run back to back.
  void set_limit(unsigned limit);
  void set_share(double share);
  // Searches that had to wait, and their total wait, since the gate was made.
  uint64_t waited() const { return waited_.load(std::memory_order_relaxed); }
  double wait_seconds() const { return static_cast<double>(wait_ns_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  struct Waiter {
    std::condition_variable cv;
  };
  void leave(int64_t start_ns);
  static int64_t now_ns();

  std::mutex mutex_;
  std::deque<Waiter*> queue_;
  unsigned running_ = 0;
  unsigned limit_;
  double share_;
  int64_t next_admit_ns_ = 0;  // no admission while the writer works before this
  const int64_t quiet_ns_;
  std::atomic<int64_t> last_write_ns_;
  std::atomic<uint64_t> waited_{0};
  std::atomic<uint64_t> wait_ns_{0};
};
