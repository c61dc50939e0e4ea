// The mapped reader: a sealed directory read in place through its "dictionary" sidecar.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <atomic>

#include "platform/platform.h"
#include "textsearch/dictionary_format.h"
#include "textsearch/entry_cache.h"
#include "textsearch/file_records.h"
#include "textsearch/sealed_segment.h"

using namespace dictionary_format;

using coding::kNpos;
using coding::load_u32;
using coding::load_u64;
using coding::round_down;

struct MappedSegment::Files {
  platform::MappedFile inverted;
  platform::MappedFile forward;
  platform::MappedFile dictionary;
  std::string built;  // the sidecar, when it could not be written and mapped
  // Document records (and, when asked for, position entries) are read through the entry cache
  // when these could be opened; else through the mappings.
  std::unique_ptr<entry_cache::File> entries;
  std::unique_ptr<entry_cache::File> records;
  // The sidecar read the same way (skip blocks and pair bounds of the keys a query walks, and
  // the chunks it checks), when it is the mapped file and postings are read.
  std::unique_ptr<entry_cache::File> sidecar;
  // Cursors that may still ask for what they read ahead (see openCursorAt).
  mutable std::atomic<int32_t> prefetches_left{kColdPrefetches};
  static constexpr int32_t kColdPrefetches = 32;
};

namespace {

// "dictionary_sums": the CRC-32C of every 4 KiB chunk of a sidecar that checked whole, so that a
// later start verifies only the chunks it reads. Little-endian: magic "QDXSUMS1", u64 sidecar
// size, u32 the CRC the sidecar ends with, u32 chunk size, u64 forward_index size, u64
// inverted_index size, u32 chunk count, u32 zero, u32 per chunk, then u32 CRC-32C of all before.
constexpr char kSumsMagic[] = "QDXSUMS1";
constexpr size_t kSumsHeader = 48;
constexpr unsigned kChunkShift = 12;
constexpr size_t kChunk = size_t{1} << kChunkShift;

struct ChunkedSidecar {
  uint64_t size = 0;
  uint32_t crc = 0;
  uint64_t forward_size = 0;
  uint64_t inverted_size = 0;
};

std::vector<uint32_t> chunk_sums(const uint8_t* p, size_t size) {
  std::vector<uint32_t> sums;
  sums.reserve((size + kChunk - 1) / kChunk);
  for (size_t at = 0; at < size; at += kChunk) sums.push_back(file_records::crc32c(p + at, std::min(kChunk, size - at)));
  return sums;
}

std::string encode_sums(const ChunkedSidecar& id, const std::vector<uint32_t>& sums) {
  std::string out(kSumsHeader + 4 * sums.size() + 4, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(p, kSumsMagic, 8);
  const auto store_u64 = [](uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); };
  store_u64(p + 8, id.size);
  coding::store_u32(p + 16, id.crc);
  coding::store_u32(p + 20, static_cast<uint32_t>(kChunk));
  store_u64(p + 24, id.forward_size);
  store_u64(p + 32, id.inverted_size);
  coding::store_u32(p + 40, static_cast<uint32_t>(sums.size()));
  for (size_t i = 0; i < sums.size(); ++i) coding::store_u32(p + kSumsHeader + 4 * i, sums[i]);
  coding::store_u32(p + out.size() - 4, file_records::crc32c(p, out.size() - 4));
  return out;
}

// The chunk sums, when the file is whole and describes exactly this sidecar and these files.
std::optional<std::vector<uint32_t>> decode_sums(const std::string& bytes, const ChunkedSidecar& id) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t chunks = (id.size + kChunk - 1) / kChunk;
  if (bytes.size() != kSumsHeader + 4 * chunks + 4 || std::memcmp(p, kSumsMagic, 8) != 0 ||
      load_u64(p + 8) != id.size || load_u32(p + 16) != id.crc || load_u32(p + 20) != kChunk ||
      load_u64(p + 24) != id.forward_size || load_u64(p + 32) != id.inverted_size || load_u32(p + 40) != chunks ||
      file_records::crc32c(p, bytes.size() - 4) != load_u32(p + bytes.size() - 4)) {
    return std::nullopt;
  }
  std::vector<uint32_t> sums(chunks);
  for (size_t i = 0; i < chunks; ++i) sums[i] = load_u32(p + kSumsHeader + 4 * i);
  return sums;
}

// A cursor asks for at most this much of its postings ahead (the rest comes as it walks).
constexpr size_t kPrefetchCap = size_t{1} << 20;
constexpr unsigned kPageShift = 12;
// A directory whose postings are at least this much in the system's cache counts as warm.
constexpr double kCachedEnough = 0.9;

}  // namespace

struct MappedSegment::LazyCheck {
  const uint8_t* base = nullptr;
  size_t size = 0;
  std::vector<uint32_t> sums;
  std::unique_ptr<std::atomic<uint64_t>[]> done;  // a bit per chunk that checked
  std::atomic<bool> failed{false};
  std::string dir;
  // When set, chunks are checked from reads of the file instead of through the mapping, so that
  // checking them leaves no mapped page behind.
  std::shared_ptr<const MappedSegment::Files> files;
  std::mutex mutex;
  std::shared_ptr<const MappedSegment> replacement;  // under mutex
  std::atomic<const MappedSegment*> published{nullptr};

  LazyCheck(const uint8_t* p, size_t n, std::vector<uint32_t> s, std::string d)
      : base(p), size(n), sums(std::move(s)), done(new std::atomic<uint64_t>[(sums.size() + 63) / 64]()), dir(std::move(d)) {}

  bool chunk(size_t c) {
      std::atomic<uint64_t>& word = done[c >> 6];
    const uint64_t bit = uint64_t{1} << (c & 63);
    if (word.load(std::memory_order_acquire) & bit) return true;
    const size_t at = c << kChunkShift;
    const size_t n = std::min(kChunk, size - at);
    uint32_t crc;
    if (files && files->sidecar) {
      uint8_t bytes[kChunk];
      crc = files->sidecar->read_into(at, bytes, n) ? file_records::crc32c(bytes, n) : ~sums[c];
    } else {
      crc = file_records::crc32c(base + at, n);
    }
    if (crc != sums[c]) {
      failed.store(true, std::memory_order_release);
      return false;
    }
    word.fetch_or(bit, std::memory_order_acq_rel);
    return true;
  }
  bool range(const uint8_t* p, size_t n) {
    if (failed.load(std::memory_order_acquire)) return false;
    if (n == 0 || p < base) return true;
    const size_t at = static_cast<size_t>(p - base);
    if (at >= size) return true;  // not bytes of the sidecar
    const size_t last = std::min(size - 1, at + n - 1) >> kChunkShift;
    for (size_t c = at >> kChunkShift; c <= last; ++c) {
      if (!chunk(c)) return false;
    }
    return true;
  }
};

inline bool MappedSegment::checked(const uint8_t* p, size_t n) const { return !check_ || check_->range(p, n); }

const MappedSegment& MappedSegment::repaired() const {
  static const MappedSegment empty;
  LazyCheck* c = check_.get();
  if (!c) return empty;
  if (const MappedSegment* r = c->published.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(c->mutex);
  if (!c->replacement) {
    auto again = open_files(c->dir, true);
    if (again) {
      std::cerr << "Text index: the dictionary sidecar of " << c->dir << " is damaged; rebuilt it from the segment's files"
                << std::endl;
      c->replacement = std::move(again);
    } else {
      std::cerr << "Text index: the dictionary sidecar of " << c->dir << " is damaged and cannot be rebuilt from the "
                << "segment's files; the segment answers nothing until the index is loaded again" << std::endl;
      c->replacement = std::shared_ptr<const MappedSegment>(&empty, [](const MappedSegment*) {});
    }
    c->published.store(c->replacement.get(), std::memory_order_release);
  }
  return *c->replacement;
}

std::shared_ptr<MappedSegment> MappedSegment::open(const std::string& dir) { return open_files(dir, false); }

std::shared_ptr<MappedSegment> MappedSegment::open_files(const std::string& dir, bool rebuild) {
  auto files = std::make_shared<Files>();
  std::string metadata;
  if (!read_whole_file(dir + "/metadata", metadata)) return nullptr;
  if (!files->inverted.open(dir + "/inverted_index") || !files->forward.open(dir + "/forward_index")) return nullptr;
  const auto as_view = [](const platform::MappedFile& f) {
    return std::string_view(reinterpret_cast<const char*>(f.data()), f.size());
  };
  DictionaryLayout layout{};
  // Ours and describing these files.
  auto describes = [&](const uint8_t* p, size_t size) {
    return layout.read(p, size) && layout.forward_size == files->forward.size() &&
           layout.inverted_size == files->inverted.size();
  };
  // ... and whole: its own CRC-32C checks (a damaged sidecar would change answers without anyone
  // noticing).
  auto whole = [&](const uint8_t* p, size_t size) {
    return describes(p, size) && file_records::crc32c(p, size - 4) == load_u32(p + size - 4);
  };
  const std::string path = dir + "/" + kSidecarName;
  const std::string sums_path = dir + "/" + kChunkSumsName;
  auto identity = [&](const uint8_t* p, size_t size) {
    return ChunkedSidecar{size, load_u32(p + size - 4), files->forward.size(), files->inverted.size()};
  };
  // A sidecar that checked whole leaves the sums of its chunks for the next start.
  auto leave_sums = [&](const uint8_t* p, size_t size) {
    write_file_atomically(sums_path, encode_sums(identity(p, size), chunk_sums(p, size)), false);
  };
  std::shared_ptr<LazyCheck> lazy;
  // The sidecar is read a few chunks at a time: a fault on a cold page must not read the
  // megabytes around it.
  const auto open_dictionary = [&] {
    if (!files->dictionary.open(path)) return false;
    files->dictionary.expect_random_reads();
    return true;
  };
  bool ok = !rebuild && open_dictionary() && files->dictionary.modified() >= files->inverted.modified() &&
            files->dictionary.modified() >= files->forward.modified() &&
            describes(files->dictionary.data(), files->dictionary.size());
  if (ok) {
    // With the sums of its chunks, a start reads only the chunks it uses, each checked on first
    // use; without them the sidecar is checked whole.
    const uint8_t* p = files->dictionary.data();
    const size_t size = files->dictionary.size();
    std::string bytes;
    std::optional<std::vector<uint32_t>> sums;
    if (read_whole_file(sums_path, bytes)) sums = decode_sums(bytes, identity(p, size));
    if (sums) {
      lazy = std::make_shared<LazyCheck>(p, size, std::move(*sums), dir);
      ok = lazy->range(p, kDictionaryHeader) && lazy->range(p + size - 4, 4);
    } else {
      files->dictionary.prefetch(0, size);  // read whole: in one go, not a fault per page
      ok = whole(p, size);
      if (ok) leave_sums(p, size);
    }
  }
  const uint8_t* dict = files->dictionary.data();
  size_t dict_size = files->dictionary.size();
  if (!ok) {
    lazy.reset();
    std::string built = build_dictionary(as_view(files->forward), as_view(files->inverted));
    if (built.empty()) return nullptr;
    if (write_file_atomically(path, built) && open_dictionary() &&
        whole(files->dictionary.data(), files->dictionary.size())) {
      dict = files->dictionary.data();
      dict_size = files->dictionary.size();
      leave_sums(dict, dict_size);
    } else {
      files->built = std::move(built);
      dict = reinterpret_cast<const uint8_t*>(files->built.data());
      dict_size = files->built.size();
      if (!whole(dict, dict_size)) return nullptr;
    }
  }
  // Postings and records are read a run at a time from here on; the document entries and file
  // hashes that the load reads for every document (and the short lengths every query reads) are
  // asked for in one go, so that a cold start reads them with a few large reads.
  files->inverted.expect_random_reads();
  files->forward.expect_random_reads();
  // Postings the system holds already need not be asked for: the calls would only cost time.
  if (files->inverted.cached_share() >= kCachedEnough) files->prefetches_left.store(0, std::memory_order_relaxed);
  const bool sidecar_mapped = dict == files->dictionary.data();
  if (sidecar_mapped) {
    files->dictionary.prefetch(layout.short_lengths, layout.terms - layout.short_lengths);
    files->dictionary.prefetch(layout.hashes, layout.slots - layout.hashes);
  }
  auto seg = std::make_shared<MappedSegment>();
  seg->check_ = lazy;
  seg->inverted_ = files->inverted.data();
  seg->inverted_size_ = files->inverted.size();
  seg->forward_ = files->forward.data();
  seg->forward_size_ = files->forward.size();
  seg->docs_ = dict + layout.docs;
  seg->terms_ = dict + layout.terms;
  seg->blocks_ = reinterpret_cast<const PostingsBlock*>(dict + layout.blocks);
  seg->block_count_ = layout.block_count;
  seg->hashes_ = dict + layout.hashes;
  seg->slots_ = dict + layout.slots;
  seg->short_lengths_ = dict + layout.short_lengths;
  seg->block_pairs_ = dict + layout.block_pairs;
  seg->pairs_ = dict + layout.pairs;
  seg->pair_count_ = layout.pair_count;
  seg->slot_mask_ = layout.slot_count - 1;
  seg->dictionary_end_ = dict + dict_size;
  seg->dictionary_size_ = dict_size;
  seg->hash_count_ = layout.hash_count;
  seg->doc_count_ = layout.doc_count;
  seg->term_count_ = layout.term_count;
  seg->total_length_ = layout.total_length;
  if (seg->doc_count_ > 0) {
    const uint8_t* last = seg->docs_ + kDocEntry * (seg->doc_count_ - 1);
    if (!seg->checked(seg->docs_, 4) || !seg->checked(last, 4)) return open_files(dir, true);
    seg->min_id_ = static_cast<int32_t>(load_u32(seg->docs_));
    seg->max_id_ = static_cast<int32_t>(load_u32(last));
    // Ids with gaps are found by a binary search over every entry.
    if (static_cast<size_t>(seg->max_id_ - seg->min_id_) + 1 != seg->doc_count_ &&
        !seg->checked(seg->docs_, kDocEntry * seg->doc_count_)) {
      return open_files(dir, true);
    }
  }
  if (entry_cache::read_postings()) {
    files->entries = entry_cache::File::open(dir + "/inverted_index", files->inverted.size(), files->inverted.modified());
    if (files->entries && sidecar_mapped) {
      files->sidecar = entry_cache::File::open(path, files->dictionary.size(), files->dictionary.modified());
    }
  }
  files->records = entry_cache::File::open(dir + "/forward_index", files->forward.size(), files->forward.modified());
  if (lazy && files->sidecar) lazy->files = files;
  // What every query reads per candidate and per hit (short lengths, record offsets) is held in
  // memory: six bytes a document, read once.
  if (files->sidecar && seg->doc_count_ > 0) {
    const size_t from = layout.short_lengths;
    const size_t to = layout.docs + kDocEntry * seg->doc_count_;
    std::vector<uint8_t> bytes(to - from);
    if (to > from && to <= dict_size && files->sidecar->read_into(from, bytes.data(), bytes.size()) &&
        seg->checked(dict + from, to - from)) {
      seg->short_copy_.resize(seg->doc_count_);
      seg->record_at_.resize(seg->doc_count_);
      const uint8_t* docs = bytes.data() + (layout.docs - from);
      for (size_t i = 0; i < seg->doc_count_; ++i) {
        const uint8_t* p = bytes.data() + 2 * i;
        seg->short_copy_[i] = static_cast<uint16_t>(p[0] | p[1] << 8);
        seg->record_at_[i] = load_u32(docs + kDocEntry * i + 4);
      }
    }
  }
  seg->files_ = std::move(files);
  return seg;
}

void MappedSegment::release_resident() const {
  if (!files_) return;
  files_->inverted.release_resident();
  files_->forward.release_resident();
  files_->dictionary.release_resident();
}

const uint8_t* MappedSegment::mapped_sidecar() const {
  const uint8_t* dict = files_ ? files_->dictionary.data() : nullptr;
  return dict && terms_ >= dict && terms_ < dict + files_->dictionary.size() ? dict : nullptr;
}

void MappedSegment::prefetch_for_scan() const {
  if (!files_) return;
  files_->inverted.prefetch(0, files_->inverted.size());
  if (const uint8_t* dict = mapped_sidecar()) {
    files_->dictionary.prefetch(static_cast<size_t>(terms_ - dict), kTermEntry * term_count_);
  }
}

size_t MappedSegment::index_of(int32_t id) const {
  if (doc_count_ == 0) return kNpos;
  const int32_t first = min_id_;
  const int32_t last = max_id_;
  if (id < first || id > last) return kNpos;
  // Ids nearly always run without gaps: then the offset from the first is the index.
  if (static_cast<size_t>(last - first) + 1 == doc_count_) return static_cast<size_t>(id - first);
  size_t lo = 0, hi = doc_count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (static_cast<int32_t>(load_u32(docs_ + kDocEntry * mid)) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < doc_count_ && static_cast<int32_t>(load_u32(docs_ + kDocEntry * lo)) == id ? lo : kNpos;
}

size_t MappedSegment::find_term(std::string_view term) const {
  if (term_count_ == 0) return kNpos;
  // One probe nearly always: the slots are at most half full.
  const uint64_t hash = term_slot_hash(term);
  const bool tagged = term_count_ < kTaggedTerms;
  const uint32_t tag = static_cast<uint32_t>(hash >> 56);
  uint64_t slot = hash & slot_mask_;
  for (uint64_t probes = 0; probes <= slot_mask_; ++probes, slot = (slot + 1) & slot_mask_) {
    if (!checked(slots_ + 4 * slot, 4)) return kDamaged;
    const uint32_t v = load_u32(slots_ + 4 * slot);
    if (v == 0) return kNpos;
    if (tagged && v >> 24 != tag) continue;
    const uint32_t index = tagged ? v & 0xFFFFFFu : v;
    if (index == 0 || index > term_count_) return kNpos;  // a damaged sidecar finds nothing
    if (!checked(terms_ + kTermEntry * (index - 1), 4)) return kDamaged;
    const int same = term_is(index - 1, term);
    if (same < 0) return kNpos;
    if (same > 0) return index - 1;
  }
  return kNpos;
}

bool MappedSegment::openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const {
  const size_t t = find_term(key);
  if (t == kNpos) return false;
  if (t == kDamaged || !checked(terms_ + kTermEntry * t, kTermEntry)) return repaired().openCursor(key, cursor, bounds);
  return openCursorAt(terms_ + kTermEntry * t, cursor, bounds);
}

int MappedSegment::term_is(size_t i, std::string_view key) const {
  constexpr size_t kLongest = 256;
  if (!files_ || !files_->entries || key.size() > kLongest) {
    const auto s = termName(i);
    return !s ? -1 : *s == key ? 1 : 0;
  }
  const uint32_t at = load_u32(terms_ + kTermEntry * i);
  if (at > inverted_size_ || inverted_size_ - at < 4) return -1;
  uint8_t bytes[4 + kLongest];
  const size_t want = std::min<size_t>(4 + key.size(), inverted_size_ - at);
  if (!files_->entries->read_into(at, bytes, want)) return -1;
  const uint32_t n = load_u32(bytes);
  if (inverted_size_ - at - 4 < n) return -1;
  return n == key.size() && std::memcmp(bytes + 4, key.data(), n) == 0 ? 1 : 0;
}

std::optional<std::string_view> MappedSegment::termName(size_t i) const {
  if (i >= term_count_) return std::nullopt;
  if (!checked(terms_ + kTermEntry * i, 4)) return repaired().termName(i);
  const uint32_t at = load_u32(terms_ + kTermEntry * i);
  if (at > inverted_size_ || inverted_size_ - at < 4) return std::nullopt;
  const uint32_t n = load_u32(inverted_ + at);
  if (inverted_size_ - at - 4 < n) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(inverted_ + at + 4), n);
}

const uint8_t* MappedSegment::termEntry(size_t i) const {
  if (i >= term_count_) return nullptr;
  if (!checked(terms_ + kTermEntry * i, kTermEntry)) return repaired().termEntry(i);
  return terms_ + kTermEntry * i;
}

uint32_t MappedSegment::dictionaryCrc() const {
  if (dictionary_size_ < 4) return 0;
  if (!checked(dictionary_end_ - 4, 4)) return repaired().dictionaryCrc();
  return load_u32(dictionary_end_ - 4);
}

bool MappedSegment::openCursorAt(const uint8_t* e, PostingCursor& cursor, TermBounds* bounds) const {
  const uint32_t begin = load_u32(e + 4);
  const uint32_t end = load_u32(e + 8);
  const uint32_t count = load_u32(e + 12);
  const uint32_t first_block = load_u32(e + 24);
  const uint32_t pairs_at = load_u32(e + 28);
  if (count == 0 || begin > end || end > inverted_size_ || !inverted_) return false;
  const PostingsBlock* blocks = nullptr;
  size_t nblocks = 0;
  if (first_block != kNoBlocks) {
    nblocks = (size_t{count} + Compression::kBlockSize - 1) / Compression::kBlockSize;
    if (first_block > block_count_ || block_count_ - first_block < nblocks) return false;
    blocks = blocks_ + first_block;
  }
  const bool paired = pairs_at != kNoPairs && pairs_at <= pair_count_ && pair_count_ - pairs_at >= count;
  // On a fresh start, what the cursor reads is asked for at once, before the first of it is
  // checked or walked: the reads of the skip blocks, pair bounds and postings overlap, and
  // postings over several pages come in one read instead of a fault per page. Only the first few
  // cursors of each segment do it: a call per range costs a warm query more than it saves.
  if (files_ && files_->prefetches_left.load(std::memory_order_relaxed) > 0 &&
      files_->prefetches_left.fetch_sub(1, std::memory_order_relaxed) > 0) {
    if ((begin >> kPageShift) != ((end - 1) >> kPageShift)) {
      files_->inverted.prefetch(begin, std::min<size_t>(end - begin, kPrefetchCap));
    }
    if (const uint8_t* dict = mapped_sidecar()) {
      const auto ask = [&](const uint8_t* p, size_t n) { files_->dictionary.prefetch(static_cast<size_t>(p - dict), n); };
      if (blocks) ask(reinterpret_cast<const uint8_t*>(blocks), sizeof(PostingsBlock) * nblocks);
      if (paired) ask(pairs_ + pairs_at, count);
      if (paired && blocks) ask(block_pairs_ + first_block, nblocks);
    }
  }
  if ((blocks && !checked(reinterpret_cast<const uint8_t*>(blocks), sizeof(PostingsBlock) * nblocks)) ||
      (paired && !checked(pairs_ + pairs_at, count)) || (paired && blocks && !checked(block_pairs_ + first_block, nblocks))) {
    return repaired().openCursorAt(e, cursor, bounds);
  }
  const uint8_t* pairs = paired ? pairs_ + pairs_at : nullptr;
  const uint8_t* block_pairs = paired && blocks ? block_pairs_ + first_block : nullptr;
  // Read through the cache rather than the mapping, when it can be: the skip blocks and pair
  // bounds (checked above, through reads too) and then the postings.
  std::shared_ptr<const std::vector<uint8_t>> kept;
  if (files_ && files_->sidecar && (blocks || pairs)) {
    // One cached buffer: the skip blocks (first, for their alignment), then the pair bounds.
    const uint8_t* dict = files_->dictionary.data();
    entry_cache::File::Range ranges[3];
    const uint8_t** into[3];
    size_t n = 0;
    const auto* b = reinterpret_cast<const uint8_t*>(blocks);
    const auto add = [&](const uint8_t*& p, size_t size) {
      if (!p || size == 0) return;
      ranges[n] = {static_cast<uint64_t>(p - dict), static_cast<uint32_t>(size)};
      into[n++] = &p;
    };
    add(b, sizeof(PostingsBlock) * nblocks);
    add(pairs, count);
    add(block_pairs, nblocks);
    if (n > 0 && (kept = files_->sidecar->read_ranges(ranges, n))) {
      size_t at = 0;
      for (size_t i = 0; i < n; ++i) {
        *into[i] = kept->data() + at;
        at += ranges[i].size;
      }
      blocks = reinterpret_cast<const PostingsBlock*>(b);
    }
  }
  if (files_ && files_->entries) {
    cursor.reset_read(files_->entries.get(), begin, end, count, blocks, nblocks, pairs, block_pairs,
                      entry_cache::whole_read());
  } else {
    cursor.reset_plain(inverted_ + begin, inverted_ + end, count, blocks, nblocks, pairs, block_pairs);
  }
  if (kept) cursor.keep(std::move(kept));
  if (bounds) {
    bounds->count = count;
    bounds->max_tf = load_u32(e + 16);
    float per;
    std::memcpy(&per, e + 20, 4);
    bounds->min_len_per_tf = per;
    bounds->max_pair = paired ? static_cast<uint8_t>(std::min<uint32_t>(load_u32(e + 32), PostingCursor::kNoPairBound))
                              : PostingCursor::kNoPairBound;
  }
  return true;
}

std::shared_ptr<PostingsList> MappedSegment::getPostings(const std::string& term) const {
  PostingCursor c;
  if (!openCursor(term, c, nullptr)) return nullptr;
  auto pl = std::make_shared<PostingsList>();
  for (; !c.at_end(); c.next()) {
    pl->doc_ids.push_back(c.doc());
    pl->positions.emplace_back();
    c.positions().decode(pl->positions.back());
  }
  return pl;
}

std::shared_ptr<const Document> MappedSegment::getDocument(int32_t id) const {
  const size_t i = index_of(id);
  if (i == kNpos) return nullptr;
  const bool copied = !record_at_.empty();
  if (!copied && !checked(docs_ + kDocEntry * i, kDocEntry)) return repaired().getDocument(id);
  const uint32_t at = copied ? record_at_[i] : load_u32(docs_ + kDocEntry * i + 4);
  if (at > forward_size_) return nullptr;
  // The record runs up to the next one (records are in id order), read in one go when it can be.
  std::shared_ptr<const std::vector<uint8_t>> record;
  if (files_ && files_->records) {
    if (!copied && i + 1 < doc_count_ && !checked(docs_ + kDocEntry * (i + 1), kDocEntry)) return repaired().getDocument(id);
    const uint64_t stop = i + 1 >= doc_count_ ? forward_size_
                          : copied           ? record_at_[i + 1]
                                             : load_u32(docs_ + kDocEntry * (i + 1) + 4);
    if (stop > at && stop <= forward_size_ && stop - at <= UINT32_MAX) {
      record = files_->records->read(at, static_cast<uint32_t>(stop - at));
    }
  }
  try {
    BinaryIO::Reader r = record ? BinaryIO::Reader(reinterpret_cast<const char*>(record->data()), record->size())
                                : BinaryIO::Reader(reinterpret_cast<const char*>(forward_) + at, forward_size_ - at);
    r.readValue();
    r.readValue64();
    auto doc = std::make_shared<Document>();
    doc->file_hash = r.readString();
    doc->filename = r.readString();
    doc->text = r.readString();
    return doc;
  } catch (const BinaryIO::FormatError&) {
    return nullptr;
  }
}

uint64_t MappedSegment::getDocLength(int32_t id) const {
  const size_t i = index_of(id);
  if (i == kNpos) return 0;
  if (!checked(docs_ + kDocEntry * i, kDocEntry)) return repaired().getDocLength(id);
  return load_u64(docs_ + kDocEntry * i + 8);
}

uint32_t MappedSegment::shortDocLength(int32_t id) const {
  const size_t i = index_of(id);
  if (i == kNpos) return 0;
  if (!short_copy_.empty()) return short_copy_[i];
  const uint8_t* p = short_lengths_ + 2 * i;
  if (!checked(p, 2)) return repaired().shortDocLength(id);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

void MappedSegment::collectAllDocIds(std::vector<int32_t>& out) const {
  if (!checked(docs_, kDocEntry * doc_count_)) return repaired().collectAllDocIds(out);
  out.reserve(out.size() + doc_count_);
  for (size_t i = 0; i < doc_count_; ++i) out.push_back(static_cast<int32_t>(load_u32(docs_ + kDocEntry * i)));
}

std::string_view MappedSegment::fileHashOf(int32_t id) const {
  const size_t i = index_of(id);
  if (i == kNpos) return {};
  if (!checked(docs_ + kDocEntry * i, kDocEntry)) return repaired().fileHashOf(id);
  const uint32_t h = load_u32(docs_ + kDocEntry * i + 16);
  if (h >= hash_count_) return {};
  if (!checked(hashes_ + 8 * h, 8)) return repaired().fileHashOf(id);
  const uint8_t* blob = hashes_ + 8 * hash_count_;
  const size_t blob_size = static_cast<size_t>(dictionary_end_ - blob);
  const uint32_t at = load_u32(hashes_ + 8 * h);
  const uint32_t n = load_u32(hashes_ + 8 * h + 4);
  if (at > blob_size || blob_size - at < n) return {};
  if (!checked(blob + at, n)) return repaired().fileHashOf(id);
  return std::string_view(reinterpret_cast<const char*>(blob + at), n);
}


