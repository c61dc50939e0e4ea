/*
 * Reads a batch's files on a few threads, ahead of one consumer that takes them in batch order.
 * Every thread loops in reader(): under mu_ it claims a file through pick(), runs fetch_ without
 * the lock, then stores the file or its exception in that file's slot and wakes all waiters.
 * take() waits for the slot, hands it over and sets next_take_, which moves the window that pick()
 * chooses from. held_bytes_ counts the text of finished, untaken files and limits how far reading
 * runs ahead.
 */
#include "ingest/extraction_ahead.h"

#include <algorithm>

#include "ingest/extraction_trace.h"

namespace ingest {
namespace {

// Bytes of extracted text only, which is the measure held_bytes_ and max_held_bytes use; a file
// without a result counts 0.
std::uint64_t text_bytes(const PrefetchedFile& file) {
  std::uint64_t n = 0;
  if (file.result) {
    for (const ExtractedUnit& unit : file.result->units) n += unit.text.size();
  }
  return n;
}

}  // namespace

ExtractionAhead::ExtractionAhead(std::size_t count, Size size, Fetch fetch, Options options)
    : size_(std::move(size)), fetch_(std::move(fetch)), options_(options), slots_(count),
      not_started_(count) {
  // The thread count is clamped to between 1 and the number of files, so 3 threads for 2 files
  // become 2; an empty batch starts none.
  const std::size_t threads = std::clamp<std::size_t>(options_.threads, 1, std::max<std::size_t>(count, 1));
  for (std::size_t i = 0; i < threads && count > 0; ++i) threads_.emplace_back([this] { reader(); });
}

ExtractionAhead::~ExtractionAhead() { stop(); }

// A thread already inside fetch_ finishes that read before join returns; the joinable check keeps
// a second call from joining again.
void ExtractionAhead::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<std::size_t> ExtractionAhead::start_order() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::optional<std::size_t> ExtractionAhead::pick() {
  const std::size_t front = next_take_;
  if (front >= slots_.size()) return std::nullopt;
  // The awaited file starts first, whatever the held bytes or the window.
  if (slots_[front].state == State::kWaiting) {
    forget_sized(front);
    return front;
  }
  if (held_bytes_ > options_.max_held_bytes) return std::nullopt;
  // The window only ever moves on, so every file sized so far lies within it.
  const std::size_t end = std::min(slots_.size(), front + 1 + options_.window);
  // sized_end_ also moves past files that are not waiting or lie at or before front, without
  // asking their size.
  for (std::size_t asked = 0; sized_end_ < end && asked < kSizesPerPick; ++sized_end_) {
    Slot& slot = slots_[sized_end_];
    if (sized_end_ <= front || slot.state != State::kWaiting) continue;
    slot.size = size_(sized_end_);
    by_size_.insert({*slot.size, sized_end_});
    by_index_.insert(sized_end_);
    ++asked;
  }
  if (by_size_.empty()) return std::nullopt;
  // Past half the limit the earliest sized file starts, because it is taken soonest; otherwise the
  // largest, and of equal sizes the earlier one.
  const std::size_t best =
      held_bytes_ > options_.max_held_bytes / 2 ? *by_index_.begin() : by_size_.begin()->second;
  forget_sized(best);
  return best;
}

void ExtractionAhead::forget_sized(std::size_t index) {
  // A file started as the awaited one before its size was asked has no entry to remove.
  if (!slots_[index].size) return;
  by_size_.erase({*slots_[index].size, index});
  by_index_.erase(index);
}

void ExtractionAhead::reader() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::optional<std::size_t> chosen;
    bool stalled = false;
    // The predicate runs pick() on every wake-up, and a non-empty answer claims that file.
    cv_.wait(lock, [&] {
      if (stopping_ || not_started_ == 0) return true;
      chosen = pick();
      if (!chosen && !stalled) {
        stalled = true;
        extraction_trace("stall", static_cast<long>(next_take_),
                         held_bytes_ > options_.max_held_bytes ? "held" : "window");
      }
      return chosen.has_value();
    });
    if (!chosen) return;
    const std::size_t i = *chosen;
    slots_[i].state = State::kReading;
    --not_started_;
    started_.push_back(i);
    // This is read under the lock, so only one thread sees the count reach zero; the callback runs
    // after unlocking.
    const bool last_to_start = not_started_ == 0;
    lock.unlock();
    if (last_to_start && options_.all_started) options_.all_started();
    std::optional<PrefetchedFile> file;
    std::exception_ptr error;
    try {
      file = fetch_(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    Slot& slot = slots_[i];
    // Stored per slot so that take() subtracts exactly what was added here.
    slot.held_bytes = file ? text_bytes(*file) : 0;
    held_bytes_ += slot.held_bytes;
    slot.file = std::move(file);
    slot.error = error;
    slot.state = State::kDone;
    cv_.notify_all();
  }
}

PrefetchedFile ExtractionAhead::take(std::size_t index) {
  extraction_trace("await", static_cast<long>(index));
  std::unique_lock lock(mu_);
  Slot& slot = slots_.at(index);
  // A file already being read when stop() is called is still waited for until its read finishes.
  cv_.wait(lock, [&] {
    return slot.state == State::kDone || (stopping_ && slot.state == State::kWaiting);
  });
  // The window's front moves here, which lets pick() admit a further file.
  next_take_ = index + 1;
  extraction_trace("got", static_cast<long>(index));
  if (slot.state == State::kWaiting) {
    // Never started: the reading was stopped before this file came up.
    forget_sized(index);
    slot.state = State::kTaken;
    // Counting this file as started lets readers blocked in the wait see that none remain and
    // exit.
    --not_started_;
    cv_.notify_all();
    PrefetchedFile none;
    none.result = ExtractionResult{};
    none.result->message = "the extraction pool is stopped";
    return none;
  }
  slot.state = State::kTaken;
  held_bytes_ -= slot.held_bytes;
  std::exception_ptr error = std::exchange(slot.error, nullptr);
  std::optional<PrefetchedFile> file = std::move(slot.file);
  slot.file.reset();
  cv_.notify_all();  // the window moved on
  lock.unlock();
  // A read's exception reaches the caller here, after the lock is released.
  if (error) std::rethrow_exception(error);
  return std::move(*file);
}

}  // namespace ingest
