#include "textsearch/inverted_index.h"

#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <iostream>

#include "textsearch/index_repair.h"
#include "textsearch/sealed_segment.h"
#include "textsearch/text_processor.h"

namespace {

constexpr size_t kNpos = static_cast<size_t>(-1);
constexpr char kMagic[] = "VNIDX_V1";  // 8 bytes on disk, no terminator
constexpr char kFileListName[] = "indexed_files";

std::string segment_dir(const std::string& dir, int32_t number) {
  return dir + "/" + std::to_string(number);
}

void forward_record(std::string& out, int32_t id, uint64_t length, const Document& doc) {
  BinaryIO::writeValue(out, static_cast<uint32_t>(id));
  BinaryIO::writeValue64(out, length);
  BinaryIO::writeString(out, doc.file_hash);
  BinaryIO::writeString(out, doc.filename);
  BinaryIO::writeString(out, doc.text);
}

bool fs_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a segment directory's own count says it holds a whole segment.
bool directory_is_full(const std::string& seg_dir, uint64_t capacity) {
  std::string meta;
  if (!read_whole_file(seg_dir + "/metadata", meta) || meta.size() < 4) return false;
  BinaryIO::Reader r(meta.data(), meta.size());
  return r.readValue() >= capacity;
}

// Whether a segment directory's "metadata" holds exactly this document count.
bool metadata_counts(const std::string& seg_dir, size_t count) {
  std::string meta;
  if (!read_whole_file(seg_dir + "/metadata", meta) || meta.size() != 4) return false;
  BinaryIO::Reader r(meta.data(), meta.size());
  return r.readValue() == count;
}

off_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InMemorySegmentReader

namespace {

constexpr const char* kFieldPrefixes[] = {"", "filename_", "text_"};
constexpr size_t kKeyChunk = 64 * 1024;
constexpr size_t kPoolChunk = 1 << 20;

inline void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }  // little-endian host
inline uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The largest float not above v (v >= 0), as the dictionary sidecar rounds its bounds.
float round_down(double v) {
  float f = static_cast<float>(v);
  // Rounded up: the next float towards zero (f > v >= 0, so f is positive).
  if (static_cast<double>(f) > v) f = std::bit_cast<float>(std::bit_cast<uint32_t>(f) - 1);
  return f;
}

// The smallest block class (16 << k bytes) holding n bytes.
unsigned class_for(size_t n) {
  unsigned k = 0;
  while ((size_t{16} << k) < n) ++k;
  return k;
}

// A key as its field (0 bare, 1 "filename_", 2 "text_") and the term after the prefix.
std::pair<int, std::string_view> split_key(std::string_view key) {
  for (int f = 1; f <= 2; ++f) {
    const std::string_view prefix(kFieldPrefixes[f]);
    if (key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0) return {f, key.substr(prefix.size())};
  }
  return {0, key};
}

// Sorts items by a byte string key (the order of std::string's operator<), as sort_by_string_key
// does, but on 16-byte prefixes: field keys share their first bytes ("filename_", "text_").
template <typename T, typename KeyOf>
void sort_by_key(std::vector<T>& items, KeyOf key_of) {
  struct Entry {
    uint64_t hi, lo;
    uint32_t index;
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
    keys[i] = {hi, lo, static_cast<uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [&](const Entry& a, const Entry& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return key_of(items[a.index]) < key_of(items[b.index]);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const Entry& k : keys) sorted.push_back(items[k.index]);
  items = std::move(sorted);
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "entries are kept in the files' little-endian layout");
static_assert(sizeof(PostingsBlock) == 16);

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
  if (left_ < bytes) {
    chunks_.push_back(std::make_unique<uint8_t[]>(kPoolChunk));
    next_ = chunks_.back().get();
    left_ = kPoolChunk;
  }
  uint8_t* p = next_;
  next_ += bytes;
  left_ -= bytes;
  return p;
}

void InMemorySegmentReader::BlockPool::release(uint8_t* p, unsigned k) {
  if (p == nullptr) return;
  if (k >= kPooledClasses) {
    std::free(p);
    return;
  }
  free_[k].push_back(p);
}

InMemorySegmentReader::InMemorySegmentReader() : pool_(std::make_unique<BlockPool>()) {}

InMemorySegmentReader::~InMemorySegmentReader() { release_columns(); }

void InMemorySegmentReader::release_columns() {
  if (!pool_) return;
  for (Column& c : columns_) {
    if (c.data_class != kNoBlock) pool_->release(c.data, c.data_class);
    if (c.blocks_class != kNoBlock) pool_->release(reinterpret_cast<uint8_t*>(c.blocks), c.blocks_class);
    c.data = nullptr;
    c.blocks = nullptr;
    c.data_class = c.blocks_class = kNoBlock;
  }
}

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

size_t InMemorySegmentReader::index_of(int32_t id) const {
  if (ids_.empty() || id < ids_.front() || id > ids_.back()) return kNpos;
  // Ids nearly always run without gaps: then the offset from the first is the index.
  if (static_cast<size_t>(ids_.back() - ids_.front()) + 1 == ids_.size()) return static_cast<size_t>(id - ids_.front());
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  return (it != ids_.end() && *it == id) ? static_cast<size_t>(it - ids_.begin()) : kNpos;
}

uint64_t InMemorySegmentReader::head_of(std::string_view term) {
  uint64_t head = 0;
  if (term.size() >= 8) {
    std::memcpy(&head, term.data(), 8);
  } else {
    for (size_t i = 0; i < term.size(); ++i) head |= uint64_t{static_cast<unsigned char>(term[i])} << (8 * i);
  }
  return head;
}

bool InMemorySegmentReader::same_term(const Slot& slot, std::string_view term, uint64_t head) {
  return slot.head == head && slot.length == term.size() &&
         (term.size() <= 8 || std::memcmp(slot.text + 8, term.data() + 8, term.size() - 8) == 0);
}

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

std::string_view InMemorySegmentReader::store_key(std::string_view prefix, std::string_view term) {
  const size_t n = prefix.size() + term.size();
  if (n > key_left_) {
    const size_t chunk = std::max(kKeyChunk, n);
    key_chunks_.push_back(std::make_unique<char[]>(chunk));
    key_next_ = key_chunks_.back().get();
    key_left_ = chunk;
  }
  char* p = key_next_;
  if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
  if (!term.empty()) std::memcpy(p + prefix.size(), term.data(), term.size());
  key_next_ += n;
  key_left_ -= n;
  return std::string_view(p, n);
}

uint32_t InMemorySegmentReader::slot_for(std::string_view term, uint32_t hash, uint64_t head) {
  const size_t found = find_slot(term, hash, head);
  if (found != kNpos) return static_cast<uint32_t>(found);
  if ((slots_.size() + 1) * 2 > table_.size()) {
    std::vector<uint64_t> bigger(std::max<size_t>(1024, table_.size() * 2), 0);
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
  const std::string_view stored = store_key({}, term);
  slots_.push_back(Slot{head, static_cast<uint32_t>(stored.size()), {kNoColumn, kNoColumn, kNoColumn}, stored.data()});
  table_[i] = uint64_t{hash} << 32 | static_cast<uint32_t>(slots_.size());
  return static_cast<uint32_t>(slots_.size() - 1);
}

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

const InMemorySegmentReader::Column* InMemorySegmentReader::find_column(std::string_view key) const {
  const auto [field, term] = split_key(key);
  const size_t slot = find_slot(term, term_hash(term), head_of(term));
  if (slot == kNpos) return nullptr;
  const uint32_t c = slots_[slot].columns[field];
  return c == kNoColumn ? nullptr : &columns_[c];
}

void InMemorySegmentReader::grow(uint8_t*& data, uint8_t& cls, size_t need) {
  const unsigned k = class_for(need);
  uint8_t* bigger = pool_->allocate(k);
  if (cls != kNoBlock) {
    std::memcpy(bigger, data, size_t{16} << cls);
    pool_->release(data, cls);
  }
  data = bigger;
  cls = static_cast<uint8_t>(k);
}

void InMemorySegmentReader::append_entry(uint32_t column, int32_t id, const int32_t* positions, uint32_t n,
                                         uint64_t length) {
  Column& c = columns_[column];
  if (!all_touched_ && c.epoch != epoch_) {
    c.epoch = epoch_;
    c.window_offset = c.size;
    c.window_count = c.count;
    touched_.push_back(column);
  }
  const size_t need = 8 + 4 * size_t{n};
  if (c.data_class == kNoBlock || (size_t{16} << c.data_class) - c.size < need) {
    grow(c.data, c.data_class, std::max(c.size + need, c.data_class == kNoBlock ? size_t{0} : (size_t{32} << c.data_class)));
  }
  uint8_t* w = c.data + c.size;
  store_u32(w, static_cast<uint32_t>(id));
  store_u32(w + 4, n);
  if (n > 0) std::memcpy(w + 8, positions, 4 * size_t{n});
  const size_t k = c.count / Compression::kBlockSize;
  if (c.count % Compression::kBlockSize == 0) {
    const size_t bytes = (k + 1) * sizeof(PostingsBlock);
    if (c.blocks_class == kNoBlock || (size_t{16} << c.blocks_class) < bytes) {
      auto* raw = reinterpret_cast<uint8_t*>(c.blocks);
      grow(raw, c.blocks_class, bytes);
      c.blocks = reinterpret_cast<PostingsBlock*>(raw);
    }
    c.blocks[k] = PostingsBlock{id, static_cast<uint32_t>(c.size), 0, 0.0f};
  }
  PostingsBlock& b = c.blocks[k];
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
    for (size_t i = 0; i < n; ++i) __builtin_prefetch(&table_[terms[i].hash & mask]);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t e = table_[terms[i].hash & mask];
      if (e != 0 && static_cast<uint32_t>(e >> 32) == terms[i].hash) __builtin_prefetch(&slots_[static_cast<uint32_t>(e) - 1]);
    }
  }
  batch_slots_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    batch_slots_[i] = slot_for(terms[i].term, terms[i].hash, head_of(terms[i].term));
    const Slot& slot = slots_[batch_slots_[i]];
    if (slot.columns[0] != kNoColumn) __builtin_prefetch(&columns_[slot.columns[0]]);
    if (slot.columns[2] != kNoColumn) __builtin_prefetch(&columns_[slot.columns[2]]);
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t slot = batch_slots_[i];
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
    const uint32_t bare = slot.columns[0];
    const uint32_t text = slot.columns[2];
    append_entry(bare, id, t.positions, t.n_filename + t.n_text, length);
    if (t.n_filename > 0) append_entry(column_for(batch_slots_[i], 1), id, t.positions, t.n_filename, length);
    if (t.n_text > 0) append_entry(text, id, t.positions + t.n_filename, t.n_text, length);
  }
}

void InMemorySegmentReader::mark_flushed() {
  touched_.clear();
  ++epoch_;
  all_touched_ = false;
}

void InMemorySegmentReader::add_document(int32_t id, std::shared_ptr<const Document> doc, uint64_t length) {
  ids_.push_back(id);
  documents_.push_back(std::move(doc));
  lengths_.push_back(length);
  total_length_ += length;
}

void InMemorySegmentReader::absorb_front(const SealedSegmentReader& loaded) {
  InMemorySegmentReader merged;
  std::vector<int32_t> positions;
  for (size_t t = 0; t < loaded.termCount(); ++t) {
    const PostingsSpan span = loaded.spanAt(t);
    const uint32_t c = merged.column_for_key(loaded.termAt(t));
    for (size_t i = 0; i < span.size; ++i) {
      decode_positions(span.bytes + span.offsets[i], span.bytes + span.offsets[i + 1], positions);
      merged.append_entry(c, span.ids[i], positions.data(), static_cast<uint32_t>(positions.size()),
                          loaded.getDocLength(span.ids[i]));
    }
  }
  for (const Column& column : columns_) {
    const uint32_t c = merged.column_for_key(column.key);
    size_t at = 0;
    for (uint32_t e = 0; e < column.count; ++e) {
      const auto id = static_cast<int32_t>(read_u32(column.data + at));
      const uint32_t n = read_u32(column.data + at + 4);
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

void InMemorySegmentReader::encode_sealed(SealedFiles& out) const {
  std::vector<uint32_t> order;
  order.reserve(columns_.size());
  size_t inverted = 4;
  for (uint32_t c = 0; c < columns_.size(); ++c) {
    const Column& column = columns_[c];
    if (column.count == 0) continue;
    order.push_back(c);
    inverted += 4 + column.key.size() + 1 + 4 + 4 * size_t{column.count} + 4 + column.size;
  }
  sort_by_key(order, [this](uint32_t c) { return columns_[c].key; });
  size_t forward = 0;
  for (const auto& doc : documents_) forward += 24 + doc->file_hash.size() + doc->filename.size() + doc->text.size();
  SealedFilesBuilder builder(out, inverted, forward);
  for (size_t i = 0; i < ids_.size(); ++i) builder.add_document(ids_[i], lengths_[i], *documents_[i]);
  for (const uint32_t c : order) {
    const Column& column = columns_[c];
    builder.add_term(column.key, column.data, column.size, column.count);
  }
  builder.finish();
}

void InMemorySegmentReader::growing_batch(int32_t min_id, bool every_key, std::string& out) const {
  struct Part {
    uint32_t column;
    uint32_t skip;  // entries before the batch's
    size_t offset;
  };
  std::vector<Part> parts;
  size_t bytes = 4;
  auto consider = [&](uint32_t c, size_t offset, uint32_t skip) {
    const Column& column = columns_[c];
    while (skip < column.count && static_cast<int32_t>(read_u32(column.data + offset)) < min_id) {
      offset += 8 + 4 * size_t{read_u32(column.data + offset + 4)};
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
  sort_by_key(parts, [this](const Part& p) { return columns_[p.column].key; });
  out.reserve(out.size() + bytes);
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

bool InMemorySegmentReader::openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const {
  const Column* c = find_column(key);
  if (c == nullptr || c->count == 0) return false;
  // Skip entries as a sealed file's sidecar gives them: for terms with more than one run.
  const bool skips = c->count > Compression::kBlockSize;
  cursor.reset_plain(c->data, c->data + c->size, c->count, skips ? c->blocks : nullptr,
                     skips ? (c->count + Compression::kBlockSize - 1) / Compression::kBlockSize : 0);
  if (bounds) {
    bounds->count = c->count;
    bounds->max_tf = c->max_tf;
    bounds->min_len_per_tf = c->min_len_per_tf;
  }
  return true;
}

std::shared_ptr<PostingsList> InMemorySegmentReader::getPostings(const std::string& term) const {
  const Column* c = find_column(term);
  if (c == nullptr || c->count == 0) return nullptr;
  auto pl = std::make_shared<PostingsList>();
  pl->doc_ids.reserve(c->count);
  pl->positions.reserve(c->count);
  size_t at = 0;
  for (uint32_t e = 0; e < c->count; ++e) {
    pl->doc_ids.push_back(static_cast<int32_t>(read_u32(c->data + at)));
    const uint32_t n = read_u32(c->data + at + 4);
    auto& positions = pl->positions.emplace_back(n);
    if (n > 0) std::memcpy(positions.data(), c->data + at + 8, 4 * size_t{n});
    at += 8 + 4 * size_t{n};
  }
  return pl;
}

std::shared_ptr<const Document> InMemorySegmentReader::getDocument(int32_t id) const {
  size_t i = index_of(id);
  return i == kNpos ? nullptr : documents_[i];
}

std::string_view InMemorySegmentReader::fileHashOf(int32_t id) const {
  size_t i = index_of(id);
  return i == kNpos ? std::string_view() : std::string_view(documents_[i]->file_hash);
}

uint64_t InMemorySegmentReader::getDocLength(int32_t id) const {
  size_t i = index_of(id);
  return i == kNpos ? 0 : lengths_[i];
}

void InMemorySegmentReader::collectAllDocIds(std::vector<int32_t>& out) const {
  out.insert(out.end(), ids_.begin(), ids_.end());
}


// ---------------------------------------------------------------------------------------------
// InvertedIndex

InvertedIndex::InvertedIndex()
    : memory_segment_(std::make_shared<InMemorySegmentReader>()), sealed_files_(std::make_unique<SealedFiles>()) {}

InvertedIndex::~InvertedIndex() {
  std::unique_lock lock(mutex_);
  finish_sealing(false);
}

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
  TextProcessor::process_views(doc.filename, w.buffers[0], w.field_terms[0]);
  TextProcessor::process_views(doc.text, w.buffers[1], w.field_terms[1]);
  const size_t n = w.field_terms[0].size() + w.field_terms[1].size();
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
      w.group_of[pos++] = static_cast<uint32_t>(w.table[i]);
    }
  }
  // Each group's positions in one slice, ascending: the filename's first, then the text's.
  w.positions.resize(n);
  {
    uint32_t start = 0;
    for (Group& g : w.groups) {
      g.start = start;
      start += g.count[0] + g.count[1];
    }
    w.fill.assign(w.groups.size(), 0);
    for (uint32_t p = 0; p < n; ++p) {
      const uint32_t g = w.group_of[p];
      w.positions[w.groups[g].start + w.fill[g]++] = static_cast<int32_t>(p);
    }
  }
  w.occurrences.clear();
  for (const Group& g : w.groups) {
    w.occurrences.push_back({g.term, g.hash, g.count[0], g.count[1], w.positions.data() + g.start});
  }
  out = &w.occurrences;
  return pos;
}

void InvertedIndex::addDocument(const Document& doc) {
  // Terms are grouped before the lock: only this (single) writer thread touches them.
  const std::vector<InMemorySegmentReader::TermOccurrences>* occurrences = nullptr;
  const uint64_t length = InMemorySegmentReader::terms_of(doc, occurrences);
  auto stored = std::make_shared<const Document>(doc);

  if (!doc.path.empty() && !doc.file_hash.empty()) {
    std::lock_guard files(files_mutex_);
    file_paths_[doc.path] = doc.file_hash;
    if (durable_paths_.count(doc.path)) relist(doc.path);
  }

  // Before a full growing segment is sealed, the documents it holds since the last flush are
  // flushed to its directory as it stands: the sealed files that replace that directory's then
  // hold nothing that is not already durable, and later flushes need not wait for them.
  bool flushed_first = false;
  if (growing_doc_count() >= segment_capacity_ && !index_dir_.empty() && !read_only_) {
    flushed_first = flush(index_dir_, /*record_open_file=*/true);
  }

  std::unique_lock lock(mutex_);
  // A full growing segment is sealed before the next document goes in; its directory is written
  // once that document is in, so the metadata written with it counts it.
  std::shared_ptr<InMemorySegmentReader> sealed;
  if (growing_doc_count() >= segment_capacity_) {
    finish_sealing(false);  // one sealed directory written at a time, in order
    sealed = seal_growing();
  }
  const int32_t id = next_doc_id_.load();
  memory_segment_->add_terms(id, occurrences->data(), occurrences->size(), length);
  memory_segment_->add_document(id, std::move(stored), length);
  next_doc_id_.fetch_add(1);
  if (sealed) save_sealed(sealed, flushed_first);
}

size_t InvertedIndex::growing_doc_count() const {
  return memory_segment_->docCount() + (growing_base_ ? growing_base_->docCount() : 0);
}

std::shared_ptr<InMemorySegmentReader> InvertedIndex::seal_growing() {
  if (growing_base_) {
    memory_segment_->absorb_front(*growing_base_);
    growing_base_.reset();
  }
  // Readers hold the lock shared while they use a segment, and we hold it exclusively here: the
  // sealed segment is never changed again, so it serves searches until its files are mapped.
  std::shared_ptr<InMemorySegmentReader> sealed = std::move(memory_segment_);
  memory_segment_ = std::make_shared<InMemorySegmentReader>();
  segments_.push_back(sealed);
  return sealed;
}

void InvertedIndex::save_sealed(const std::shared_ptr<InMemorySegmentReader>& sealed, bool flushed_first) {
  // The sealed directory carries the records of every file whose documents it ends, and an open
  // record for the file being indexed when its first pages are sealed here: a load drops those
  // pages unless the file's closing record made it to disk too.
  std::vector<FileRecord> records = std::move(growing_records_);
  growing_records_.clear();
  {
    std::lock_guard files(files_mutex_);
    records.insert(records.end(), pending_records_.begin(), pending_records_.end());
    pending_records_.clear();
    if (open_file_ && sealed->docCount() > 0 && open_file_->first_id <= sealed->maxDocId() &&
        std::none_of(records.begin(), records.end(), [&](const FileRecord& r) {
          return r.open() && r.first_id == open_file_->first_id;
        })) {
      records.push_back(*open_file_);
    }
  }
  const int32_t number = segment_number_;
  segment_number_ += 1;
  last_flushed_id_ = -1;
  flushed_count_ = 0;
  growing_fresh_ = true;
  // Without a directory yet (or when the write fails) the next flush writes it. The directory is
  // written by a helper thread while indexing goes on; the next flush (or seal, load or the
  // index's end) waits for it before it touches the directory, so the files go down in the same
  // order. Once the sealed directory is down, the global metadata and the file list follow it.
  if (index_dir_.empty() || read_only_) {
    unsaved_sealed_.push_back({number, sealed, std::move(records)});
    return;
  }
  auto job = std::make_unique<SealingJob>();
  job->number = number;
  job->segment = sealed;
  job->records = std::move(records);
  job->flushed_first = flushed_first;
  job->files = sealed_files_ ? std::move(sealed_files_) : std::make_unique<SealedFiles>();
  job->next_id = sealed->maxDocId() + 1;  // what is durable once the directory is down
  job->directory_count = static_cast<uint32_t>(std::max<size_t>(segments_.size(), static_cast<size_t>(segment_number_)) + 1);
  SealingJob* j = job.get();
  j->thread = std::thread([j, dir = segment_dir(index_dir_, number)] {
    try {
      j->segment->encode_sealed(*j->files);
      j->written = write_sealed_directory(dir, *j->files, j->records, true);
      // Once written, the segment is read in place from its files and its memory is given back.
      if (j->written) j->mapped = MappedSegment::open(dir);
    } catch (const std::exception& e) {
      std::cerr << "Text index: cannot write " << dir << ": " << e.what() << std::endl;
    }
    j->done.store(true, std::memory_order_release);
  });
  sealing_ = std::move(job);
}

void InvertedIndex::finish_sealing(bool flush_follows) {
  if (!sealing_) return;
  std::unique_ptr<SealingJob> job = std::move(sealing_);
  job->thread.join();
  sealed_files_ = std::move(job->files);
  if (!job->written) {
    unsaved_sealed_.push_back({job->number, job->segment, std::move(job->records)});
    return;
  }
  mark_durable(job->records);
  if (!flush_follows) {
    // A flush since the seal may have written later documents: the metadata never goes back.
    save_global_metadata(index_dir_, std::max(job->next_id, last_flushed_id_ + 1),
                         std::max(job->directory_count, static_cast<uint32_t>(segment_number_ + 1)));
    write_file_list(index_dir_);
  }
  if (job->mapped) {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
      if (it->get() == job->segment.get()) {
        *it = std::move(job->mapped);
        break;
      }
    }
  }
}

IndexView InvertedIndex::getView() const {
  std::shared_lock lock(mutex_);
  return getViewLocked();
}

IndexView InvertedIndex::getViewLocked() const {
  IndexView view;
  view.deleted = deletion_marks();
  view.segments = segments_;
  if (growing_base_ && growing_base_->docCount() > 0) view.segments.push_back(growing_base_);
  if (memory_segment_->docCount() > 0) view.segments.push_back(memory_segment_);
  // Ids never repeat across segments, so counts and lengths add up per segment.
  uint64_t docs = 0;
  uint64_t length = 0;
  for (const auto& s : view.segments) {
    docs += s->docCount();
    length += s->totalLength();
  }
  view.total_docs = static_cast<int32_t>(docs);
  view.avg_doc_length = docs == 0 ? 0.0 : static_cast<double>(length) / static_cast<double>(docs);
  return view;
}

std::shared_ptr<const Document> InvertedIndex::getDocument(int id) const {
  if (id < 0 || id >= next_doc_id_.load() || is_deleted(id)) return nullptr;
  std::shared_lock lock(mutex_);
  // Sealed segments hold ascending, disjoint id ranges; find the first whose range ends at or
  // after the id.
  auto it = std::lower_bound(segments_.begin(), segments_.end(), id,
                             [](const std::shared_ptr<ISegmentReader>& s, int v) { return s->maxDocId() < v; });
  if (it != segments_.end() && (*it)->minDocId() <= id) return (*it)->getDocument(id);
  if (growing_base_ && growing_base_->docCount() > 0 && id <= growing_base_->maxDocId()) {
    return growing_base_->getDocument(id);
  }
  return memory_segment_->getDocument(id);
}

size_t InvertedIndex::sealed_segment_count() const {
  std::shared_lock lock(mutex_);
  return segments_.size();
}

// ---------------------------------------------------------------------------------------------
// Persistence

bool InvertedIndex::save_global_metadata(const std::string& dir) {
  // Sealed directories + 1. After a load that skipped unreadable directories the numbering runs
  // ahead of the count of sealed segments; the count must still reach the growing directory.
  return save_global_metadata(dir, next_doc_id_.load(),
                              static_cast<uint32_t>(std::max<size_t>(segments_.size(), static_cast<size_t>(segment_number_)) + 1));
}

bool InvertedIndex::save_global_metadata(const std::string& dir, int32_t next_id, uint32_t directory_count) {
  std::string out(kMagic, 8);
  BinaryIO::writeValue(out, static_cast<uint32_t>(next_id));
  BinaryIO::writeValue(out, directory_count);
  return write_file_atomically(dir + "/metadata", out);
}

bool InvertedIndex::writable() const { return !read_only_; }

void InvertedIndex::report_read_only() {
  if (read_only_reported_) return;
  read_only_reported_ = true;
  std::cerr << "Text index " << index_dir_
            << ": not loaded completely; it is left untouched and nothing is written to it"
            << std::endl;
}

bool InvertedIndex::write_sealed_directory(int32_t number, const SealedFiles& files,
                                           const std::vector<FileRecord>& records, bool records_first) {
  return write_sealed_directory(segment_dir(index_dir_, number), files, records, records_first);
}

bool InvertedIndex::write_sealed_directory(const std::string& dir, const SealedFiles& files,
                                           const std::vector<FileRecord>& records, bool records_first) {
  const std::string records_path = dir + "/" + file_records::kRecordsName;
  if (!ensure_directory(dir)) return false;
  if (records_first) {
    return write_file_atomically(records_path, file_records::encode_all(records)) &&
           write_sealed_files(dir, files);
  }
  return write_sealed_files(dir, files) &&
         write_file_atomically(records_path, file_records::encode_all(records));
}

void InvertedIndex::mark_durable(const std::vector<FileRecord>& records) {
  std::lock_guard files(files_mutex_);
  for (const auto& r : records) {
    if (r.open()) continue;
    durable_paths_.insert(r.path);
    relist(r.path);
  }
}

void InvertedIndex::relist(const std::string& path) {
  auto it = file_paths_.find(path);
  if (it != file_paths_.end() && durable_paths_.count(path)) {
    listed_[path] = it->second;
  } else {
    listed_.erase(path);
  }
}

bool InvertedIndex::write_file_list(const std::string& dir) {
  std::string out;
  {
    std::lock_guard files(files_mutex_);
    out.reserve(last_file_list_.size() + 256);
    for (const auto& [path, hash] : listed_) {
      BinaryIO::writeString(out, path);
      BinaryIO::writeString(out, hash);
    }
  }
  if (out == last_file_list_ && fs_exists(dir + "/" + kFileListName)) return true;
  if (!write_file_atomically(dir + "/" + kFileListName, out)) return false;
  last_file_list_ = std::move(out);
  return true;
}

bool InvertedIndex::write_failed_list(const std::string& dir) {
  std::string out;
  {
    std::lock_guard files(files_mutex_);
    if (failed_.empty() && last_failed_list_.empty()) return true;
    out = file_records::encode_failed(failed_);
  }
  if (out == last_failed_list_) return true;
  if (!write_file_atomically(dir + "/" + file_records::kFailedName, out)) return false;
  last_failed_list_ = std::move(out);
  return true;
}

void InvertedIndex::load_legacy_file_list(const std::string& dir) {
  std::string bytes;
  if (!read_whole_file(dir + "/" + kFileListName, bytes)) return;
  BinaryIO::Reader r(bytes.data(), bytes.size());
  std::lock_guard files(files_mutex_);
  try {
    while (!r.at_end()) {
      std::string path = r.readString();
      std::string hash = r.readString();
      if (file_hashes_.insert(hash).second) ++file_count_;
      file_status_[path] = true;
      file_paths_[path] = hash;
      durable_paths_.insert(path);
      relist(path);
    }
  } catch (const BinaryIO::FormatError&) {
    // A torn tail: the complete entries are kept.
  }
}

void InvertedIndex::load_failed_list(const std::string& dir) {
  std::string bytes;
  if (!read_whole_file(dir + "/" + file_records::kFailedName, bytes)) return;
  std::optional<std::vector<FailedFile>> failed = file_records::decode_failed(bytes);
  if (!failed) {
    std::cerr << "Text index " << dir << ": the list of files that could not be read is damaged; "
              << "it starts empty" << std::endl;
    return;
  }
  last_failed_list_ = bytes;
  std::lock_guard files(files_mutex_);
  for (auto& f : *failed) {
    if (!durable_paths_.count(f.path)) failed_.push_back(std::move(f));
  }
}

bool InvertedIndex::rewrite_growing_directory() {
  const std::string dir = segment_dir(index_dir_, segment_number_);
  if (!ensure_directory(dir)) return false;
  const auto& ids = memory_segment_->ids();
  std::string inverted;
  if (!ids.empty()) memory_segment_->growing_batch(ids.front(), /*every_key=*/true, inverted);
  std::string forward;
  for (int32_t id : ids) {
    forward_record(forward, id, memory_segment_->getDocLength(id), *memory_segment_->getDocument(id));
  }
  std::string metadata;
  BinaryIO::writeValue(metadata, static_cast<uint32_t>(ids.size()));
  // The records last: dropped pages go before the records that marked them.
  return write_file_atomically(dir + "/inverted_index", inverted) &&
         write_file_atomically(dir + "/forward_index", forward) &&
         write_file_atomically(dir + "/metadata", metadata) &&
         write_file_atomically(dir + "/" + file_records::kRecordsName, file_records::encode_all(growing_records_));
}

bool InvertedIndex::write_index(const std::string& dir) { return flush(dir, false); }

void InvertedIndex::wait_for_sealing() {
  std::unique_lock lock(mutex_);
  finish_sealing(false);
}

bool InvertedIndex::flush(const std::string& dir, bool record_open_file) {
  // The sealed directory goes down before this flush writes anything, unless everything in it was
  // durable before it was started (then it is taken in once it is through).
  if (sealing_ && (!sealing_->flushed_first || sealing_->done.load(std::memory_order_acquire) ||
                   !unsaved_sealed_.empty())) {
    std::unique_lock lock(mutex_);
    finish_sealing(true);
  }
  std::shared_lock lock(mutex_);
  if (read_only_) {
    report_read_only();
    return false;
  }
  index_dir_ = dir;
  if (!ensure_directory(dir)) return false;
  // Torn appends of an earlier failed flush go before anything else is appended after them
  // (a sealed or fresh directory has been rewritten from the start since).
  while (!pending_cuts_.empty()) {
    const PendingCut& cut = pending_cuts_.back();
    if (cut.number == segment_number_ && !growing_fresh_ && !truncate_file(cut.path, cut.size)) return false;
    pending_cuts_.pop_back();
  }

  for (auto it = unsaved_sealed_.begin(); it != unsaved_sealed_.end();) {
    it->segment->encode_sealed(*sealed_files_);
    if (!write_sealed_directory(it->number, *sealed_files_, it->records, true)) {
      return false;  // the global metadata must not name directories that are missing
    }
    mark_durable(it->records);
    it = unsaved_sealed_.erase(it);
  }

  const auto& all = memory_segment_->ids();
  auto first = std::upper_bound(all.begin(), all.end(), last_flushed_id_);
  const std::vector<int32_t> ids(first, all.end());
  std::vector<FileRecord> records;
  size_t finished_records = 0;
  {
    std::lock_guard files(files_mutex_);
    records = pending_records_;
    finished_records = records.size();
    // The file being indexed, when some of its pages go down now: without its closing record a
    // load drops them.
    if (record_open_file && open_file_ && !ids.empty() && open_file_->first_id <= ids.back()) {
      records.push_back(*open_file_);
    }
  }
  if (!ids.empty() || !records.empty()) {
    const std::string seg = segment_dir(dir, segment_number_);
    if (!ensure_directory(seg)) return false;
    const std::string records_path = seg + "/" + file_records::kRecordsName;
    const std::string inverted_path = seg + "/inverted_index";
    const std::string forward_path = seg + "/forward_index";
    const bool fresh = growing_fresh_;
    const off_t records_size = fresh ? 0 : file_size_or_zero(records_path);
    const off_t inverted_size = fresh ? 0 : file_size_or_zero(inverted_path);
    const off_t forward_size = fresh ? 0 : file_size_or_zero(forward_path);

    std::string record_bytes = fresh ? file_records::header() : std::string();
    for (const auto& r : records) record_bytes += file_records::encode(r);
    std::string& forward = flush_forward_;
    forward.clear();
    for (int32_t id : ids) {
      forward_record(forward, id, memory_segment_->getDocLength(id), *memory_segment_->getDocument(id));
    }
    std::string& batch = flush_batch_;
    batch.clear();
    if (!ids.empty()) memory_segment_->growing_batch(ids.front(), /*every_key=*/false, batch);
    std::string metadata;
    BinaryIO::writeValue(metadata, flushed_count_ + static_cast<uint32_t>(ids.size()));
    // File records first, then postings, then documents, then the count: a kill at any point
    // leaves torn tails, postings without documents or records whose documents are missing;
    // the load drops all three (a file whose pages are not all there is read again).
    bool written = append_file_synced(records_path, record_bytes, fresh) &&
                   append_file_synced(inverted_path, batch, fresh) &&
                   append_file_synced(forward_path, forward, fresh) &&
                   write_file_atomically(seg + "/metadata", metadata, false);
    // The new count (and a fresh directory's files) are durable only once the directory is.
    const bool count_replaced = written;
    if (written) written = sync_directory(seg);
    if (!written) {
      // Put the old count back, then cut what this flush appended, so the retry appends after
      // whole records. A cut that fails now is done by the next flush before it appends.
      bool restored = true;
      if (count_replaced) {
        std::string old_count;
        BinaryIO::writeValue(old_count, flushed_count_);
        restored = write_file_atomically(seg + "/metadata", old_count, false);
      }
      const std::pair<const std::string*, off_t> cuts[] = {
          {&records_path, records_size}, {&inverted_path, inverted_size}, {&forward_path, forward_size}};
      for (const auto& [path, size] : cuts) {
        if (!truncate_file(*path, static_cast<uint64_t>(size))) {
          pending_cuts_.push_back({*path, static_cast<uint64_t>(size), segment_number_});
          restored = false;
        }
      }
      if (!restored) std::cerr << "Text index: cannot restore " << seg << "; the next flush retries" << std::endl;
      return false;
    }
    growing_fresh_ = false;
    flushed_count_ += static_cast<uint32_t>(ids.size());
    if (!ids.empty()) {
      last_flushed_id_ = ids.back();
      memory_segment_->mark_flushed();
    }
    growing_records_.insert(growing_records_.end(), records.begin(), records.end());
    {
      std::lock_guard files(files_mutex_);
      pending_records_.erase(pending_records_.begin(),
                             pending_records_.begin() + static_cast<std::ptrdiff_t>(finished_records));
    }
    mark_durable(records);
  }
  // Marks before the file list: a file is forgotten only once its pages no longer count.
  return write_deletion_marks(dir) && save_global_metadata(dir) && write_file_list(dir) && write_failed_list(dir);
}

namespace {

// True when something exists at `path` but cannot be read as a file (no permission, a folder in
// its place, an I/O error).
bool unreadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (!S_ISREG(st.st_mode)) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace

void InvertedIndex::load_index(const std::string& dir) {
  std::unique_lock lock(mutex_);
  finish_sealing(false);
  index_dir_ = dir;
  segments_.clear();
  memory_segment_ = std::make_shared<InMemorySegmentReader>();
  growing_base_.reset();
  unsaved_sealed_.clear();
  growing_records_.clear();
  growing_fresh_ = true;
  read_only_ = false;
  {
    std::lock_guard files(files_mutex_);
    file_hashes_.clear();
    file_status_.clear();
    file_paths_.clear();
    durable_paths_.clear();
    listed_.clear();
    pending_records_.clear();
    failed_.clear();
    open_file_.reset();
    file_count_ = 0;
    file_runs_.clear();
  }
  {
    std::lock_guard marks(marks_mutex_);
    deleted_ = std::make_shared<DeletionMarks>();
    marks_unsaved_ = false;
  }

  // The numbered directories that exist, ascending.
  std::vector<int64_t> numbers;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (name.size() > 1 && name[0] == '0') continue;
    if (!entry.is_directory(ec)) continue;
    numbers.push_back(std::stoll(name));
  }
  std::sort(numbers.begin(), numbers.end());

  std::string meta;
  int32_t stored_next = 0;
  uint32_t dir_count = 0;
  bool rebuilt = false;
  if (read_whole_file(dir + "/metadata", meta) && meta.size() >= 16 &&
      std::memcmp(meta.data(), kMagic, 8) == 0) {
    BinaryIO::Reader r(meta.data(), meta.size());
    r.skip(8);
    stored_next = static_cast<int32_t>(r.readValue());
    dir_count = r.readValue();
  } else if (unreadable(dir + "/metadata")) {
    read_only_ = true;
    report_read_only();
    return;
  } else if (numbers.empty()) {
    return;  // nothing here yet (or a foreign file): the first flush starts a fresh layout
  } else {
    // Segment directories without usable global metadata: the metadata is rebuilt from them.
    std::cerr << "Text index " << dir << ": the global metadata is missing or damaged; rebuilding "
              << "it from " << numbers.size() << " segment directories" << std::endl;
    dir_count = static_cast<uint32_t>(numbers.back() + 1);
    rebuilt = true;
  }

  // Marks of earlier runs. A damaged file is rebuilt: every page of no whole file is marked
  // again below.
  bool marks_damaged = false;
  std::vector<int32_t> orphans;  // documents to mark: of no whole file, or whose text is lost
  {
    std::string bytes;
    const std::string marks_path = dir + "/" + DeletionMarks::kFileName;
    if (read_whole_file(marks_path, bytes)) {
      if (auto marks = DeletionMarks::decode(bytes)) {
        std::lock_guard lock_marks(marks_mutex_);
        deleted_ = std::make_shared<DeletionMarks>(std::move(*marks));
      } else {
        std::cerr << "Text index " << dir << ": the deletion marks are damaged; they are rebuilt from "
                  << "the file records" << std::endl;
        marks_unsaved_ = true;
        marks_damaged = true;
      }
    } else if (unreadable(marks_path)) {
      read_only_ = true;
    }
  }

  struct Loaded {
    int64_t number;
    std::shared_ptr<ISegmentReader> segment;
    std::shared_ptr<SealedSegmentReader> packed;  // null while the directory is read in place
    bool damaged;
    std::optional<std::vector<FileRecord>> records;
    bool dirty = false;            // its "file_records" has a torn tail
    bool records_changed = false;  // records of files that no longer count were left out
  };
  std::vector<Loaded> loaded;
  int32_t max_id = -1;
  for (int64_t n : numbers) {
    // Directories past the stored count are taken too when they continue the id sequence: a
    // flush that died before its last metadata write.
    const bool beyond = n >= static_cast<int64_t>(dir_count);
    if (beyond && (loaded.empty() ? n != 0 : n != loaded.back().number + 1)) break;
    const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(n));
    SegmentLoadReport report;
    // Full directories are read in place; a growing or damaged one is loaded into memory.
    std::shared_ptr<SealedSegmentReader> packed;
    std::shared_ptr<ISegmentReader> seg;
    if (directory_is_full(seg_dir, segment_capacity_)) seg = MappedSegment::open(seg_dir);
    if (!seg) {
      packed = SealedSegmentReader::load_from_directory(seg_dir, &report);
      seg = packed;
    }
    // A sealed directory (one before the growing one) with a file missing or damaged is
    // rebuilt from what remains; pages whose text is gone are kept as empty placeholders and
    // marked deleted below, so the directory keeps its run of ids.
    const bool sealed_position = n + 1 < static_cast<int64_t>(dir_count);
    const bool needs_repair =
        sealed_position && (!seg || report.damaged || !metadata_counts(seg_dir, seg->docCount()));
    const bool cannot_read = (!seg || needs_repair) &&
        (unreadable(seg_dir + "/metadata") || unreadable(seg_dir + "/forward_index") ||
         unreadable(seg_dir + "/inverted_index") || unreadable(seg_dir + "/" + file_records::kRecordsName));
    if (cannot_read) {
      std::cerr << "Text index " << dir << ": cannot read " << seg_dir << std::endl;
      read_only_ = true;
      continue;
    }
    if (needs_repair && !read_only_ &&
        (loaded.empty() || loaded.back().segment->docCount() == 0 ||
         loaded.back().segment->maxDocId() < n * static_cast<int64_t>(segment_capacity_))) {
      if (auto repaired = repair_sealed_directory(seg_dir, n, orphans)) {
        seg = std::move(repaired);
        packed.reset();
        report = SegmentLoadReport{};
      }
    }
    if (!seg) continue;  // a directory whose first write did not complete
    if (seg->docCount() > 0 && seg->minDocId() <= max_id) {
      // Overlapping ids: a stray directory from an earlier layout; never mix it in.
      std::cerr << "Text index: skipping " << seg_dir << ": its document ids overlap earlier segments"
                << std::endl;
      continue;
    }
    if (beyond && seg->docCount() > 0 && seg->minDocId() != max_id + 1) break;
    if (seg->docCount() > 0) max_id = seg->maxDocId();
    Loaded l{n, std::move(seg), std::move(packed), report.damaged, std::nullopt};
    std::string bytes;
    if (read_whole_file(seg_dir + "/" + file_records::kRecordsName, bytes)) {
      bool torn = false;
      l.records = file_records::decode(bytes, &torn);
      if (!l.records) {
        std::cerr << "Text index: the file records of " << seg_dir << " are damaged" << std::endl;
        l.records.emplace();
      }
      if (torn) l.dirty = true;
    } else if (unreadable(seg_dir + "/" + file_records::kRecordsName)) {
      std::cerr << "Text index " << dir << ": cannot read " << seg_dir << std::endl;
      read_only_ = true;
    }
    loaded.push_back(std::move(l));
  }

  // Files against their documents. Every finished file has a record naming its run of ids; a
  // file whose documents are not all there (a kill between the writes of one flush, the first
  // pages of a file sealed before it was finished, pages whose text was lost) no longer counts:
  // its pages are marked deleted and it is read again next time. Nothing is removed from a
  // directory, so ids stay dense and every sealed directory keeps its run of ids.
  bool has_records = std::any_of(loaded.begin(), loaded.end(), [](const Loaded& l) { return l.records.has_value(); });
  std::vector<const ISegmentReader*> by_id;  // the non-empty segments, ascending ids
  for (const auto& l : loaded) {
    if (l.segment->docCount() > 0) by_id.push_back(l.segment.get());
  }
  // The file hash of a document (empty when there is none); never reads page texts.
  auto hash_at = [&](int32_t id) -> std::string_view {
    auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                               [](const ISegmentReader* s, int32_t v) { return s->maxDocId() < v; });
    if (it == by_id.end() || (*it)->minDocId() > id) return {};
    return (*it)->fileHashOf(id);
  };
  // Directories without "file_records" (lost, or an index written by another writer of the
  // format, which has none at all): their files are taken from the documents' hashes.
  const bool foreign = !has_records && !fs_exists(dir + "/" + kFileListName);
  if (has_records || foreign) {
    std::vector<int32_t> uncovered;
    std::vector<size_t> without;  // indexes into loaded
    for (size_t k = 0; k < loaded.size(); ++k) {
      if (!loaded[k].records && loaded[k].segment->docCount() > 0) without.push_back(k);
    }
    if (!without.empty()) {
      std::vector<FileRecord> open_records;
      std::vector<std::pair<int64_t, int64_t>> closed_runs;
      for (const auto& l : loaded) {
        for (const auto& r : l.records.value_or(std::vector<FileRecord>{})) {
          if (r.open()) {
            open_records.push_back(r);
          } else {
            closed_runs.emplace_back(r.first_id, static_cast<int64_t>(r.first_id) + r.count);
          }
        }
      }
      for (size_t k : without) {
        std::vector<int32_t> ids;
        loaded[k].segment->collectAllDocIds(ids);
        for (int32_t id : ids) {
          if (std::none_of(closed_runs.begin(), closed_runs.end(),
                           [&](const auto& run) { return id >= run.first && id < run.second; })) {
            uncovered.push_back(id);
          }
        }
      }
      std::map<std::string, std::string> path_of_hash = file_list_by_hash(dir);
      std::vector<FileRecord> derived = derive_file_records(uncovered, hash_at, open_records,
          [&](const std::string& hash, int32_t first_id) -> std::string {
            auto it = path_of_hash.find(hash);
            if (it != path_of_hash.end()) return it->second;
            auto doc = [&]() -> std::shared_ptr<const Document> {
              for (const ISegmentReader* seg : by_id) {
                if (auto d = seg->getDocument(first_id)) return d;
              }
              return nullptr;
            }();
            return stand_in_path(doc ? doc->filename : std::string(), hash);
          });
      // A derived record lives in the directory that holds its last page.
      for (size_t k : without) loaded[k].records.emplace();
      for (auto& r : derived) {
        const int64_t last = static_cast<int64_t>(r.first_id) + r.count - 1;
        for (size_t k : without) {
          if (loaded[k].segment->minDocId() <= last && last <= loaded[k].segment->maxDocId()) {
            loaded[k].records->push_back(r);
            break;
          }
        }
      }
      for (size_t k : without) {
        const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(loaded[k].number));
        if (!read_only_ && !write_file_atomically(seg_dir + "/" + file_records::kRecordsName,
                                                  file_records::encode_all(*loaded[k].records))) {
          std::cerr << "Text index: cannot write the file records of " << seg_dir << std::endl;
        }
      }
      std::cerr << "Text index " << dir << ": " << without.size()
                << " segment director" << (without.size() == 1 ? "y has" : "ies have")
                << " no file records; rebuilt them from the documents (" << derived.size() << " file(s))"
                << std::endl;
      has_records = true;
    }
  }
  // A directory read in place answers through its sidecar, which is derived data: a damaged one
  // could name hashes its files do not hold, and a file it seems to cut short would be dropped
  // whole. Before a record is judged incomplete, the directories read in place that hold its ids
  // are opened again from their own files (the sidecar rebuilt); true when any was.
  std::unordered_set<int64_t> reopened;
  auto reopen_from_files = [&](int64_t first, int64_t end) {
    bool any = false;
    for (auto& l : loaded) {
      if (l.packed || l.segment->docCount() == 0 || reopened.count(l.number)) continue;
      if (l.segment->maxDocId() < first || l.segment->minDocId() >= end) continue;
      reopened.insert(l.number);
      const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(l.number));
      std::shared_ptr<ISegmentReader> again;
      if (!read_only_) {
        std::error_code ec;
        std::filesystem::remove(seg_dir + "/" + MappedSegment::kSidecarName, ec);
        if (!ec) again = MappedSegment::open(seg_dir);
      }
      if (!again) {
        l.packed = SealedSegmentReader::load_from_directory(seg_dir);
        again = l.packed;
      }
      if (!again || again->docCount() == 0) continue;
      std::replace(by_id.begin(), by_id.end(), static_cast<const ISegmentReader*>(l.segment.get()),
                   static_cast<const ISegmentReader*>(again.get()));
      l.segment = std::move(again);
      any = true;
    }
    return any;
  };
  const DeletionMarks& marked = *deleted_;
  auto whole_file = [&](const FileRecord& r) {
    bool whole = static_cast<int64_t>(r.first_id) + r.count <= static_cast<int64_t>(max_id) + 1;
    for (uint32_t k = 0; whole && k < r.count; ++k) {
      const int32_t id = r.first_id + static_cast<int32_t>(k);
      const std::string_view h = hash_at(id);
      whole = !h.empty() && h == r.hash && !marked.contains(id);
    }
    return whole;
  };
  std::vector<FileRecord> complete;
  std::vector<std::string> partial_paths;  // files that no longer count, for the console
  if (has_records) {
    std::unordered_set<int32_t> closed_starts;
    for (const auto& l : loaded) {
      for (const auto& r : l.records.value_or(std::vector<FileRecord>{})) {
        if (!r.open()) closed_starts.insert(r.first_id);
      }
    }
    std::unordered_set<std::string> complete_hashes;
    for (auto& l : loaded) {
      if (!l.records) continue;
      std::vector<FileRecord> kept;
      for (const auto& r : *l.records) {
        if (r.open()) {
          if (closed_starts.count(r.first_id)) continue;  // the file was finished after all
          for (int64_t id = r.first_id; id <= max_id; ++id) {
            if (id != r.first_id && closed_starts.count(static_cast<int32_t>(id))) break;
            const std::string_view h = hash_at(static_cast<int32_t>(id));
            if (h.empty() || h != r.hash) break;
            orphans.push_back(static_cast<int32_t>(id));
          }
          partial_paths.push_back(r.path);
          l.records_changed = true;
          continue;
        }
        bool whole = whole_file(r);
        if (!whole && reopen_from_files(r.first_id, static_cast<int64_t>(r.first_id) + r.count)) whole = whole_file(r);
        if (whole && complete_hashes.insert(r.hash).second) {
          kept.push_back(r);
          complete.push_back(r);
          continue;
        }
        // Partial, marked deleted already (a file that is gone), or a second copy of content
        // already indexed: its pages no longer count.
        const int64_t end = std::min<int64_t>(static_cast<int64_t>(r.first_id) + r.count, static_cast<int64_t>(max_id) + 1);
        for (int64_t id = r.first_id; id < end; ++id) {
          const std::string_view h = hash_at(static_cast<int32_t>(id));
          if (!h.empty() && h == r.hash) orphans.push_back(static_cast<int32_t>(id));
        }
        if (!whole && marked.count_in(r.first_id, static_cast<int32_t>(std::min<int64_t>(
                          static_cast<int64_t>(r.first_id) + r.count - 1, INT32_MAX))) < r.count) {
          partial_paths.push_back(r.path);
        }
        l.records_changed = true;
      }
      *l.records = std::move(kept);
    }
    // Without the marks of earlier runs, every document of no whole file is marked: besides the
    // pages found above, the pages of files that were taken out.
    if (marks_damaged) {
      std::vector<char> covered(static_cast<size_t>(max_id + 1), 0);
      for (const auto& r : complete) std::fill_n(covered.begin() + r.first_id, r.count, 1);
      std::vector<int32_t> ids;
      for (const ISegmentReader* seg : by_id) {
        ids.clear();
        seg->collectAllDocIds(ids);
        for (int32_t id : ids) {
          if (!covered[static_cast<size_t>(id)]) orphans.push_back(id);
        }
      }
    }
    if (!partial_paths.empty()) {
      std::sort(partial_paths.begin(), partial_paths.end());
      partial_paths.erase(std::unique(partial_paths.begin(), partial_paths.end()), partial_paths.end());
      std::cerr << "Text index " << dir << ": " << partial_paths.size()
                << " file(s) were only partly written or lost pages; their pages no longer count and they "
                << "will be read again:";
      for (const auto& p : partial_paths) std::cerr << "\n  " << p;
      std::cerr << std::endl;
    }
  }
  // The marks go down before the records that no longer name those pages are rewritten: a kill
  // in between finds the same records again and marks the same pages.
  const size_t marked_before = deleted_->size();
  const bool marks_added = add_marks(orphans);
  const bool marks_written = read_only_ || write_deletion_marks(dir);
  if (marks_added) {
    std::cerr << "Text index " << dir << ": " << deletion_marks()->size() - marked_before
              << " page(s) marked deleted" << std::endl;
  }
  for (auto& l : loaded) {
    if (!l.records || (!l.records_changed && !l.dirty) || read_only_ || !marks_written) continue;
    const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(l.number));
    if (!write_file_atomically(seg_dir + "/" + file_records::kRecordsName, file_records::encode_all(*l.records))) {
      std::cerr << "Text index: cannot rewrite the file records of " << seg_dir << std::endl;
    }
  }

  bool growing = false;
  for (size_t k = 0; k < loaded.size(); ++k) {
    auto& l = loaded[k];
    const bool last = k + 1 == loaded.size();
    if (!last || l.number < static_cast<int64_t>(dir_count) - 1 ||
        l.segment->docCount() >= segment_capacity_) {
      // An empty directory adds nothing; leaving it out keeps the id ranges ascending.
      if (l.segment->docCount() > 0) segments_.push_back(l.segment);
      continue;
    }
    // The growing directory goes back into memory, and later flushes append to it.
    growing = true;
    segment_number_ = static_cast<int32_t>(l.number);
    if (!l.packed) l.packed = SealedSegmentReader::load_from_directory(segment_dir(dir, segment_number_));
    if (!l.packed) l.packed = SealedSegmentReader::load_from_bytes({}, {});
    const SealedSegmentReader& s = *l.packed;
    last_flushed_id_ = s.docCount() > 0 ? s.maxDocId() : -1;
    flushed_count_ = static_cast<uint32_t>(s.docCount());
    growing_records_ = l.records.value_or(std::vector<FileRecord>{});
    growing_fresh_ = false;
    if (!l.damaged) {
      growing_base_ = l.packed;
    } else {
      memory_segment_->absorb_front(s);
      // Drop the torn tail on disk too, so the next flush appends after whole records.
      std::cerr << "Text index: repairing " << segment_dir(dir, segment_number_) << std::endl;
      if (read_only_ || !rewrite_growing_directory()) {
        // The next flush then writes the whole segment afresh.
        last_flushed_id_ = -1;
        flushed_count_ = 0;
        growing_fresh_ = true;
      } else {
        memory_segment_->mark_flushed();
      }
    }
  }
  if (!growing) {
    segment_number_ = loaded.empty() ? 0 : static_cast<int32_t>(loaded.back().number + 1);
    last_flushed_id_ = -1;
    flushed_count_ = 0;
  }
  // Ids the global metadata counts whose documents never reached the disk (a kill after the
  // metadata of a seal went down, before the next flush) are never given out again (a vector may
  // still name them): they become empty placeholders, marked deleted, so ids stay dense.
  if (stored_next > max_id + 1 && !read_only_ &&
      growing_doc_count() + static_cast<uint64_t>(stored_next - max_id - 1) <= segment_capacity_) {
    std::vector<int32_t> gap;
    for (int32_t id = max_id + 1; id < stored_next; ++id) {
      auto placeholder = std::make_shared<const Document>();
      const std::vector<InMemorySegmentReader::TermOccurrences>* terms = nullptr;
      InMemorySegmentReader::terms_of(*placeholder, terms);
      memory_segment_->add_terms(id, terms->data(), terms->size(), 0);
      memory_segment_->add_document(id, std::move(placeholder), 0);
      gap.push_back(id);
    }
    add_marks(gap);
    write_deletion_marks(dir);
  }
  next_doc_id_.store(std::max(stored_next, max_id + 1));

  if (has_records) {
    std::lock_guard files(files_mutex_);
    for (const auto& r : complete) {
      file_runs_[r.path] = r;
      file_hashes_.insert(r.hash);
      file_status_[r.path] = true;
      file_paths_[r.path] = r.hash;
      durable_paths_.insert(r.path);
      relist(r.path);
    }
    file_count_ = static_cast<int32_t>(file_hashes_.size());
  } else {
    load_legacy_file_list(dir);
  }
  load_failed_list(dir);
  read_whole_file(dir + "/" + kFileListName, last_file_list_);
  if (read_only_) {
    report_read_only();
  } else {
    // What was rebuilt or repaired goes back to disk at once.
    if (rebuilt) save_global_metadata(dir);
    write_file_list(dir);
  }
  // The load's scratch memory goes back to the system, and the pages of the segments read in
  // place that it touched stay only in the system's file cache.
  for (const auto& segment : segments_) {
    if (const auto* mapped = dynamic_cast<const MappedSegment*>(segment.get())) mapped->release_resident();
  }
  ::malloc_trim(0);
}

// ---------------------------------------------------------------------------------------------
// File bookkeeping

bool InvertedIndex::has_file_hash(const std::string& hash) const {
  std::lock_guard files(files_mutex_);
  return file_hashes_.count(hash) > 0;
}

bool InvertedIndex::register_file(const std::string& hash, const std::string& path) {
  std::lock_guard files(files_mutex_);
  if (!file_hashes_.insert(hash).second) return false;
  ++file_count_;
  file_status_[path] = false;
  file_paths_[path] = hash;
  if (durable_paths_.count(path)) relist(path);
  open_file_ = FileRecord{path, hash, next_doc_id_.load(), FileRecord::kOpen};
  return true;
}

void InvertedIndex::set_file_status(const std::string& path, bool finished) {
  std::lock_guard files(files_mutex_);
  file_status_[path] = finished;
  if (!finished || !open_file_ || open_file_->path != path) return;
  FileRecord record = std::move(*open_file_);
  open_file_.reset();
  record.count = static_cast<uint32_t>(next_doc_id_.load() - record.first_id);
  file_runs_[record.path] = record;
  pending_records_.push_back(std::move(record));
  std::erase_if(failed_, [&](const FailedFile& f) { return f.path == path; });
}

std::optional<bool> InvertedIndex::get_file_status(const std::string& path) const {
  std::lock_guard files(files_mutex_);
  auto it = file_status_.find(path);
  if (it == file_status_.end()) return std::nullopt;
  return it->second;
}

int32_t InvertedIndex::file_count() const {
  std::lock_guard files(files_mutex_);
  return file_count_;
}

std::vector<std::string> InvertedIndex::finished_files() const {
  std::lock_guard files(files_mutex_);
  std::vector<std::string> out;
  for (const auto& [path, finished] : file_status_) {
    if (finished && durable_paths_.count(path)) out.push_back(path);
  }
  return out;
}

void InvertedIndex::record_failure(const std::string& path, const std::string& hash,
                                   const std::string& reason) {
  std::lock_guard files(files_mutex_);
  if (durable_paths_.count(path) || (file_status_.count(path) && file_status_.at(path))) return;
  for (auto& f : failed_) {
    if (f.path == path) {
      f.hash = hash;
      f.reason = reason;
      return;
    }
  }
  failed_.push_back({path, hash, reason});
}

std::vector<FailedFile> InvertedIndex::failed_files() const {
  std::lock_guard files(files_mutex_);
  return failed_;
}
