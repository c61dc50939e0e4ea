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
// Whether segments opened from now on read their position entries, and what finds them in the
// sidecar (skip blocks, pair bounds, the chunks checked), through the cache too; their short
// lengths and record offsets are then copied at the open. Off by default. Mapped, every page a
// query touches stays resident until let go, and the system maps whole runs of cached pages
// around each one (up to 2 MiB at a time for files it holds in large pieces): resident memory
// grows towards the index's size. Read, it stays within the cache's bound, but at a million
// pages the keys' postings outgrow any cache of a few hundred MiB and each query reads again
// most of what it walks (several times the CPU of the mapped walk). Document records always are
// read through it.
void set_read_postings(bool on);
bool read_postings();
// A key's position entries in a segment are read in one go when they take at most this many
// bytes (a read per run of 128 costs more than the bytes it saves), else a run at a time.
constexpr size_t kDefaultWholeRead = size_t{256} << 10;
void set_whole_read(size_t bytes);
size_t whole_read();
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
  // Several ranges of the file, side by side in one buffer, cached as one under the first's
  // offset (which no other call may use for other ranges); null when one cannot be read.
  struct Range {
    uint64_t offset;
    uint32_t size;
  };
  std::shared_ptr<const std::vector<uint8_t>> read_ranges(const Range* ranges, size_t count) const;
  // Reads [offset, offset + size) into `out` without the cache; false when they cannot be read.
  bool read_into(uint64_t offset, void* out, size_t size) const;

 private:
  File(int fd, uint64_t size, uint64_t id) : fd_(fd), size_(size), id_(id) {}
  int fd_;
  uint64_t size_;
  uint64_t id_;  // unique in this process: the cache's key with the offset
};

}  // namespace entry_cache
