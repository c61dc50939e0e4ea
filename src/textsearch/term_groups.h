// Term groups: one file per run of kGroupSize consecutive sealed segments that lists, for every
// key of those segments, the segments holding it with their sidecar term entries, side by side.
// A query reads a key's run for the whole group with one lookup instead of one hashed lookup per
// segment (segment_format.md, "term_groups/"). The files are derived data: the segment files stay
// the truth, and a group that is missing, damaged or does not describe the segments it is opened
// with is rebuilt in the background; until then its segments answer by their own lookups.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "textsearch/sealed_segment.h"
#include "textsearch/segment_reader.h"

class TermGroups;

class TermGroup {
 public:
  static constexpr size_t kGroupSize = 16;
  // Bytes of one entry of a key's run: u32 segment within the group, then bytes 4..36 of the
  // segment's sidecar term entry.
  static constexpr size_t kRunEntry = 36;
  // Key blocks are cut after this many bytes (a block holds at least one key).
  static constexpr size_t kBlockTarget = 4096;

  ~TermGroup();

  // The file's bytes for `segments` (each a clean sealed segment read in place); empty when a
  // segment's sidecar names a key outside its files.
  static std::string build(const std::vector<std::shared_ptr<const MappedSegment>>& segments);
  // Reads what the file says about itself (its segments' identities and the index of its key
  // blocks) with two reads; null when it is missing, not ours or damaged.
  static std::shared_ptr<TermGroup> open(const std::string& path);
  // The identities the file was built for, in group order.
  const std::vector<SidecarIdentity>& identities() const { return identities_; }
  // Whether the file describes these segments (same sizes and sidecar CRCs, same count).
  bool describes(const std::vector<std::shared_ptr<const MappedSegment>>& segments) const;
  // Binds the group to the segments it describes; their order is the group's.
  void bind(size_t first, std::vector<std::shared_ptr<const MappedSegment>> segments) {
    first_ = first;
    segments_ = std::move(segments);
  }
  // The position of the group's first segment among the index's sealed segments.
  size_t first() const { return first_; }
  const std::vector<std::shared_ptr<const MappedSegment>>& segments() const { return segments_; }

  // The key's run (empty when no segment of the group holds it), read with two reads. False when
  // the file could not be read or a block or run does not check: the caller then asks the
  // segments themselves. Any thread.
  bool lookup(std::string_view key, std::string& run) const;
  // Whether a lookup found a block or run that does not check (the group is then rebuilt).
  bool damaged() const { return damaged_.load(std::memory_order_relaxed); }

  // Who hears of damage found by a lookup (the keeper of the group, while it lives).
  struct Alarm {
    std::mutex mutex;
    TermGroups* owner = nullptr;
  };
  void set_alarm(std::shared_ptr<Alarm> alarm) { alarm_ = std::move(alarm); }

 private:
  bool fail() const;
  struct BlockRef {
    uint64_t offset;
    uint32_t length;
    uint32_t key_at;  // into first_keys_
    uint32_t key_size;
  };
  int fd_ = -1;
  uint64_t file_size_ = 0;
  uint64_t runs_at_ = 0;
  uint64_t tail_at_ = 0;
  size_t first_ = 0;
  std::vector<SidecarIdentity> identities_;
  std::vector<BlockRef> blocks_;
  std::string first_keys_;
  std::vector<std::shared_ptr<const MappedSegment>> segments_;
  mutable std::atomic<bool> damaged_{false};
  std::shared_ptr<Alarm> alarm_;
};

// The groups of one index directory: which are on disk and fresh, and a background thread that
// builds the missing or stale ones. Thread-safe.
class TermGroups {
 public:
  // The folder under the index directory holding the groups, "g<first segment>" each.
  static constexpr const char* kFolderName = "term_groups";

  TermGroups() = default;
  ~TermGroups();
  TermGroups(const TermGroups&) = delete;
  TermGroups& operator=(const TermGroups&) = delete;

  // Takes the sealed segments (ascending positions) after a load or a seal: opens the groups
  // on disk that describe them and starts building the missing or stale ones in the background.
  // With `read_only`, nothing is written: groups that cannot be opened are left out.
  void update(const std::string& dir, const std::vector<std::shared_ptr<ISegmentReader>>& sealed, bool read_only);
  // The groups usable now, ascending.
  std::shared_ptr<const std::vector<std::shared_ptr<const TermGroup>>> current() const;
  // Waits until no group is being built (tests, benchmarks).
  void wait_idle();
  // Stops the background work (the destructor does it too).
  void stop();
  // A group found damaged by a lookup: it is built again in the background.
  void damage_found();

 private:
  void work();
  // Starts (or wakes) the builder. REQUIRES: mutex_ held.
  void wake();

  std::shared_ptr<TermGroup::Alarm> alarm_ = std::make_shared<TermGroup::Alarm>();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<const std::vector<std::shared_ptr<const TermGroup>>> current_ =
      std::make_shared<std::vector<std::shared_ptr<const TermGroup>>>();
  // What the thread should build: the directory and the segments of every group position.
  std::string dir_;
  std::vector<std::shared_ptr<const MappedSegment>> wanted_;  // kGroupSize per group; nulls break a group
  uint64_t generation_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  bool read_only_ = false;
  std::thread thread_;
};
