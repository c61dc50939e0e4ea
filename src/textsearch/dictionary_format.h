// The layout of a sealed directory's "dictionary" sidecar, shared by its writer and its reader.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "textsearch/segment_coding.h"
#include "textsearch/segment_reader.h"

//
// "dictionary" (little-endian): a 72-byte header (magic "QDXDICT7", u64 forward_index size, u64
// inverted_index size, u32 documents, u32 terms, u32 skip blocks, u32 file hashes, u64 total
// length, u64 hash text bytes, u64 term slots, u64 pair bounds), then, each section starting at a
// multiple of 8:
//   short lengths: u16 per document, min(length, 65535), in the order of the documents;
//   documents: {i32 id, u32 record offset in forward_index, u64 length, u32 index of the
//     file hash, u32 zero}, ascending ids;
//   terms: {u32 offset of the term's string in inverted_index, u32 offset and u32 end of its
//     position entries, u32 entry count, u32 largest frequency, f32 smallest length per
//     occurrence (rounded down), u32 first skip block or ~0 when the term has at most 128
//     postings, u32 index of its first pair bound or ~0 when it has none, u32 its largest pair
//     bound}, ascending terms;
//   skip blocks: PostingsBlock;
//   file hashes: {u32 offset, u32 length} into the hash text that follows;
//   term slots: a power of two at least twice the terms, u32 each: 0 when empty, else 1 + the
//     index of a term in the low 24 bits and the top 8 bits of term_slot_hash(term) in the high
//     8 (with 2^24 - 1 terms or more, 1 + the index in all 32 bits); a term's probe starts at
//     term_slot_hash(term) modulo the slot count and moves one slot up;
//   block pair bounds: u8 per skip block, the largest pair bound of its entries;
//   pair bounds: u8 per position entry of the terms that have them (see PairBounds).

namespace dictionary_format {

using coding::load_u32;
using coding::load_u64;

static_assert(std::endian::native == std::endian::little, "the mapped layouts are little-endian");
static_assert(sizeof(PostingsBlock) == 16);

inline constexpr char kDictionaryMagic[] = "QDXDICT7";
constexpr size_t kDictionaryHeader = 72;
constexpr size_t kDocEntry = 24;
constexpr size_t kTermEntry = 36;
constexpr uint32_t kNoBlocks = 0xFFFFFFFFu;
constexpr uint32_t kNoPairs = 0xFFFFFFFFu;

inline size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }


struct DictionaryLayout {
  size_t docs, terms, blocks, hashes, blob, slots, block_pairs, pairs, short_lengths, total;
  uint32_t doc_count, term_count, block_count, hash_count;
  uint64_t forward_size, inverted_size, total_length, blob_size, slot_count, pair_count;

  // False when the header is not ours or the sections do not fit `size` bytes.
  bool read(const uint8_t* p, size_t size) {
    if (size < kDictionaryHeader || std::memcmp(p, kDictionaryMagic, 8) != 0) return false;
    forward_size = load_u64(p + 8);
    inverted_size = load_u64(p + 16);
    doc_count = load_u32(p + 24);
    term_count = load_u32(p + 28);
    block_count = load_u32(p + 32);
    hash_count = load_u32(p + 36);
    total_length = load_u64(p + 40);
    blob_size = load_u64(p + 48);
    slot_count = load_u64(p + 56);
    pair_count = load_u64(p + 64);
    if (blob_size > size || slot_count > size || pair_count > size || slot_count != slots_for(term_count)) {
      return false;
    }
    place();
    return total == size;
  }
  void place() {
    short_lengths = kDictionaryHeader;
    docs = align8(short_lengths + 2 * size_t{doc_count});
    terms = docs + kDocEntry * size_t{doc_count};
    blocks = align8(terms + kTermEntry * size_t{term_count});
    hashes = blocks + sizeof(PostingsBlock) * size_t{block_count};
    blob = hashes + 8 * size_t{hash_count};
    slots = align8(blob + blob_size);
    block_pairs = slots + 4 * slot_count;
    pairs = block_pairs + block_count;
    total = pairs + pair_count + 4;  // and the CRC-32C of everything before it
  }
  static uint64_t slots_for(uint64_t terms) {
    uint64_t n = 16;
    while (n < 2 * terms) n *= 2;
    return n;
  }
};

// Terms of a segment whose slots also carry 8 bits of their hash (which turn away most probes
// for an absent term without reading a term).
constexpr uint64_t kTaggedTerms = (uint64_t{1} << 24) - 1;

// The value of term i's slot.
inline uint32_t slot_value(size_t i, uint64_t hash, uint64_t term_count) {
  const auto index = static_cast<uint32_t>(i + 1);
  return term_count < kTaggedTerms ? index | static_cast<uint32_t>(hash >> 56) << 24 : index;
}

// FNV-1a: where a term's probe starts in the sidecar's term slots.
inline uint64_t term_slot_hash(std::string_view term) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : term) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace dictionary_format
