/*
 * Builds and serves the mutable segment's postings. Each term gets a slot in slots_ through an
 * open-addressed table_, and each slot leads to up to three columns (bare, "filename_", "text_"
 * keys). Each column holds raw position entries in size-class blocks from BlockPool, plus one
 * PostingsBlock per Compression::kBlockSize entries. terms_of groups a document's tokens into the
 * form add_terms takes, and add_terms appends each term's entries through append_entry. Columns
 * record where each flush epoch began, so growing_batch can emit only newer entries, while
 * encode_sealed writes every non-empty column sorted by key. absorb_front rebuilds everything into
 * a fresh reader and swaps it in.
 */
#include "textsearch/memory_segment.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "platform/platform.h"
#include "textsearch/sealed_segment.h"
#include "textsearch/text_processor.h"

using coding::kNpos;
using coding::load_u32;
using coding::round_down;
using coding::store_u32;

namespace {

// Indexed by field number (0 bare, 1 filename, 2 text); split_key, column_for and Slot::columns
// all rely on this order.
constexpr const char* kFieldPrefixes[] = {"", "filename_", "text_"};
constexpr size_t kKeyChunk = platform::kLargePage;
constexpr size_t kPoolChunk = platform::kLargePage;


// The smallest block class (16 << k bytes) holding n bytes.
unsigned class_for(size_t n) {
  // Worked example: n = 100 tries 16, 32, 64, 128 and returns 3; any n up to 16, including 0,
  // gives class 0.
  unsigned k = 0;
  while ((size_t{16} << k) < n) ++k;
  return k;
}

}  // namespace

// Only the two non-empty prefixes are tested; a key with neither is field 0 with the whole key as
// its term, and a key equal to a prefix yields that field with an empty term.
std::pair<int, std::string_view> InMemorySegmentReader::split_key(std::string_view key) {
  for (int f = 1; f <= 2; ++f) {
    const std::string_view prefix(kFieldPrefixes[f]);
    if (key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0) return {f, key.substr(prefix.size())};
  }
  return {0, key};
}

static_assert(sizeof(PostingsBlock) == 16);

// Classes at or above kPooledClasses come straight from malloc; smaller ones come from their free
// list first, else are carved from the current chunk, which must be at least as large as the
// biggest pooled class.
uint8_t* InMemorySegmentReader::BlockPool::allocate(unsigned k) {
  const size_t bytes = size_t{16} << k;
  if (k >= kPooledClasses) {
    auto* p = static_cast<uint8_t*>(std::malloc(bytes));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  if (!free_[k].empty()) {
    uint8_t* p = free_[k].back();
    free_[k].pop_back();
    return p;
  }
  // When the current chunk cannot hold the block, the rest of it is left unused and a fresh chunk
  // is mapped; all chunks stay in chunks_ until the pool is destroyed.
  if (left_ < bytes) {
    chunks_.push_back(static_cast<uint8_t*>(coding::map_table(kPoolChunk)));
    next_ = chunks_.back();
    left_ = kPoolChunk;
  }
  uint8_t* p = next_;
  next_ += bytes;
  left_ -= bytes;
  return p;
}

// Pooled blocks are only put back on their class's free list for reuse and return to the system
// with their chunk.
void InMemorySegmentReader::BlockPool::release(uint8_t* p, unsigned k) {
  if (p == nullptr) return;
  if (k >= kPooledClasses) {
    std::free(p);
    return;
  }
  free_[k].push_back(p);
}

// Unmapping the chunks frees every pooled block at once; blocks allocated alone must have been
// released by their owner.
InMemorySegmentReader::BlockPool::~BlockPool() {
  for (uint8_t* chunk : chunks_) coding::unmap_table(chunk, kPoolChunk);
}

InMemorySegmentReader::InMemorySegmentReader() : pool_(std::make_unique<BlockPool>()) {}

InMemorySegmentReader::~InMemorySegmentReader() {
  for (const auto& [chunk, bytes] : key_chunks_) coding::unmap_table(chunk, bytes);
  // The pooled blocks go with their chunks: only the blocks allocated alone are freed one by one
  // (putting every block on a free list first would only touch memory about to be given back).
  if (!pool_) return;
  for (const Column& c : columns_) {
    // The kNoBlock test matters because kNoBlock (0xFF) is itself above kPooledClasses, so a
    // column without a block would otherwise be passed to free.
    if (c.data_class != kNoBlock && c.data_class >= BlockPool::kPooledClasses) pool_->release(c.data, c.data_class);
    if (c.blocks_class != kNoBlock && c.blocks_class >= BlockPool::kPooledClasses) {
      pool_->release(reinterpret_cast<uint8_t*>(c.blocks), c.blocks_class);
    }
  }
}

// batch_slots_ and the staging slots are not exchanged; they stay with each object.
void InMemorySegmentReader::swap_contents(InMemorySegmentReader& other) {
  std::swap(pool_, other.pool_);
  std::swap(columns_, other.columns_);
  std::swap(slots_, other.slots_);
  std::swap(table_, other.table_);
  std::swap(key_chunks_, other.key_chunks_);
  std::swap(key_next_, other.key_next_);
  std::swap(key_left_, other.key_left_);
  std::swap(touched_, other.touched_);
  std::swap(epoch_, other.epoch_);
  std::swap(all_touched_, other.all_touched_);
  std::swap(ids_, other.ids_);
  std::swap(documents_, other.documents_);
  std::swap(lengths_, other.lengths_);
  std::swap(total_length_, other.total_length_);
}

// The size seeds the hash and the tail is zero-padded, so "a" and "a" followed by a zero byte hash
// differently. The 32-bit result both picks the first probe in table_ and is kept in an entry's
// high half for cheap rejection.
uint32_t InMemorySegmentReader::term_hash(std::string_view term) {
  // Eight bytes at a time, mixed with a multiply and shifts.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ term.size();
  const char* p = term.data();
  size_t n = term.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  if (n > 0) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0xBF58476D1CE4E5B9ull;
  }
  h ^= h >> 32;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return static_cast<uint32_t>(h);
}


// Terms shorter than 8 bytes are assembled byte by byte in little-endian order, which matches the
// memcpy branch on little-endian machines; same_term relies on this to skip comparing the first 8
// bytes again.
uint64_t InMemorySegmentReader::head_of(std::string_view term) {
  uint64_t head = 0;
  if (term.size() >= 8) {
    std::memcpy(&head, term.data(), 8);
  } else {
    for (size_t i = 0; i < term.size(); ++i) head |= uint64_t{static_cast<unsigned char>(term[i])} << (8 * i);
  }
  return head;
}

// The cheap head and length checks come first; memcmp runs only on bytes past the head and only
// for terms longer than 8.
bool InMemorySegmentReader::same_term(const Slot& slot, std::string_view term, uint64_t head) {
  return slot.head == head && slot.length == term.size() &&
         (term.size() <= 8 || std::memcmp(slot.text + 8, term.data() + 8, term.size() - 8) == 0);
}

// Linear probing that stops at the first empty entry; it always ends because slot_for keeps the
// table at most half full. An entry's low half holds slot + 1, so 0 can mean empty.
size_t InMemorySegmentReader::find_slot(std::string_view term, uint32_t hash, uint64_t head) const {
  if (table_.empty()) return kNpos;
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t e = table_[i];
    if (e == 0) return kNpos;
    if (static_cast<uint32_t>(e >> 32) == hash) {
      const size_t slot = static_cast<uint32_t>(e) - 1;
      if (same_term(slots_[slot], term, head)) return slot;
    }
  }
}

// Bump allocation from mapped chunks that never move, so returned views stay valid for the
// segment's life. A key longer than kKeyChunk gets a chunk of exactly its size, and the previous
// chunk's remainder is abandoned.
std::string_view InMemorySegmentReader::store_key(std::string_view prefix, std::string_view term) {
  const size_t n = prefix.size() + term.size();
  if (n > key_left_) {
    const size_t chunk = std::max(kKeyChunk, n);
    key_chunks_.push_back({static_cast<char*>(coding::map_table(chunk)), chunk});
    key_next_ = key_chunks_.back().first;
    key_left_ = chunk;
  }
  char* p = key_next_;
  if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
  if (!term.empty()) std::memcpy(p + prefix.size(), term.data(), term.size());
  key_next_ += n;
  key_left_ -= n;
  return std::string_view(p, n);
}

// Grows before inserting when the table would pass half full. For example, with 512 slots in a
// 1024-entry table, (512 + 1) * 2 = 1026 > 1024, so it doubles to 2048. Sizes stay powers of two
// so `& mask` works, and rehashing reuses the hash stored in each entry instead of rereading the
// term.
uint32_t InMemorySegmentReader::slot_for(std::string_view term, uint32_t hash, uint64_t head) {
  const size_t found = find_slot(term, hash, head);
  if (found != kNpos) return static_cast<uint32_t>(found);
  if ((slots_.size() + 1) * 2 > table_.size()) {
    decltype(table_) bigger(std::max<size_t>(1024, table_.size() * 2), 0);
    const size_t mask = bigger.size() - 1;
    for (const uint64_t e : table_) {
      if (e == 0) continue;
      size_t i = static_cast<uint32_t>(e >> 32) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = e;
    }
    table_ = std::move(bigger);
  }
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  // The term's bytes are copied into key storage, so the slot does not depend on the caller's
  // buffer.
  const std::string_view stored = store_key({}, term);
  slots_.push_back(Slot{head, static_cast<uint32_t>(stored.size()), {kNoColumn, kNoColumn, kNoColumn}, stored.data()});
  table_[i] = uint64_t{hash} << 32 | static_cast<uint32_t>(slots_.size());
  return static_cast<uint32_t>(slots_.size() - 1);
}

void InMemorySegmentReader::reserve_like(const InMemorySegmentReader& previous) {
  // An eighth more than the previous segment's: one that needs a little more than it does not
  // copy its whole table to grow it once near its end.
  auto with_room = [](size_t n) { return n + n / 8; };
  columns_.reserve(with_room(previous.columns_.size()));
  slots_.reserve(with_room(previous.slots_.size()));
  ids_.reserve(previous.ids_.size());
  documents_.reserve(previous.documents_.size());
  lengths_.reserve(previous.lengths_.size());
}

// Creates the column lazily. The bare column's key is the slot's stored term itself, while
// prefixed keys get their own stored copy. min_len_per_tf starts at infinity so the first entry's
// value replaces it.
uint32_t InMemorySegmentReader::column_for(uint32_t slot, int field) {
  uint32_t& c = slots_[slot].columns[field];
  if (c == kNoColumn) {
    const std::string_view term = slots_[slot].term();
    Column column;
    column.key = field == 0 ? term : store_key(kFieldPrefixes[field], term);
    column.min_len_per_tf = std::numeric_limits<double>::infinity();
    columns_.push_back(column);
    c = static_cast<uint32_t>(columns_.size() - 1);
  }
  return c;
}

uint32_t InMemorySegmentReader::column_for_key(std::string_view key) {
  const auto [field, term] = split_key(key);
  return column_for(slot_for(term, term_hash(term), head_of(term)), field);
}

// Lookup only, never creating: null when either the term or that field's column is absent.
const InMemorySegmentReader::Column* InMemorySegmentReader::find_column(std::string_view key) const {
  const auto [field, term] = split_key(key);
  const size_t slot = find_slot(term, term_hash(term), head_of(term));
  if (slot == kNpos) return nullptr;
  const uint32_t c = slots_[slot].columns[field];
  return c == kNoColumn ? nullptr : &columns_[c];
}

// Rounds `need` up to a power-of-two class and copies the old contents before releasing the old
// block; cls == kNoBlock means there is nothing to copy.
void InMemorySegmentReader::grow(uint8_t*& data, uint8_t& cls, size_t used, size_t need) {
  const unsigned k = class_for(need);
  uint8_t* bigger = pool_->allocate(k);
  if (cls != kNoBlock) {
    std::memcpy(bigger, data, used);
    pool_->release(data, cls);
  }
  data = bigger;
  cls = static_cast<uint8_t>(k);
}

void InMemorySegmentReader::append_entry(uint32_t column, int32_t id, const int32_t* positions, uint32_t n,
                                         uint64_t length) {
  Column& c = columns_[column];
  // The first append to a column in an epoch records where its new entries start; this is skipped
  // while all_touched_ holds, because growing_batch then scans every column from the start.
  if (!all_touched_ && c.epoch != epoch_) {
    c.epoch = epoch_;
    c.window_offset = c.size;
    c.window_count = c.count;
    touched_.push_back(column);
  }
  // Entry layout is id, count, then n positions, 4 bytes each.
  const size_t need = 8 + 4 * size_t{n};
  if (c.data_class == kNoBlock || (size_t{16} << c.data_class) - c.size < need) {
    // Growth at least doubles the block. Example: class 0 (16 bytes) with size 12 and need 12
    // gives max(24, 32) = 32, which is class 1.
    grow(c.data, c.data_class, c.size, std::max(c.size + need, c.data_class == kNoBlock ? size_t{0} : (size_t{32} << c.data_class)));
  }
  uint8_t* w = c.data + c.size;
  store_u32(w, static_cast<uint32_t>(id));
  store_u32(w + 4, n);
  if (n > 0) std::memcpy(w + 8, positions, 4 * size_t{n});
  const size_t k = c.count / Compression::kBlockSize;
  // Every kBlockSize-th entry opens a new PostingsBlock holding its id and byte offset; the block
  // array first grows to fit k + 1 blocks, keeping the k already written.
  if (c.count % Compression::kBlockSize == 0) {
    const size_t bytes = (k + 1) * sizeof(PostingsBlock);
    if (c.blocks_class == kNoBlock || (size_t{16} << c.blocks_class) < bytes) {
      auto* raw = reinterpret_cast<uint8_t*>(c.blocks);
      grow(raw, c.blocks_class, k * sizeof(PostingsBlock), bytes);
      c.blocks = reinterpret_cast<PostingsBlock*>(raw);
    }
    c.blocks[k] = PostingsBlock{id, static_cast<uint32_t>(c.size), 0, 0.0f};
  }
  PostingsBlock& b = c.blocks[k];
  // Only entries with positions feed the bounds. Example: length 300 and n 4 give per = 75. max_tf
  // == 0 marks a block with no counted entry yet, so its initial 0.0f is replaced rather than
  // min'd.
  if (n > 0) {
    const double per = static_cast<double>(length) / n;
    c.max_tf = std::max(c.max_tf, n);
    c.min_len_per_tf = std::min(c.min_len_per_tf, per);
    const float rounded = round_down(per);
    b.min_len_per_tf = b.max_tf == 0 ? rounded : std::min(b.min_len_per_tf, rounded);
    b.max_tf = std::max(b.max_tf, n);
  }
  c.size += need;
  ++c.count;
}

void InMemorySegmentReader::add_terms(int32_t id, const TermOccurrences* terms, size_t n, uint64_t length) {
  // A document's terms are spread over the whole table and their columns over the pool: the
  // lookups and appends go in passes, each prefetching what the next one reads.
  if (!table_.empty()) {
    const size_t mask = table_.size() - 1;
    // Prefetches each term's first probe position; the next loop prefetches the slot only when
    // that first entry's hash already matches.
    for (size_t i = 0; i < n; ++i) __builtin_prefetch(&table_[terms[i].hash & mask]);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t e = table_[terms[i].hash & mask];
      if (e != 0 && static_cast<uint32_t>(e >> 32) == terms[i].hash) __builtin_prefetch(&slots_[static_cast<uint32_t>(e) - 1]);
    }
  }
  batch_slots_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // slot_for may grow table_ and slots_, so the slot is read only after the call.
    batch_slots_[i] = slot_for(terms[i].term, terms[i].hash, head_of(terms[i].term));
    const Slot& slot = slots_[batch_slots_[i]];
    if (slot.columns[0] != kNoColumn) __builtin_prefetch(&columns_[slot.columns[0]]);
    if (slot.columns[2] != kNoColumn) __builtin_prefetch(&columns_[slot.columns[2]]);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t slot = batch_slots_[i];
    // Creates the bare column, and the text column when needed, ahead of the append pass so their
    // write positions can be prefetched; the filename column is created during the appends.
    const Column& bare = columns_[column_for(slot, 0)];
    if (bare.data != nullptr) __builtin_prefetch(bare.data + bare.size, 1);
    if (terms[i].n_text > 0) {
      const Column& text = columns_[column_for(slot, 2)];
      if (text.data != nullptr) __builtin_prefetch(text.data + text.size, 1);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const TermOccurrences& t = terms[i];
    const Slot& slot = slots_[batch_slots_[i]];
    // Columns are kept as indices, not references, because column_for below may push to columns_
    // and move its elements.
    const uint32_t bare = slot.columns[0];
    const uint32_t text = slot.columns[2];
    // The bare key receives all positions, filename ones first; the filename column takes the
    // first n_filename positions and the text column the rest.
    append_entry(bare, id, t.positions, t.n_filename + t.n_text, length);
    if (t.n_filename > 0) append_entry(column_for(batch_slots_[i], 1), id, t.positions, t.n_filename, length);
    if (t.n_text > 0) append_entry(text, id, t.positions + t.n_filename, t.n_text, length);
  }
}

// Bumping epoch_ makes every column's recorded window stale, so the next append to each one starts
// a new window; clearing all_touched_ makes growing_batch use touched_.
void InMemorySegmentReader::mark_flushed() {
  touched_.clear();
  ++epoch_;
  all_touched_ = false;
}

// ids_, documents_ and lengths_ stay parallel, one element per document.
void InMemorySegmentReader::add_document(int32_t id, std::shared_ptr<const Document> doc, uint64_t length) {
  ids_.push_back(id);
  documents_.push_back(std::move(doc));
  lengths_.push_back(length);
  total_length_ += length;
}

// Rebuilds in a fresh reader, the loaded segment's postings before ours, so each column's ids
// still ascend. After swap_contents, `merged` holds the old contents and frees them when it goes
// out of scope. all_touched_ makes the next growing_batch scan every column.
void InMemorySegmentReader::absorb_front(const SealedSegmentReader& loaded) {
  InMemorySegmentReader merged;
  std::vector<int32_t> positions;
  for (size_t t = 0; t < loaded.termCount(); ++t) {
    const PostingsSpan span = loaded.spanAt(t);
    const uint32_t c = merged.column_for_key(loaded.termAt(t));
    for (size_t i = 0; i < span.size; ++i) {
      // Needs span.offsets to have span.size + 1 entries; `positions` is reused from entry to
      // entry.
      decode_positions(span.bytes + span.offsets[i], span.bytes + span.offsets[i + 1], positions);
      merged.append_entry(c, span.ids[i], positions.data(), static_cast<uint32_t>(positions.size()),
                          loaded.getDocLength(span.ids[i]));
    }
  }
  for (const Column& column : columns_) {
    const uint32_t c = merged.column_for_key(column.key);
    size_t at = 0;
    for (uint32_t e = 0; e < column.count; ++e) {
      // Walks the raw entries by their layout: id, count, then count positions.
      const auto id = static_cast<int32_t>(load_u32(column.data + at));
      const uint32_t n = load_u32(column.data + at + 4);
      positions.resize(n);
      if (n > 0) std::memcpy(positions.data(), column.data + at + 8, 4 * size_t{n});
      merged.append_entry(c, id, positions.data(), n, getDocLength(id));
      at += 8 + 4 * size_t{n};
    }
  }
  merged.ids_ = loaded.ids();
  merged.ids_.insert(merged.ids_.end(), ids_.begin(), ids_.end());
  merged.documents_ = loaded.documents();
  merged.documents_.insert(merged.documents_.end(), documents_.begin(), documents_.end());
  merged.lengths_ = loaded.lengths();
  merged.lengths_.insert(merged.lengths_.end(), lengths_.begin(), lengths_.end());
  merged.total_length_ = loaded.totalLength() + total_length_;
  swap_contents(merged);
  touched_.clear();
  all_touched_ = true;
}

void InMemorySegmentReader::encode_sealed(SealedFiles& out, bool forward_on_disk) const {
  std::vector<uint32_t>& order = out.order;
  order.clear();
  order.reserve(columns_.size());
  size_t inverted = 4;
  for (uint32_t c = 0; c < columns_.size(); ++c) {
    const Column& column = columns_[c];
    // Columns without entries are left out of the sealed files.
    if (column.count == 0) continue;
    order.push_back(c);
    // A size hint for the inverted file, summed from each key's length and entry figures.
    inverted += 4 + column.key.size() + 1 + 4 + 4 * size_t{column.count} + 4 + column.size;
  }
  sort_by_string_key(order, [this](uint32_t c) { return columns_[c].key; }, out.sort_scratch);
  size_t forward = 0;
  if (!forward_on_disk) {
    // The forward size hint is 24 bytes per document plus its strings, and is computed only when
    // the records are built here.
    for (const auto& doc : documents_) forward += 24 + doc->file_hash.size() + doc->filename.size() + doc->text.size();
  }
  SealedFilesBuilder builder(out, inverted, forward, forward_on_disk);
  for (size_t i = 0; i < ids_.size(); ++i) builder.add_document(ids_[i], lengths_[i], *documents_[i]);
  for (const uint32_t c : order) {
    const Column& column = columns_[c];
    // The column's per-block skip data and bounds are handed to the builder along with the raw
    // entries.
    const SealedFilesBuilder::KnownFigures known{column.blocks, column.max_tf, column.min_len_per_tf};
    builder.add_term(column.key, column.data, column.size, column.count, known);
  }
  builder.finish();
}

// Emits, sorted by key, every column's entries whose ids are at least min_id. Because each
// column's ids ascend, older entries are skipped from the front.
void InMemorySegmentReader::growing_batch(int32_t min_id, bool every_key, std::string& out) const {
  struct Part {
    uint32_t column;
    uint32_t skip;  // entries before the batch's
    size_t offset;
  };
  // Working space kept by the (writer's) thread from one flush to the next.
  static thread_local std::vector<Part> parts;
  static thread_local std::vector<StringSortKey> sort_scratch;
  parts.clear();
  size_t bytes = 4;
  // Touched columns start skipping at their window, which avoids rescanning entries from earlier
  // epochs; a column whose every entry is below min_id is dropped.
  auto consider = [&](uint32_t c, size_t offset, uint32_t skip) {
    const Column& column = columns_[c];
    while (skip < column.count && static_cast<int32_t>(load_u32(column.data + offset)) < min_id) {
      offset += 8 + 4 * size_t{load_u32(column.data + offset + 4)};
      ++skip;
    }
    if (skip == column.count) return;
    parts.push_back({c, skip, offset});
    bytes += 4 + column.key.size() + 9 + 4 + column.size - offset;
  };
  if (every_key || all_touched_) {
    parts.reserve(columns_.size());
    for (uint32_t c = 0; c < columns_.size(); ++c) consider(c, 0, 0);
  } else {
    parts.reserve(touched_.size());
    for (const uint32_t c : touched_) consider(c, columns_[c].window_offset, columns_[c].window_count);
  }
  sort_by_string_key(parts, [this](const Part& p) { return columns_[p.column].key; }, sort_scratch);
  // With room to spare: the caller keeps `out` between flushes, whose batches vary in size.
  coding::reserve_reused(out, out.size() + bytes + bytes / 8);
  BinaryIO::writeValue(out, static_cast<uint32_t>(parts.size()));
  for (const Part& p : parts) {
    const Column& column = columns_[p.column];
    BinaryIO::writeString(out, column.key);
    out.push_back(0);
    BinaryIO::writeValue(out, 0);
    BinaryIO::writeValue(out, column.count - p.skip);
    out.append(reinterpret_cast<const char*>(column.data) + p.offset, column.size - p.offset);
  }
}

// ---------------------------------------------------------------------------------------------
// Terms of a document

uint64_t InMemorySegmentReader::terms_of(const Document& doc, const std::vector<TermOccurrences>*& out) {
  // Positions count through the filename's terms, then the text's. Equal terms are grouped with
  // a small open-addressing table; the order of groups does not matter. The scratch space is
  // kept between calls (one per thread).
  struct Group {
    std::string_view term;
    uint32_t hash;
    uint32_t count[2];  // occurrences in the filename, in the text
    uint32_t start;     // of its positions in `positions`
  };
  struct Scratch {
    std::string buffers[2];
    std::vector<std::string_view> field_terms[2];
    std::vector<int32_t> table;
    std::vector<Group> groups;
    std::vector<uint32_t> group_of;
    std::vector<int32_t> positions;
    std::vector<uint32_t> fill;
    std::vector<TermOccurrences> occurrences;
  };
  static thread_local Scratch scratch;
  Scratch& w = scratch;
  // Fills each field's term views, whose backing text lives in w.buffers; the filename's tokens
  // are numbered before the text's.
  TextProcessor::process_views(doc.filename, w.buffers[0], w.field_terms[0]);
  TextProcessor::process_views(doc.text, w.buffers[1], w.field_terms[1]);
  const size_t n = w.field_terms[0].size() + w.field_terms[1].size();
  // A power of two at least 16 and at least twice the token count, so probing always finds an
  // empty entry. Example: n = 20 goes 16, 32, 64.
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  w.table.assign(slots, -1);
  w.groups.clear();
  w.group_of.resize(n);
  uint32_t pos = 0;
  for (int f = 0; f < 2; ++f) {
    for (const std::string_view t : w.field_terms[f]) {
      const uint32_t h = InMemorySegmentReader::term_hash(t);
      size_t i = h & (slots - 1);
      while (w.table[i] >= 0 && w.groups[static_cast<size_t>(w.table[i])].term != t) i = (i + 1) & (slots - 1);
      if (w.table[i] < 0) {
        w.table[i] = static_cast<int32_t>(w.groups.size());
        w.groups.push_back({t, h, {0, 0}, 0});
      }
      Group& g = w.groups[static_cast<size_t>(w.table[i])];
      ++g.count[f];
      // Records the group of each token, indexed by its position.
      w.group_of[pos++] = static_cast<uint32_t>(w.table[i]);
    }
  }
  // Each group's positions in one slice, ascending: the filename's first, then the text's.
  w.positions.resize(n);
  {
    // Prefix sums give each group a contiguous slice of w.positions.
    uint32_t start = 0;
    for (Group& g : w.groups) {
      g.start = start;
      start += g.count[0] + g.count[1];
    }
    w.fill.assign(w.groups.size(), 0);
    // Positions are visited in ascending order, with filename tokens first, so each slice is
    // ascending and its filename positions precede its text ones, as TermOccurrences requires.
    for (uint32_t p = 0; p < n; ++p) {
      const uint32_t g = w.group_of[p];
      w.positions[w.groups[g].start + w.fill[g]++] = static_cast<int32_t>(p);
    }
  }
  w.occurrences.clear();
  for (const Group& g : w.groups) {
    // The positions pointers point into w.positions, so they stay valid only until this thread's
    // next call.
    w.occurrences.push_back({g.term, g.hash, g.count[0], g.count[1], w.positions.data() + g.start});
  }
  out = &w.occurrences;
  // pos has counted every token, so it equals n.
  return pos;
}

