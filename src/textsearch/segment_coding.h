// The coding helpers every part of the engine shares: little-endian values, variable-byte
// codes, and the byte-string sort the segment files are ordered by.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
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

}  // namespace coding

// Sorts items by a byte string (the order of std::string's operator<): by a 16-byte big-endian
// prefix first (keys with a field prefix share their first bytes), comparing whole strings only
// when prefixes are equal. Keys must be distinct for the order to be fully determined.
template <typename T, typename KeyOf>
void sort_by_string_key(std::vector<T>& items, KeyOf key_of) {
  struct Entry {
    uint64_t hi, lo;
    size_t index;
  };
  std::vector<Entry> keys(items.size());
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
  std::sort(keys.begin(), keys.end(), [&](const Entry& a, const Entry& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return std::string_view(key_of(items[a.index])) < std::string_view(key_of(items[b.index]));
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const Entry& k : keys) sorted.push_back(std::move(items[k.index]));
  items = std::move(sorted);
}
