// Writing a sealed directory: its files encoded in one pass with the "dictionary" sidecar, the
// sidecar built again from finished files, and the files written down.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>

#include "platform/platform.h"
#include "textsearch/dictionary_format.h"
#include "textsearch/file_records.h"
#include "textsearch/sealed_segment.h"

using namespace dictionary_format;

using coding::kNpos;
using coding::load_u32;
using coding::load_u64;
using coding::round_down;

namespace {


void put_u32(std::string& out, size_t at, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  std::memcpy(out.data() + at, b, 4);
}

void put_u64(std::string& out, size_t at, uint64_t v) {
  put_u32(out, at, static_cast<uint32_t>(v));
  put_u32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

using DocInfo = SealedFilesBuilder::DocInfo;
using TermInfo = SealedFilesBuilder::TermInfo;

// A proximity sum, counted exactly in twelfths (its terms 1, 1/2, 1/3 and 1/4 are 12, 6, 4 and 3
// of them), rounded up to whole quarters; kNoPairBound when that is past 254.
uint8_t quarters_up(uint64_t twelfths) {
  const uint64_t q = (twelfths + 2) / 3;
  return q > 254 ? PostingCursor::kNoPairBound : static_cast<uint8_t>(q);
}

// How close a term comes to any other term, document by document: what lets a query of two
// common words pass over the documents where they are not near each other without reading the
// positions of both. Only bare terms (keys without '_': the field-qualified keys get none) have
// them. For a bare term t in document d the bound is the largest, over every other bare term u
// of d, of sum over positions x of t and y of u with 1 <= |x - y| <= 4 of 1 / |x - y| (the
// proximity sum of the pair), in quarters rounded up. A document whose positions are not each
// below its length and held by one bare term only leaves its entries without a bound.
struct PairBounds {
  coding::LargeVector<uint8_t> entries;  // the bare terms' entries, in term then entry order
  std::vector<uint32_t> term_at;    // per term: its first entry in `entries`, or kNoPairs
  std::vector<uint8_t> term_max;    // per term
  std::vector<uint8_t> block_max;   // per skip block
};

PairBounds compute_pair_bounds(std::string_view inverted, const std::vector<DocInfo>& docs,
                               const coding::LargeVector<TermInfo>& terms, size_t block_count) {
  constexpr uint8_t kNone = PostingCursor::kNoPairBound;
  PairBounds out;
  out.term_at.assign(terms.size(), kNoPairs);
  out.term_max.assign(terms.size(), kNone);
  out.block_max.assign(block_count, kNone);
  const auto* bytes = reinterpret_cast<const uint8_t*>(inverted.data());
  const bool dense = !docs.empty() && int64_t{docs.back().id} - docs.front().id + 1 == static_cast<int64_t>(docs.size());
  auto doc_index = [&](int32_t id) -> size_t {
    if (docs.empty() || id < docs.front().id || id > docs.back().id) return SIZE_MAX;
    if (dense) return static_cast<size_t>(int64_t{id} - docs.front().id);
    auto it = std::lower_bound(docs.begin(), docs.end(), id, [](const DocInfo& d, int32_t v) { return d.id < v; });
    return it != docs.end() && it->id == id ? static_cast<size_t>(it - docs.begin()) : SIZE_MAX;
  };
  // Each whole entry of a bare term: `fn(term, entry, offset of the entry)`.
  auto each_entry = [&](auto&& fn) {
    for (size_t t = 0; t < terms.size(); ++t) {
      if (out.term_at[t] == kNoPairs) continue;
      size_t at = terms[t].entries_at;
      const size_t end = terms[t].entries_end;
      for (uint32_t e = 0; e < terms[t].count && at <= end && end - at >= 8; ++e) {
        const uint32_t tf = load_u32(bytes + at + 4);
        if ((end - at - 8) / 4 < tf) break;
        fn(t, e, at);
        at += 8 + 4 * size_t{tf};
      }
    }
  };
  size_t total = 0;
  for (size_t t = 0; t < terms.size(); ++t) {
    const uint32_t n = load_u32(bytes + terms[t].name_at);
    const std::string_view name(inverted.data() + terms[t].name_at + 4, n);
    if (name.find('_') != std::string_view::npos || total + terms[t].count >= kNoPairs) continue;
    out.term_at[t] = static_cast<uint32_t>(total);
    total += terms[t].count;
  }
  out.entries.assign(total, kNone);

  // The bare terms' entries of each document: (index in `entries`, offset of the entry).
  std::vector<uint32_t> first(docs.size() + 1, 0);
  each_entry([&](size_t, uint32_t, size_t at) {
    const size_t d = doc_index(static_cast<int32_t>(load_u32(bytes + at)));
    if (d != SIZE_MAX) ++first[d + 1];
  });
  for (size_t d = 0; d < docs.size(); ++d) first[d + 1] += first[d];
  coding::LargeVector<std::pair<uint32_t, uint32_t>> refs(first.back());
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    each_entry([&](size_t t, uint32_t e, size_t at) {
      const size_t d = doc_index(static_cast<int32_t>(load_u32(bytes + at)));
      if (d != SIZE_MAX) refs[fill[d]++] = {out.term_at[t] + e, static_cast<uint32_t>(at)};
    });
  }

  static constexpr uint32_t kTwelfths[5] = {0, 12, 6, 4, 3};  // of 1 / distance
  constexpr size_t kPad = 4;      // empty places before and after the document's positions
  // By position + kPad: the entry (of this document) holding it, or n (a spare entry) when none.
  std::vector<uint32_t> holder;
  // By entry, and the spare at n: its proximity sum with the entry being looked at. The walk adds
  // every neighbour without a test: neighbours that are empty or the entry itself add to the
  // spare, which never counts.
  std::vector<uint32_t> sum;
  std::vector<uint32_t> touched;
  for (size_t d = 0; d < docs.size(); ++d) {
    const uint32_t begin = first[d];
    const uint32_t n = first[d + 1] - begin;
    const uint64_t length = docs[d].length;
    if (n == 0 || length > (uint64_t{1} << 24)) continue;
    const uint32_t none = n;
    holder.assign(static_cast<size_t>(length) + 2 * kPad, none);
    bool sound = true;
    size_t positions = 0;
    for (uint32_t k = 0; k < n && sound; ++k) {
      const uint8_t* entry = bytes + refs[begin + k].second;
      const uint32_t tf = load_u32(entry + 4);
      positions = std::max<size_t>(positions, tf);
      for (uint32_t i = 0; i < tf; ++i) {
        const uint32_t x = load_u32(entry + 8 + 4 * size_t{i});  // a negative position is past the length
        if (x >= length || holder[x + kPad] != none) {
          sound = false;
          break;
        }
        holder[x + kPad] = k;
      }
    }
    if (!sound) continue;
    sum.assign(size_t{n} + 1, 0);
    if (touched.size() < 8 * positions) touched.resize(8 * positions);
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* entry = bytes + refs[begin + k].second;
      const uint32_t tf = load_u32(entry + 4);
      uint32_t* t = touched.data();
      for (uint32_t i = 0; i < tf; ++i) {
        const uint32_t* around = holder.data() + load_u32(entry + 8 + 4 * size_t{i}) + kPad;
        for (size_t j = 1; j <= 4; ++j) {
          const uint32_t before = around[-static_cast<ptrdiff_t>(j)] == k ? none : around[-static_cast<ptrdiff_t>(j)];
          const uint32_t after = around[j] == k ? none : around[j];
          sum[before] += kTwelfths[j];
          sum[after] += kTwelfths[j];
          *t++ = before;
          *t++ = after;
        }
      }
      sum[none] = 0;
      uint32_t most = 0;
      for (const uint32_t* u = touched.data(); u < t; ++u) {
        most = std::max(most, sum[*u]);
        sum[*u] = 0;
      }
      out.entries[refs[begin + k].first] = quarters_up(most);
    }
  }

  for (size_t t = 0; t < terms.size(); ++t) {
    if (out.term_at[t] == kNoPairs) continue;
    uint8_t most = 0;
    for (uint32_t e = 0; e < terms[t].count; ++e) {
      const uint8_t q = out.entries[out.term_at[t] + e];
      most = std::max(most, q);
      if (terms[t].first_block == kNoBlocks) continue;
      const size_t b = terms[t].first_block + e / Compression::kBlockSize;
      if (b >= block_count) continue;
      if (e % Compression::kBlockSize == 0) out.block_max[b] = 0;
      out.block_max[b] = std::max(out.block_max[b], q);
    }
    out.term_max[t] = most;
  }
  return out;
}

// The sidecar's bytes, into `out` (its buffer is reused). `hashes`: the distinct file hashes,
// ascending.
void assemble_dictionary(uint64_t forward_size, std::string_view inverted, const std::vector<DocInfo>& docs,
                         const std::vector<std::string_view>& hashes, uint64_t total_length,
                         const coding::LargeVector<TermInfo>& terms, const coding::LargeVector<PostingsBlock>& blocks,
                         std::string& out) {
  size_t blob_size = 0;
  for (auto h : hashes) blob_size += h.size();
  DictionaryLayout layout{};
  layout.doc_count = static_cast<uint32_t>(docs.size());
  layout.term_count = static_cast<uint32_t>(terms.size());
  layout.block_count = static_cast<uint32_t>(blocks.size());
  layout.hash_count = static_cast<uint32_t>(hashes.size());
  layout.blob_size = blob_size;
  layout.slot_count = DictionaryLayout::slots_for(terms.size());
  const PairBounds pairs = compute_pair_bounds(inverted, docs, terms, blocks.size());
  layout.pair_count = pairs.entries.size();
  layout.place();
  coding::reserve_reused(out, layout.total);
  out.assign(layout.total, '\0');
  std::memcpy(out.data(), kDictionaryMagic, 8);
  put_u64(out, 8, forward_size);
  put_u64(out, 16, inverted.size());
  put_u32(out, 24, layout.doc_count);
  put_u32(out, 28, layout.term_count);
  put_u32(out, 32, layout.block_count);
  put_u32(out, 36, layout.hash_count);
  put_u64(out, 40, total_length);
  put_u64(out, 48, blob_size);
  put_u64(out, 56, layout.slot_count);
  put_u64(out, 64, layout.pair_count);
  for (size_t i = 0; i < docs.size(); ++i) {
    const size_t at = layout.docs + kDocEntry * i;
    put_u32(out, at, static_cast<uint32_t>(docs[i].id));
    put_u32(out, at + 4, docs[i].offset);
    put_u64(out, at + 8, docs[i].length);
    put_u32(out, at + 16,
            static_cast<uint32_t>(std::lower_bound(hashes.begin(), hashes.end(), docs[i].hash) - hashes.begin()));
  }
  for (size_t i = 0; i < terms.size(); ++i) {
    const size_t at = layout.terms + kTermEntry * i;
    const TermInfo& t = terms[i];
    put_u32(out, at, t.name_at);
    put_u32(out, at + 4, t.entries_at);
    put_u32(out, at + 8, t.entries_end);
    put_u32(out, at + 12, t.count);
    put_u32(out, at + 16, t.max_tf);
    std::memcpy(out.data() + at + 20, &t.min_len_per_tf, 4);
    put_u32(out, at + 24, t.first_block);
    put_u32(out, at + 28, pairs.term_at[i]);
    put_u32(out, at + 32, pairs.term_max[i]);
  }
  if (!pairs.block_max.empty()) std::memcpy(out.data() + layout.block_pairs, pairs.block_max.data(), pairs.block_max.size());
  if (!pairs.entries.empty()) std::memcpy(out.data() + layout.pairs, pairs.entries.data(), pairs.entries.size());
  if (!blocks.empty()) std::memcpy(out.data() + layout.blocks, blocks.data(), blocks.size() * sizeof(PostingsBlock));
  size_t blob_at = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    put_u32(out, layout.hashes + 8 * i, static_cast<uint32_t>(blob_at));
    put_u32(out, layout.hashes + 8 * i + 4, static_cast<uint32_t>(hashes[i].size()));
    std::memcpy(out.data() + layout.blob + blob_at, hashes[i].data(), hashes[i].size());
    blob_at += hashes[i].size();
  }
  const uint64_t mask = layout.slot_count - 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(inverted.data());
  for (size_t i = 0; i < terms.size(); ++i) {
    const uint32_t at = terms[i].name_at;
    const std::string_view name(inverted.data() + at + 4, load_u32(bytes + at));
    const uint64_t hash = term_slot_hash(name);
    uint64_t slot = hash & mask;
    while (load_u32(reinterpret_cast<const uint8_t*>(out.data()) + layout.slots + 4 * slot) != 0) slot = (slot + 1) & mask;
    put_u32(out, layout.slots + 4 * slot, slot_value(i, hash, terms.size()));
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto v = static_cast<uint16_t>(std::min<uint64_t>(docs[i].length, ISegmentReader::kShortLengthCap));
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    std::memcpy(out.data() + layout.short_lengths + 2 * i, b, 2);
  }
  put_u32(out, layout.total - 4, file_records::crc32c(out.data(), layout.total - 4));
}

}  // namespace

std::string MappedSegment::build_dictionary(std::string_view forward_index, std::string_view inverted_index) {
  if (forward_index.size() >= (uint64_t{1} << 32) || inverted_index.size() >= (uint64_t{1} << 32)) return {};
  std::vector<DocInfo> docs;
  std::vector<std::string_view> hashes;
  uint64_t total_length = 0;
  try {
    BinaryIO::Reader r(forward_index.data(), forward_index.size());
    while (!r.at_end()) {
      const auto at = static_cast<uint32_t>(r.offset());
      const auto id = static_cast<int32_t>(r.readValue());
      const uint64_t length = r.readValue64();
      const std::string_view hash = r.readStringView();
      hashes.push_back(hash);
      r.readStringView();
      r.readStringView();
      if (!docs.empty() && id <= docs.back().id) return {};
      docs.push_back({id, at, length, hash});
      total_length += length;
    }
  } catch (const BinaryIO::FormatError&) {
    return {};
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  auto length_of = [&](int32_t id) -> std::optional<uint64_t> {
    auto it = std::lower_bound(docs.begin(), docs.end(), id, [](const DocInfo& d, int32_t v) { return d.id < v; });
    if (it == docs.end() || it->id != id) return std::nullopt;
    return it->length;
  };

  coding::LargeVector<TermInfo> terms;
  coding::LargeVector<PostingsBlock> blocks;
  try {
    BinaryIO::Reader r(inverted_index.data(), inverted_index.size());
    if (!r.at_end()) {
      const uint32_t term_count = r.readValue();
      std::string_view previous;
      for (uint32_t t = 0; t < term_count; ++t) {
        TermInfo info{};
        info.name_at = static_cast<uint32_t>(r.offset());
        const std::string_view term = r.readStringView();
        if (t > 0 && !(previous < term)) return {};
        previous = term;
        if (r.readByte() != 0) {
          const uint32_t block_count = r.readValue();
          for (uint32_t k = 0; k < block_count; ++k) {
            r.readValue();
            const uint32_t n = r.readValue();
            const auto* bytes = reinterpret_cast<const uint8_t*>(r.take(n));
            size_t pos = 0;
            while (pos < n) Compression::decodeVB(bytes, n, pos);
          }
        } else {
          r.skip(static_cast<size_t>(r.readValue()) * 4);
        }
        info.count = r.readValue();
        info.entries_at = static_cast<uint32_t>(r.offset());
        info.first_block = info.count > Compression::kBlockSize ? static_cast<uint32_t>(blocks.size()) : kNoBlocks;
        double min_per = std::numeric_limits<double>::infinity();
        PostingsBlock block{};
        double block_min = min_per;
        int64_t prev = INT64_MIN;
        for (uint32_t e = 0; e < info.count; ++e) {
          const size_t at = r.offset();
          const auto id = static_cast<int32_t>(r.readValue());
          const uint32_t tf = r.readValue();
          r.skip(static_cast<size_t>(tf) * 4);
          if (id <= prev) return {};
          prev = id;
          const auto length = length_of(id);
          if (!length) return {};
          if (e % Compression::kBlockSize == 0) {
            block = PostingsBlock{id, static_cast<uint32_t>(at - info.entries_at), 0, 0};
            block_min = std::numeric_limits<double>::infinity();
          }
          if (tf > 0) {
            const double per = static_cast<double>(*length) / tf;
            info.max_tf = std::max(info.max_tf, tf);
            min_per = std::min(min_per, per);
            block.max_tf = std::max(block.max_tf, tf);
            block_min = std::min(block_min, per);
          }
          if (info.first_block != kNoBlocks && (e % Compression::kBlockSize == Compression::kBlockSize - 1 || e + 1 == info.count)) {
            block.min_len_per_tf = round_down(std::isinf(block_min) ? 0.0 : block_min);
            blocks.push_back(block);
          }
        }
        info.entries_end = static_cast<uint32_t>(r.offset());
        info.min_len_per_tf = round_down(std::isinf(min_per) ? 0.0 : min_per);
        terms.push_back(info);
      }
      if (!r.at_end()) return {};  // more than one batch: not a sealed directory
    }
  } catch (const std::exception&) {
    return {};
  }

  std::string out;
  assemble_dictionary(forward_index.size(), inverted_index, docs, hashes, total_length, terms, blocks, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// SealedFilesBuilder: the checks and figures of build_dictionary, taken while the files are
// written instead of parsed back from them.

SealedFilesBuilder::SealedFilesBuilder(SealedFiles& out, size_t inverted_hint, size_t forward_hint,
                                       bool forward_on_disk)
    : out_(out) {
  out_.inverted.clear();
  out_.forward.clear();
  out_.metadata.clear();
  out_.dictionary.clear();
  out_.forward_on_disk = forward_on_disk;
  out_.forward_size = 0;
  coding::reserve_reused(out_.inverted, inverted_hint);
  if (!forward_on_disk) coding::reserve_reused(out_.forward, forward_hint);
  BinaryIO::writeValue(out_.inverted, 0);  // the term count, set by finish()
}

void SealedFilesBuilder::add_document(int32_t id, uint64_t length, const Document& doc) {
  if (!docs_.empty() && id <= docs_.back().id) clean_ = false;
  const uint64_t at = forward_size_;
  if (at >= (uint64_t{1} << 32)) clean_ = false;
  docs_.push_back({id, static_cast<uint32_t>(at), length, doc.file_hash});
  total_length_ += length;
  const size_t need = 4 + 8 + 12 + doc.file_hash.size() + doc.filename.size() + doc.text.size();
  forward_size_ += need;
  if (out_.forward_on_disk) return;  // the file holds the record already: only its place counts
  if (out_.forward.capacity() - at < need) out_.forward.reserve(std::max(at + need, 2 * out_.forward.capacity()));
  BinaryIO::writeValue(out_.forward, static_cast<uint32_t>(id));
  BinaryIO::writeValue64(out_.forward, length);
  BinaryIO::writeString(out_.forward, doc.file_hash);
  BinaryIO::writeString(out_.forward, doc.filename);
  BinaryIO::writeString(out_.forward, doc.text);
}

void SealedFilesBuilder::index_lengths() {
  lengths_indexed_ = true;
  if (docs_.empty() || !clean_) return;
  const int64_t span = int64_t{docs_.back().id} - docs_.front().id + 1;
  if (span > static_cast<int64_t>(2 * docs_.size() + 1024)) return;  // sparse: binary search
  lengths_base_ = docs_.front().id;
  lengths_by_id_.assign(static_cast<size_t>(span), UINT64_MAX);
  for (size_t i = 0; i < docs_.size(); ++i) lengths_by_id_[static_cast<size_t>(docs_[i].id - lengths_base_)] = i;
}

const uint64_t* SealedFilesBuilder::length_of(int32_t id) const {
  if (!lengths_by_id_.empty()) {
    const int64_t k = int64_t{id} - lengths_base_;
    if (k < 0 || k >= static_cast<int64_t>(lengths_by_id_.size())) return nullptr;
    const uint64_t i = lengths_by_id_[static_cast<size_t>(k)];
    return i == UINT64_MAX ? nullptr : &docs_[i].length;
  }
  auto it = std::lower_bound(docs_.begin(), docs_.end(), id, [](const DocInfo& d, int32_t v) { return d.id < v; });
  return it == docs_.end() || it->id != id ? nullptr : &it->length;
}

void SealedFilesBuilder::add_term(std::string_view key, const uint8_t* entries, size_t size, uint32_t count) {
  add_term_impl(key, entries, size, count, nullptr);
}

void SealedFilesBuilder::add_term(std::string_view key, const uint8_t* entries, size_t size, uint32_t count,
                                  const KnownFigures& known) {
  add_term_impl(key, entries, size, count, &known);
}

void SealedFilesBuilder::add_term_impl(std::string_view key, const uint8_t* entries, size_t size, uint32_t count,
                                       const KnownFigures* known) {
  if (!lengths_indexed_) index_lengths();
  std::string& inv = out_.inverted;
  if (!terms_.empty()) {
    const TermInfo& prev = terms_.back();
    const std::string_view previous(inv.data() + prev.name_at + 4, load_u32(reinterpret_cast<const uint8_t*>(inv.data()) + prev.name_at));
    if (!(previous < key)) clean_ = false;
  }
  // One walk over the entries: the id column and the figures of the sidecar.
  TermInfo info{};
  info.count = count;
  info.first_block = count > Compression::kBlockSize ? static_cast<uint32_t>(blocks_.size()) : kNoBlocks;
  ids_.clear();
  gaps_.clear();
  block_ends_.clear();
  double min_per = std::numeric_limits<double>::infinity();
  PostingsBlock block{};
  double block_min = min_per;
  int64_t prev_id = INT64_MIN;
  uint32_t prev_gap_base = 0;
  size_t at = 0;
  for (uint32_t e = 0; e < count; ++e) {
    if (size - at < 8) {
      clean_ = false;  // not whole entries: the sidecar is left to the parser
      break;
    }
    const uint32_t raw_id = load_u32(entries + at);
    const uint32_t tf = load_u32(entries + at + 4);
    const auto id = static_cast<int32_t>(raw_id);
    ids_.push_back(raw_id);
    Compression::encodeVB(raw_id - prev_gap_base, gaps_);
    prev_gap_base = raw_id;
    if ((e + 1) % Compression::kBlockSize == 0 || e + 1 == count) block_ends_.push_back(gaps_.size());
    if (id <= prev_id) clean_ = false;
    prev_id = id;
    const uint64_t* length = length_of(id);
    if (length == nullptr) clean_ = false;
    if (known != nullptr) {
      // The figures are known: only the ids and the checks are left.
      if ((size - at - 8) / 4 < tf) {
        clean_ = false;
        break;
      }
      at += 8 + 4 * size_t{tf};
      continue;
    }
    if (e % Compression::kBlockSize == 0) {
      block = PostingsBlock{id, static_cast<uint32_t>(at), 0, 0};
      block_min = std::numeric_limits<double>::infinity();
    }
    if (tf > 0 && length != nullptr) {
      const double per = static_cast<double>(*length) / tf;
      info.max_tf = std::max(info.max_tf, tf);
      min_per = std::min(min_per, per);
      block.max_tf = std::max(block.max_tf, tf);
      block_min = std::min(block_min, per);
    }
    if (info.first_block != kNoBlocks && (e % Compression::kBlockSize == Compression::kBlockSize - 1 || e + 1 == count)) {
      block.min_len_per_tf = round_down(std::isinf(block_min) ? 0.0 : block_min);
      blocks_.push_back(block);
    }
    if ((size - at - 8) / 4 < tf) {
      clean_ = false;
      break;
    }
    at += 8 + 4 * size_t{tf};
  }
  if (at != size) clean_ = false;
  if (known != nullptr) {
    info.max_tf = known->max_tf;
    min_per = known->min_len_per_tf;
    if (info.first_block != kNoBlocks) {
      blocks_.insert(blocks_.end(), known->blocks, known->blocks + (count + Compression::kBlockSize - 1) / Compression::kBlockSize);
    }
  }
  info.min_len_per_tf = round_down(std::isinf(min_per) ? 0.0 : min_per);

  const size_t n = ids_.size();
  const size_t need = 4 + key.size() + 1 + 4 + 8 * block_ends_.size() + std::max(gaps_.size(), 4 * n) + 4 + size;
  if (inv.capacity() - inv.size() < need) inv.reserve(std::max(inv.size() + need, 2 * inv.capacity()));
  info.name_at = static_cast<uint32_t>(inv.size());
  BinaryIO::writeString(inv, key);
  // Blocks when they are smaller than the plain list (nearly always): the encoding of
  // Compression::encodeColumn.
  const size_t block_bytes = 4 + 8 * block_ends_.size() + gaps_.size();
  if (block_bytes < 4 + 4 * n) {
    inv.push_back(1);
    BinaryIO::writeValue(inv, static_cast<uint32_t>(block_ends_.size()));
    size_t begin = 0;
    for (size_t b = 0; b < block_ends_.size(); ++b) {
      const size_t last = std::min(n, (b + 1) * Compression::kBlockSize) - 1;
      BinaryIO::writeValue(inv, ids_[last]);
      BinaryIO::writeValue(inv, static_cast<uint32_t>(block_ends_[b] - begin));
      inv.append(reinterpret_cast<const char*>(gaps_.data() + begin), block_ends_[b] - begin);
      begin = block_ends_[b];
    }
  } else {
    inv.push_back(0);
    BinaryIO::writeValue(inv, static_cast<uint32_t>(n));
    const size_t w = inv.size();
    inv.resize(w + 4 * n);
    std::memcpy(inv.data() + w, ids_.data(), 4 * n);  // little-endian, as the file
  }
  BinaryIO::writeValue(inv, count);
  info.entries_at = static_cast<uint32_t>(inv.size());
  inv.append(reinterpret_cast<const char*>(entries), size);
  info.entries_end = static_cast<uint32_t>(inv.size());
  terms_.push_back(info);
  ++term_count_;
}

void SealedFilesBuilder::finish() {
  put_u32(out_.inverted, 0, term_count_);
  BinaryIO::writeValue(out_.metadata, static_cast<uint32_t>(docs_.size()));
  out_.forward_size = forward_size_;
  const uint64_t limit = uint64_t{1} << 32;
  if (forward_size_ >= limit || out_.inverted.size() >= limit) {
    out_.dictionary.clear();  // too large to be read in place
    return;
  }
  if (!clean_) {
    // Left to the parser, which needs the records' bytes; without them the sidecar is rebuilt
    // when the directory is opened.
    out_.dictionary = out_.forward_on_disk ? std::string() : MappedSegment::build_dictionary(out_.forward, out_.inverted);
    return;
  }
  std::vector<std::string_view> hashes;
  hashes.reserve(docs_.size());
  for (const DocInfo& d : docs_) hashes.push_back(d.hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  assemble_dictionary(forward_size_, out_.inverted, docs_, hashes, total_length_, terms_, blocks_,
                      out_.dictionary);
}


bool file_holds(const std::string& path, const std::string& bytes, std::string& scratch) {
  return platform::read_file(path, scratch).ok() && scratch == bytes;
}

bool write_sealed_files(const std::string& dir, SealedFiles& files, bool keep_same) {
  if (!ensure_directory(dir)) return false;
  auto write = [&](const std::string& path, const std::string& bytes) {
    if (keep_same && file_holds(path, bytes, files.on_disk)) return true;
    return write_file_atomically(path, bytes);
  };
  if (files.forward_on_disk) {
    // The records were not built: the file must be there whole, else the caller encodes them.
    struct stat st {};
    const std::string path = dir + "/forward_index";
    if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != files.forward_size) {
      std::cerr << "Text index: " << path << " does not hold the documents it was given; it is written again"
                << std::endl;
      return false;
    }
  }
  // Postings before documents: a crash in between leaves postings whose documents are missing,
  // which the load drops, never documents without their postings.
  const bool written = write_file_atomically(dir + "/inverted_index", files.inverted) &&
                       (files.forward_on_disk || write(dir + "/forward_index", files.forward)) &&
                       write(dir + "/metadata", files.metadata);
  files.on_disk.clear();
  if (!written) return false;
  // The sidecar that lets the directory be read in place; rebuilt on open when this fails.
  if (!files.dictionary.empty()) write_file_atomically(dir + "/" + MappedSegment::kSidecarName, files.dictionary);
  return true;
}
