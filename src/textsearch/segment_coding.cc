/*
 * Helpers for writing and reading segment data: little-endian fixed-width values, length-prefixed
 * strings and vectors, and a Reader that checks bounds before each step. Doc ids are compressed as
 * variable-byte gaps in blocks. Each block keeps its last id, and the gaps run on across blocks.
 * writePositions turns variable-byte position gaps into absolute 32-bit positions. Large tables
 * are mapped in whole large pages, and freed tables go into a bounded, locked pool so the next
 * request of the same rounded size can reuse them.
 */
#include "textsearch/segment_coding.h"

#include <mutex>

#include "platform/platform.h"

namespace BinaryIO {

// Low word first, then high word; readValue64 reads them back in the same order.
void writeValue64(std::string& out, uint64_t v) {
  writeValue(out, static_cast<uint32_t>(v));
  writeValue(out, static_cast<uint32_t>(v >> 32));
}

void writeString(std::string& out, std::string_view s) {
  writeValue(out, static_cast<uint32_t>(s.size()));
  out.append(s.data(), s.size());
}

void writeVector(std::string& out, const std::vector<int32_t>& v) {
  writeValue(out, static_cast<uint32_t>(v.size()));
  for (int32_t x : v) writeValue(out, static_cast<uint32_t>(x));
}

// Example: the gap bytes 3, 2 become positions 3 and 5, stored as count 2 followed by the values 3
// and 5. The count is filled in after the loop, once it is known.
void writePositions(std::string& out, const uint8_t* begin, const uint8_t* end) {
  const size_t at = out.size();
  const size_t size = static_cast<size_t>(end - begin);
  // Each code takes at least one byte, so there are at most `size` values. The buffer is sized for
  // that worst case and trimmed to what was written.
  out.resize(at + 4 + 4 * size);  // a code takes at least one byte
  auto store = [](char* p, uint32_t v) {
    p[0] = static_cast<char>(v);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v >> 16);
    p[3] = static_cast<char>(v >> 24);
  };
  char* w = out.data() + at + 4;
  uint32_t value = 0;
  uint32_t count = 0;
  size_t pos = 0;
  while (pos < size) {
    // Most gaps take one byte.
    if (begin[pos] < 0x80) {
      value += begin[pos++];
    } else {
      value += Compression::decodeVB(begin, size, pos);
    }
    store(w, value);
    w += 4;
    ++count;
  }
  store(out.data() + at, count);
  out.resize(static_cast<size_t>(w - out.data()));
}

// Every read calls this before moving the cursor, so a short buffer throws FormatError and leaves
// the position unchanged.
void Reader::need(size_t n) const {
  if (n > remaining()) throw FormatError("unexpected end of data");
}

uint32_t Reader::readValue() {
  need(4);
  const auto* u = reinterpret_cast<const unsigned char*>(p_);
  // The bytes are assembled explicitly, so the result does not depend on the host's byte order or
  // on alignment.
  uint32_t v = uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
  p_ += 4;
  return v;
}

uint64_t Reader::readValue64() {
  uint64_t lo = readValue();
  uint64_t hi = readValue();
  return lo | hi << 32;
}

uint8_t Reader::readByte() {
  need(1);
  return static_cast<uint8_t>(*p_++);
}

// The view points into the underlying buffer and stays valid only as long as that buffer does.
std::string_view Reader::readStringView() {
  uint32_t n = readValue();
  need(n);
  std::string_view s(p_, n);
  p_ += n;
  return s;
}

std::string Reader::readString() { return std::string(readStringView()); }

void Reader::readVector(std::vector<int32_t>& out) {
  uint32_t n = readValue();
  // The length is checked before resize, so a corrupt count fails without allocating. The size_t
  // cast keeps n·4 from wrapping in 32 bits.
  need(static_cast<size_t>(n) * 4);
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(readValue());
}

void Reader::skip(size_t n) {
  need(n);
  p_ += n;
}

const char* Reader::take(size_t n) {
  need(n);
  const char* p = p_;
  p_ += n;
  return p;
}

}  // namespace BinaryIO

namespace Compression {

// Seven bits at a time, low bits first, with the high bit set on every byte but the last. Example:
// 300 becomes 0xAC 0x02.
void encodeVB(uint32_t value, std::vector<uint8_t>& bytes) {
  while (value >= 128) {
    bytes.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<uint8_t>(value));
}

// Reads at most five bytes (shifts 0 to 28). At the end of the data it returns what it has
// gathered so far.
uint32_t decodeVB(const uint8_t* bytes, size_t size, size_t& pos) {
  uint32_t result = 0;
  for (int shift = 0; shift <= 28; shift += 7) {
    if (pos >= size) return result;
    uint8_t b = bytes[pos++];
    result |= static_cast<uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return result;
  }
  throw std::runtime_error("VB decoding overflow.");
}

uint32_t decodeVB(const std::vector<uint8_t>& bytes, size_t& pos) {
  return decodeVB(bytes.data(), bytes.size(), pos);
}

std::vector<CompressedBlock> encodeColumn(const int32_t* ids, size_t n) {
  std::vector<CompressedBlock> blocks;
  // prev is not reset between blocks, so the first gap of each block is relative to the previous
  // block's last id. Example: ids 5 and 9 are written as 5 and 4.
  uint32_t prev = 0;
  for (size_t i = 0; i < n; i += kBlockSize) {
    CompressedBlock block;
    size_t end = std::min(n, i + kBlockSize);
    for (size_t j = i; j < end; ++j) {
      uint32_t id = static_cast<uint32_t>(ids[j]);
      encodeVB(id - prev, block.data);
      prev = id;
    }
    block.last_doc_id = static_cast<uint32_t>(ids[end - 1]);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Because gaps run on across blocks, base must be the last_doc_id of the preceding block, or 0 for
// the first block.
std::vector<int32_t> decodeBlock(const CompressedBlock& block, int32_t base) {
  std::vector<int32_t> out;
  out.reserve(kBlockSize);
  uint32_t value = static_cast<uint32_t>(base);
  size_t pos = 0;
  while (pos < block.data.size()) {
    value += decodeVB(block.data, pos);
    out.push_back(static_cast<int32_t>(value));
  }
  return out;
}

}  // namespace Compression

// Grows only when too small, adding an eighth of slack so that slightly larger later requests
// reuse the same storage. Large pages are advised over the whole capacity.
void coding::reserve_reused(std::string& buffer, size_t n) {
  if (buffer.capacity() >= n) return;
  buffer.reserve(n + n / 8);
  platform::advise_large_pages(buffer.data(), buffer.capacity());
}

namespace {

// Large-page memory given back by one segment or seal, kept for the next: memory the kernel hands
// out afresh must be cleared (and, on some machines, faulted in by the host too), which costs
// more than the writer's own work on it. Bounded; what does not fit is unmapped. What is kept is
// lent to the system (platform::lend_large), so an index that stops writing holds on to nothing
// the system needs.
class SpareTables {
 public:
  static SpareTables& get() {
    static SpareTables* spares = new SpareTables;  // never destroyed: writers may outlive statics
    return *spares;
  }
  // Only an exact size match is reused. The search runs from the back, so the most recently kept
  // table goes out first.
  void* take(size_t size) {
    std::lock_guard lock(mutex_);
    for (size_t i = spare_.size(); i-- > 0;) {
      if (spare_[i].second != size) continue;
      void* p = spare_[i].first;
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
      held_ -= size;
      return p;
    }
    return nullptr;
  }
  bool keep(void* p, size_t size) {
    std::lock_guard lock(mutex_);
    // Above 64 MiB held in total the table is refused, and unmap_table then unmaps it.
    if (held_ + size > kLimit) return false;
    platform::lend_large(p, size);
    spare_.emplace_back(p, size);
    held_ += size;
    return true;
  }

 private:
  static constexpr size_t kLimit = size_t{64} << 20;
  std::mutex mutex_;
  std::vector<std::pair<void*, size_t>> spare_;  // start, size (whole large pages)
  size_t held_ = 0;
};

size_t whole_large_pages(size_t bytes) {
  // Rounds up to whole large pages, treating 0 bytes as 1 so every table spans at least one page.
  // One byte over a page becomes two pages.
  return (std::max<size_t>(bytes, 1) + platform::kLargePage - 1) / platform::kLargePage * platform::kLargePage;
}

}  // namespace

void* coding::map_table(size_t bytes) {
  // map_table and unmap_table round the same way, so a returned table is filed under the size a
  // later request of similar size will ask for.
  const size_t size = whole_large_pages(bytes);
  if (void* p = SpareTables::get().take(size)) return p;
  return platform::map_large(size);
}

void coding::unmap_table(void* p, size_t bytes) {
  if (p == nullptr) return;
  const size_t size = whole_large_pages(bytes);
  if (!SpareTables::get().keep(p, size)) platform::unmap_large(p, size);
}
