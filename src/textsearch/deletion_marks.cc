/*
 * Keeps marked ids as sorted, disjoint, non-touching runs, answers membership by binary search and
 * counts by a linear scan, and rebuilds the run list on each add. Encoding writes magic, count,
 * runs and a CRC; decode accepts only bytes whose checksum, size and run order keep that
 * invariant.
 */
#include "textsearch/deletion_marks.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "textsearch/file_records.h"
#include "textsearch/sealed_segment.h"

namespace {

constexpr char kMagic[] = "QXDEL001";  // 8 bytes on disk

// Computed in 64 bits, since first + count can pass INT32_MAX by one.
int64_t end_of(const DeletionMarks::Run& r) { return static_cast<int64_t>(r.first) + r.count; }

}  // namespace

bool DeletionMarks::contains(int32_t id) const {
  if (runs_.empty()) return false;
  // Finds the first run starting after id; only the run before it can hold id. With runs 10..16
  // and 19..21, id 16 steps back to 10..16 and is inside.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), id, [](int32_t v, const Run& r) { return v < r.first; });
  if (it == runs_.begin()) return false;
  --it;
  return id < end_of(*it);
}

size_t DeletionMarks::count_in(int32_t lo, int32_t hi) const {
  size_t n = 0;
  for (const Run& r : runs_) {
    // Intersects [lo, hi] with each run: runs 10..16 and 19..21 with [12, 20] give 5 + 2 = 7.
    const int64_t a = std::max<int64_t>(r.first, lo);
    const int64_t b = std::min<int64_t>(end_of(r) - 1, hi);
    if (a <= b) n += static_cast<size_t>(b - a + 1);
  }
  return n;
}

bool DeletionMarks::add(int32_t first, uint32_t count) {
  if (count == 0 || first < 0) return false;
  int64_t a = first;
  // b is the exclusive end, clamped so no marked id passes INT32_MAX.
  int64_t b = std::min<int64_t>(static_cast<int64_t>(first) + count, int64_t{INT32_MAX} + 1);
  // When every id in the range is already marked, runs_ is left as it is and false is returned.
  if (count_in(first, static_cast<int32_t>(b - 1)) == static_cast<size_t>(b - a)) return false;
  std::vector<Run> out;
  out.reserve(runs_.size() + 1);
  bool placed = false;
  for (const Run& r : runs_) {
    // A run ending exactly at a, or starting exactly at b, touches the new range and is merged:
    // with 10..14 present, adding 15..16 widens it to 10..16.
    if (end_of(r) < a) {
      out.push_back(r);
    } else if (r.first > b) {
      if (!placed) out.push_back({static_cast<int32_t>(a), static_cast<uint32_t>(b - a)});
      placed = true;
      out.push_back(r);
    } else {  // overlapping or touching: merged
      a = std::min<int64_t>(a, r.first);
      b = std::max<int64_t>(b, end_of(r));
    }
  }
  // Reached when every run lies before the new one or was merged into it.
  if (!placed) out.push_back({static_cast<int32_t>(a), static_cast<uint32_t>(b - a)});
  runs_ = std::move(out);
  return true;
}

bool DeletionMarks::add(const std::vector<int32_t>& ids) {
  std::vector<int32_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  bool any = false;
  // Each stretch of consecutive ids becomes one run: {3, 2, 19, 21, 2} gives 2..3, 19 and 21.
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[j - 1] + 1) ++j;
    any |= add(sorted[i], static_cast<uint32_t>(j - i));
    i = j;
  }
  return any;
}

std::string DeletionMarks::encode() const {
  std::string out(kMagic, 8);
  BinaryIO::writeValue(out, static_cast<uint32_t>(runs_.size()));
  for (const Run& r : runs_) {
    BinaryIO::writeValue(out, static_cast<uint32_t>(r.first));
    BinaryIO::writeValue(out, r.count);
  }
  BinaryIO::writeValue(out, file_records::crc32(out));
  return out;
}

std::optional<DeletionMarks> DeletionMarks::decode(std::string_view bytes) {
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, 8) != 0) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  BinaryIO::Reader tail(bytes.data() + body.size(), 4);
  // The CRC covers magic, count and runs, so a changed byte anywhere before the last four fails
  // here.
  if (file_records::crc32(body) != tail.readValue()) return std::nullopt;
  BinaryIO::Reader r(body.data() + 8, body.size() - 8);
  DeletionMarks marks;
  try {
    const uint32_t n = r.readValue();
    // The count must account for exactly the remaining bytes, 8 per run; size_t keeps n * 8 from
    // wrapping.
    if (r.remaining() != size_t{n} * 8) return std::nullopt;
    int64_t last_end = -1;
    for (uint32_t i = 0; i < n; ++i) {
      // Braced initialisation reads first before count.
      Run run{static_cast<int32_t>(r.readValue()), r.readValue()};
      // first <= last_end also refuses a run touching the previous one, keeping the invariant add
      // relies on.
      if (run.first < 0 || run.count == 0 || run.first <= last_end ||
          end_of(run) > int64_t{INT32_MAX} + 1) {
        return std::nullopt;
      }
      last_end = end_of(run);
      marks.runs_.push_back(run);
    }
  } catch (const BinaryIO::FormatError&) {
    return std::nullopt;
  }
  return marks;
}
