// The ids whose documents no longer count: pages of a file that was only partly written, pages
// whose stored text was lost, pages of a file that is gone. Documents are never removed from a
// segment; a mark hides them from searches, lookups and counts, so ids stay dense and every
// directory keeps its run of ids. Persisted in the index directory as "deleted_ids" (see
// segment_format.md).
//
// A DeletionMarks value is immutable once shared: the index swaps in a new one when marks are
// added, so readers can hold one without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class DeletionMarks {
 public:
  static constexpr char kFileName[] = "deleted_ids";

  // A run of marked ids: first .. first + count - 1.
  struct Run {
    int32_t first = 0;
    uint32_t count = 0;
    bool operator==(const Run&) const = default;
  };

  bool empty() const { return runs_.empty(); }
  bool contains(int32_t id) const;
  // Marked ids in [lo, hi].
  size_t count_in(int32_t lo, int32_t hi) const;
  size_t size() const { return count_in(INT32_MIN, INT32_MAX); }
  const std::vector<Run>& runs() const { return runs_; }

  // Adds ids first .. first + count - 1 (merged with touching runs). True when anything was new.
  bool add(int32_t first, uint32_t count);
  bool add(const std::vector<int32_t>& ids);

  // Magic "QXDEL001", u32 run count, runs (i32 first, u32 count; ascending, disjoint, not
  // touching), u32 CRC-32 of everything before it.
  std::string encode() const;
  // Nullopt when the bytes do not check (wrong magic or size, a bad checksum, runs out of order).
  static std::optional<DeletionMarks> decode(std::string_view bytes);

  bool operator==(const DeletionMarks&) const = default;

 private:
  std::vector<Run> runs_;  // ascending, disjoint, not touching
};
