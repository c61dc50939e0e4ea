/*
 * Reads byte ranges of files with pread and keeps each result in a process-wide
 * least-recently-used cache of 16 shards, keyed by a per-process file id and the offset of the
 * first range read. File::open hands out a descriptor only while the cache's open files stay under
 * an allowance taken from the descriptor limit, and only when the file's size and modification
 * time still match. A read looks its key up in one shard, reads on a miss, then inserts the shared
 * buffer and evicts until that shard fits a sixteenth of the budget.
 */
#include "textsearch/entry_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <unordered_map>

namespace entry_cache {
namespace {

std::atomic<size_t> g_budget{kDefaultBudget};
std::atomic<long> g_open_files{0};
std::atomic<bool> g_read_postings{false};
std::atomic<size_t> g_whole_read{kDefaultWholeRead};

// Descriptors this cache may hold: half of what the process may open (its soft limit raised to
// the hard one, up to 65536, the first time), so that reading source files never runs short.
long descriptor_allowance() {
  // Computed once, on the first open. Example: soft limit 1024, hard 4096 raises the soft limit to
  // 4096 and allows 2048; if getrlimit fails the allowance is 0 and every open is refused.
  static const long allowance = [] {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0L;
    if (files.rlim_cur != RLIM_INFINITY && (files.rlim_max == RLIM_INFINITY || files.rlim_max > files.rlim_cur)) {
      rlimit raised = files;
      raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(files.rlim_max, 65536);
      if (raised.rlim_cur > files.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    return files.rlim_cur == RLIM_INFINITY ? 32768L : static_cast<long>(files.rlim_cur / 2);
  }();
  return allowance;
}
// Ids start at 1 and only grow, so a new File never shares cache keys with an earlier one.
std::atomic<uint64_t> g_next_file{1};

struct Key {
  uint64_t file;
  uint64_t offset;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = k.file * 0x9E3779B97F4A7C15ull ^ k.offset;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// Least recently used first out, in shards so that concurrent queries rarely wait on each other.
class Shard {
 public:
  using Run = std::shared_ptr<const std::vector<uint8_t>>;
  Run find(const Key& k, uint32_t size) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(k);
    // A key found with a different size is a miss; the later add then leaves the old entry in
    // place.
    if (it == map_.end() || it->second->second->size() != size) return nullptr;
    // Moves the entry to the front, the most recently used end.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void add(const Key& k, const Run& run, size_t bound) {
    std::lock_guard lock(mutex_);
    // When two readers miss the same key, the first insert wins; the second still returns its own
    // buffer.
    if (map_.count(k)) return;
    order_.emplace_front(k, run);
    map_.emplace(k, order_.begin());
    bytes_ += cost(*run);
    evict_to(bound);
  }
  // Lets the least recently used runs go until the shard is within `bound`.
  void trim(size_t bound) {
    std::lock_guard lock(mutex_);
    evict_to(bound);
  }
  size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // Each run is charged 96 bytes beyond its data, so a 1000-byte run costs 1096.
  static size_t cost(const std::vector<uint8_t>& v) { return v.size() + 96; }
  // With a bound of 0 the run just added is let go at once; callers keep it alive through their
  // shared_ptr.
  void evict_to(size_t bound) {
    while (bytes_ > bound && !order_.empty()) {
      bytes_ -= cost(*order_.back().second);
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  std::mutex mutex_;
  std::list<std::pair<Key, Run>> order_;
  std::unordered_map<Key, std::list<std::pair<Key, Run>>::iterator, KeyHash> map_;
  size_t bytes_ = 0;
};

constexpr size_t kShards = 16;
Shard& shard(size_t i) {
  static Shard shards[kShards];
  return shards[i];
}
Shard& shard_of(const Key& k) { return shard(KeyHash{}(k) % kShards); }

}  // namespace

// A smaller budget takes effect at once, not only when each shard next adds a run.
void set_budget(size_t bytes) {
  g_budget.store(bytes, std::memory_order_relaxed);
  for (size_t i = 0; i < kShards; ++i) shard(i).trim(bytes / kShards);
}
size_t budget() { return g_budget.load(std::memory_order_relaxed); }
void set_read_postings(bool on) { g_read_postings.store(on, std::memory_order_relaxed); }
bool read_postings() { return g_read_postings.load(std::memory_order_relaxed); }
void set_whole_read(size_t bytes) { g_whole_read.store(bytes, std::memory_order_relaxed); }
size_t whole_read() { return g_whole_read.load(std::memory_order_relaxed); }

size_t cached_bytes() {
  size_t total = 0;
  for (size_t i = 0; i < kShards; ++i) total += shard(i).bytes();
  return total;
}

std::unique_ptr<File> File::open(const std::string& path, uint64_t size,
                                 std::chrono::system_clock::time_point modified) {
  // The slot is reserved before opening and given back on every failure. Example: with an
  // allowance of 2048 and 2048 already open, fetch_add returns 2048 and the open is refused.
  if (g_open_files.fetch_add(1, std::memory_order_relaxed) >= descriptor_allowance()) {
    g_open_files.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The modification time is compared to the nanosecond, in system_clock's own duration.
  const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size &&
                    std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))) == modified;
  if (!same) {
    if (fd >= 0) ::close(fd);
    g_open_files.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::unique_ptr<File>(new File(fd, size, g_next_file.fetch_add(1, std::memory_order_relaxed)));
}

File::~File() {
  ::close(fd_);
  g_open_files.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<const std::vector<uint8_t>> File::read(uint64_t offset, uint32_t size) const {
  // Written so that offset + size cannot overflow.
  if (offset > size_ || size > size_ - offset) return nullptr;
  const Range whole{offset, size};
  return read_ranges(&whole, 1);
}

std::shared_ptr<const std::vector<uint8_t>> File::read_ranges(const Range* ranges, size_t count) const {
  if (count == 0) return nullptr;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += ranges[i].size;
  // The cache compares sizes as u32, so a longer total is refused.
  if (total > UINT32_MAX) return nullptr;
  const Key key{id_, ranges[0].offset};
  Shard& shard = shard_of(key);
  if (auto run = shard.find(key, static_cast<uint32_t>(total))) return run;
  auto bytes = std::make_shared<std::vector<uint8_t>>(total);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    // On a failed read nothing is cached.
    if (!read_into(ranges[i].offset, bytes->data() + at, ranges[i].size)) return nullptr;
    at += ranges[i].size;
  }
  std::shared_ptr<const std::vector<uint8_t>> run = std::move(bytes);
  // Each shard holds a sixteenth of the budget: 48 MiB gives 3 MiB per shard.
  shard.add(key, run, budget() / kShards);
  return run;
}

bool File::read_into(uint64_t offset, void* out, size_t size) const {
  if (offset > size_ || size > size_ - offset) return false;
  auto* p = static_cast<uint8_t*>(out);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an I/O error, or the file was cut short under us
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace entry_cache
