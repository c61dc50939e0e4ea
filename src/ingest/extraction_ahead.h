// Extraction running ahead of indexing: a few threads read the files of a batch through the
// extraction pool while the indexing thread adds them to the index in batch order.
//
// The children must never wait for work while there is work to give them. So, within a window
// of the files after the one the indexing thread waits for, the largest files start first (a
// large file started last would keep one child busy long after the others ran dry; the wider the
// window, the earlier the batch's largest files are read), except that
// the very file the indexing thread waits for is always started next. Threads are one more than
// the children, so that a file is ready for a child the moment it finishes one, also while the
// indexing thread adds an earlier file. The order of the index (ids, listed files) stays the
// batch's order: only the reading runs out of order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "ingest/extractors.h"

namespace ingest {

class ExtractionAhead {
 public:
  // Reads batch file `index` (called on the reading threads, several at once).
  using Fetch = std::function<PrefetchedFile(std::size_t index)>;

  struct Options {
    std::size_t threads = 3;
    // Files after the one awaited that may be read ahead (started or held when done). The
    // window comes into view a few files per start (see kSizesPerPick), so a window of the whole
    // batch costs no more than a small one.
    std::size_t window = 32;
    // Text of read files held for the indexing thread; past it only the awaited file starts,
    // past half of it the window's files start in batch order (they are taken soonest), so that
    // large files read early cannot fill it and leave a child without work.
    std::uint64_t max_held_bytes = 256ull << 20;
    // Called once, on the reading thread that starts it, when the batch's last file starts (not
    // when a stop ends the batch early): no further file of the batch will be read.
    std::function<void()> all_started;
  };

  // The size of batch file `index` in bytes (0 when unknown), asked once as the file comes
  // within the window.
  using Size = std::function<std::uint64_t(std::size_t index)>;

  // Reads the `count` files of a batch; reading starts at once.
  ExtractionAhead(std::size_t count, Size size, Fetch fetch, Options options);
  // stop()
  ~ExtractionAhead();
  ExtractionAhead(const ExtractionAhead&) = delete;
  ExtractionAhead& operator=(const ExtractionAhead&) = delete;

  // File `index` once read. Files are taken in order 0, 1, 2, ... each once. Rethrows what its
  // reading threw.
  PrefetchedFile take(std::size_t index);

  // Starts no further file and waits for the ones being read (a stopped pool ends them at once).
  void stop();

  // The order in which files were started so far (for tests).
  std::vector<std::size_t> start_order() const;

 private:
  enum class State { kWaiting, kReading, kDone, kTaken };
  struct Slot {
    State state = State::kWaiting;
    std::optional<PrefetchedFile> file;
    std::exception_ptr error;
    std::uint64_t held_bytes = 0;
    std::optional<std::uint64_t> size;
  };
  void reader();
  // The next file to start, or nullopt when none may start now. Called with mu_ held.
  std::optional<std::size_t> pick();
  // Removes a file that starts or is taken unread from the sized files. Called with mu_ held.
  void forget_sized(std::size_t index);
  // Largest first; of equal sizes, the earlier file.
  struct LargerFirst {
    bool operator()(const std::pair<std::uint64_t, std::size_t>& a,
                    const std::pair<std::uint64_t, std::size_t>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };
  // At most this many sizes are asked per start, so that no start waits for a whole batch of
  // them while the lock is held.
  static constexpr std::size_t kSizesPerPick = 64;

  const Size size_;
  const Fetch fetch_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;        // guarded by mu_
  std::size_t not_started_ = 0;    // guarded by mu_
  std::size_t next_take_ = 0;      // guarded by mu_
  std::uint64_t held_bytes_ = 0;   // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::vector<std::size_t> started_;  // guarded by mu_
  // Files [0, sized_end_) had their size asked; those of them still waiting, by size.
  std::size_t sized_end_ = 0;         // guarded by mu_
  std::set<std::pair<std::uint64_t, std::size_t>, LargerFirst> by_size_;  // guarded by mu_
  std::set<std::size_t> by_index_;    // the same files in batch order; guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace ingest
