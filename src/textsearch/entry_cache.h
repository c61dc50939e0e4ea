// Document records (and, when asked for, position entries) of the segments read in place, read
// with pread into a cache of bounded size: what a query reads of them is then held by the process
// only while it is cached (or in use), not as mapped pages that stay resident until let go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "textsearch/segment_reader.h"

namespace entry_cache {

// The default bound on the bytes of runs kept for later queries (runs a cursor still walks are
// kept while it does, beyond the bound).
constexpr size_t kDefaultBudget = size_t{48} << 20;
// Changes the bound for this process (0: nothing is kept after use).
void set_budget(size_t bytes);
size_t budget();
// Whether segments opened from now on read their position entries through the cache too (off by
// default: a query over many segments then costs a read per run it enters, several times the CPU
// of reading them mapped, for memory that stays bounded). Document records always are.
void set_read_postings(bool on);
bool read_postings();
// Bytes held by the cache now.
size_t cached_bytes();

// One file read through the cache. Opens its own descriptor.
class File : public EntryReader {
 public:
  // The file at `path`, which must still be the one of that size and modification time the
  // caller mapped; null when it cannot be opened or was replaced since (the caller then reads
  // it mapped).
  static std::unique_ptr<File> open(const std::string& path, uint64_t size,
                                    std::chrono::system_clock::time_point modified);
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::shared_ptr<const std::vector<uint8_t>> read(uint64_t offset, uint32_t size) const override;

 private:
  File(int fd, uint64_t size, uint64_t id) : fd_(fd), size_(size), id_(id) {}
  int fd_;
  uint64_t size_;
  uint64_t id_;  // unique in this process: the cache's key with the offset
};

}  // namespace entry_cache
