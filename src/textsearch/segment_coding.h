// The coding helpers every part of the engine shares: little-endian values, variable-byte
// codes, and the byte-string sort the segment files are ordered by.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Little-endian primitives. Writers append to a byte buffer; Reader parses a byte range and throws
// FormatError when a value would run past the end, so no stored length is trusted.
namespace BinaryIO {

struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void writeValue(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}
void writeValue64(std::string& out, uint64_t v);
void writeString(std::string& out, std::string_view s);
void writeVector(std::string& out, const std::vector<int32_t>& v);
// Writes, as an id list, the positions held as variable-byte gaps in [begin, end): the same
// bytes as decode_positions followed by writeVector.
void writePositions(std::string& out, const uint8_t* begin, const uint8_t* end);

class Reader {
 public:
  Reader(const char* data, size_t size) : p_(data), end_(data + size), begin_(data) {}
  bool at_end() const { return p_ == end_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  uint32_t readValue();
  uint64_t readValue64();
  uint8_t readByte();
  std::string readString();
  std::string_view readStringView();
  // Reads an id list; `out` is cleared first.
  void readVector(std::vector<int32_t>& out);
  void skip(size_t n);
  const char* take(size_t n);  // the next n bytes

 private:
  void need(size_t n) const;
  const char* p_;
  const char* end_;
  const char* begin_;
};

}  // namespace BinaryIO

namespace Compression {

struct CompressedBlock {
  uint32_t last_doc_id = 0;
  std::vector<uint8_t> data;  // variable-byte id gaps of up to 128 ids
};

inline constexpr size_t kBlockSize = 128;

// Appends the unsigned LEB128 code of the value.
void encodeVB(uint32_t value, std::vector<uint8_t>& bytes);
// Decodes one value at pos and advances pos; stops early at the end of the bytes. Throws
// std::runtime_error("VB decoding overflow.") after five continuation bytes.
uint32_t decodeVB(const std::vector<uint8_t>& bytes, size_t& pos);
uint32_t decodeVB(const uint8_t* bytes, size_t size, size_t& pos);
// The blocks of an ascending id column: gaps chained across blocks, the first gap from 0.
std::vector<CompressedBlock> encodeColumn(const int32_t* ids, size_t n);
// Decodes a block's gaps, starting from base.
std::vector<int32_t> decodeBlock(const CompressedBlock& block, int32_t base);

}  // namespace Compression

namespace coding {

inline constexpr size_t kNpos = static_cast<size_t>(-1);

static_assert(std::endian::native == std::endian::little, "the engine's layouts are little-endian");

// A little-endian u32 at any alignment.
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The largest float not above v (v >= 0): how bounds are rounded when they are stored as floats.
inline float round_down(double v) {
  float f = static_cast<float>(v);
  // Rounded up: the next float towards zero (f > v >= 0, so f is positive).
  if (static_cast<double>(f) > v) f = std::bit_cast<float>(std::bit_cast<uint32_t>(f) - 1);
  return f;
}

// Makes room for `n` bytes in a buffer that is kept and filled again and again (a flush's or a
// seal's output): when it must grow it grows by an eighth more than asked, so that a slightly
// larger next round fits, and its fresh memory is asked to be backed by large pages.
void reserve_reused(std::string& buffer, size_t n);

// Memory of its own for a large table (see LargeTableAllocator): whole large pages, not cleared
// (it may have served an earlier table of the writer). Give it back with unmap_table.
void* map_table(size_t bytes);
void unmap_table(void* p, size_t bytes);

// An allocator for the writer's large tables (a segment's columns, a seal's term figures): from
// 256 KiB on they get memory of their own, backed by large pages where the system offers them (a
// segment or a seal fills tens of megabytes once, and each 4 KiB page touched for the first time
// costs a fault); smaller ones come from new.
template <class T>
struct LargeTableAllocator {
  using value_type = T;
  static constexpr size_t kLargeFrom = size_t{256} << 10;
  LargeTableAllocator() = default;
  template <class U>
  LargeTableAllocator(const LargeTableAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) >= kLargeFrom) return static_cast<T*>(map_table(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) >= kLargeFrom) {
      unmap_table(p, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  bool operator==(const LargeTableAllocator<U>&) const { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargeTableAllocator<T>>;

}  // namespace coding

// One item's place in sort_by_string_key: its key's first 16 bytes, big-endian, and its index.
struct StringSortKey {
  uint64_t hi, lo;
  size_t index;
};

// Sorts items by a byte string (the order of std::string's operator<): by a 16-byte big-endian
// prefix first (keys with a field prefix share their first bytes), comparing whole strings only
// when prefixes are equal. Keys must be distinct for the order to be fully determined. `scratch`
// is working space a caller that sorts again and again keeps between calls.
template <typename T, typename A, typename KeyOf>
void sort_by_string_key(std::vector<T, A>& items, KeyOf key_of, std::vector<StringSortKey>& scratch) {
  std::vector<StringSortKey>& keys = scratch;
  keys.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view s = key_of(items[i]);
    unsigned char b[16] = {};
    std::memcpy(b, s.data(), std::min<size_t>(16, s.size()));
    uint64_t hi = 0, lo = 0;
    for (int j = 0; j < 8; ++j) {
      hi = hi << 8 | b[j];
      lo = lo << 8 | b[8 + j];
    }
    keys[i] = {hi, lo, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const StringSortKey& a, const StringSortKey& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return std::string_view(key_of(items[a.index])) < std::string_view(key_of(items[b.index]));
  });
  // Items move to their places in place, one cycle of the permutation at a time: place i takes
  // the item at keys[i].index (a place that is done is marked with kDone).
  constexpr size_t kDone = static_cast<size_t>(-1);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].index == kDone) continue;
    if (keys[i].index == i) {
      keys[i].index = kDone;
      continue;
    }
    T held = std::move(items[i]);
    size_t place = i;
    for (;;) {
      const size_t from = keys[place].index;
      keys[place].index = kDone;
      if (from == i) {
        items[place] = std::move(held);
        break;
      }
      items[place] = std::move(items[from]);
      place = from;
    }
  }
}

template <typename T, typename A, typename KeyOf>
void sort_by_string_key(std::vector<T, A>& items, KeyOf key_of) {
  std::vector<StringSortKey> scratch;
  sort_by_string_key(items, key_of, scratch);
}
