// Reads of the in-memory segment: the live segment (with the documents staged while a search
// held the index lock), and the frozen copies queries score without the lock.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "textsearch/memory_segment.h"
#include "textsearch/sealed_segment.h"

using coding::kNpos;
using coding::load_u32;
using coding::round_down;
using coding::store_u32;

namespace {

// A cursor (and the bounds) over position entries held in memory: what the live segment and its
// snapshots both answer.
void open_entries(const uint8_t* data, size_t size, uint32_t count, const PostingsBlock* blocks, uint32_t max_tf,
                  double min_len_per_tf, PostingCursor& cursor, TermBounds* bounds) {
  // Skip entries as a sealed file's sidecar gives them: for terms with more than one run.
  const bool skips = count > Compression::kBlockSize;
  // Only a term with more than one run gets skip entries. The run count rounds up, so a count of
  // twice the block size plus one gives three runs. A count at or below the block size is walked
  // from its bytes alone, with no blocks.
  cursor.reset_plain(data, data + size, count, skips ? blocks : nullptr,
                     skips ? (count + Compression::kBlockSize - 1) / Compression::kBlockSize : 0);
  // Bounds are optional: callers that only walk the entries pass null and nothing is filled.
  if (bounds) {
    bounds->count = count;
    bounds->max_tf = max_tf;
    bounds->min_len_per_tf = min_len_per_tf;
  }
}

// Decodes the plain layout of each entry: a 4-byte id, a 4-byte position count n, then n 4-byte
// positions. So an entry with 2 positions takes 16 bytes, and the next entry starts right after
// it.
std::shared_ptr<PostingsList> list_of_entries(const uint8_t* data, uint32_t count) {
  auto pl = std::make_shared<PostingsList>();
  pl->doc_ids.reserve(count);
  pl->positions.reserve(count);
  size_t at = 0;
  for (uint32_t e = 0; e < count; ++e) {
    pl->doc_ids.push_back(static_cast<int32_t>(load_u32(data + at)));
    const uint32_t n = load_u32(data + at + 4);
    auto& positions = pl->positions.emplace_back(n);
    // The positions are copied as raw bytes, in the byte order they were stored in.
    if (n > 0) std::memcpy(positions.data(), data + at + 8, 4 * size_t{n});
    at += 8 + 4 * size_t{n};
  }
  return pl;
}

}  // namespace

bool InMemorySegmentReader::openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const {
  const Column* c = find_column(key);
  // A column with no entries answers as if the key were absent, so a caller never gets a cursor
  // over nothing.
  if (c == nullptr || c->count == 0) return false;
  open_entries(c->data, c->size, c->count, c->blocks, c->max_tf, c->min_len_per_tf, cursor, bounds);
  return true;
}

std::shared_ptr<PostingsList> InMemorySegmentReader::getPostings(const std::string& term) const {
  const Column* c = find_column(term);
  if (c == nullptr || c->count == 0) return nullptr;
  return list_of_entries(c->data, c->count);
}

std::shared_ptr<const Document> InMemorySegmentReader::getDocument(int32_t id) const {
  // Documents already filed in the listed arrays are looked up first; only a miss falls back to
  // the staged slots.
  const size_t i = index_of(id);
  if (i != kNpos) return documents_[i];
  const Staged* st = staged_at(id);
  return st == nullptr ? nullptr : st->doc;
}

std::string_view InMemorySegmentReader::fileHashOf(int32_t id) const {
  const size_t i = index_of(id);
  if (i != kNpos) return documents_[i]->file_hash;
  const Staged* st = staged_at(id);
  return st == nullptr ? std::string_view() : std::string_view(st->doc->file_hash);
}

uint64_t InMemorySegmentReader::getDocLength(int32_t id) const {
  const size_t i = index_of(id);
  if (i != kNpos) return lengths_[i];
  const Staged* st = staged_at(id);
  // An id found in neither place reports a length of 0.
  return st == nullptr ? 0 : st->length;
}

void InMemorySegmentReader::collectAllDocIds(std::vector<int32_t>& out) const {
  ListedSegmentReader::collectAllDocIds(out);
  // Staged ids are appended after the listed ones, in the order they were staged.
  for (size_t i = 0, n = staged_count(); i < n; ++i) out.push_back(stage_[i].id);
}

uint64_t InMemorySegmentReader::totalLength() const {
  const size_t n = staged_count();
  // Each slot's length_through is the running sum of staged lengths, so only the last slot is
  // needed. Staged lengths 10 and 5 store 10 and 15, and the total is total_length_ + 15.
  return total_length_ + (n == 0 ? 0 : stage_[n - 1].length_through);
}

int32_t InMemorySegmentReader::minDocId() const {
  // -1 stands for a segment with no documents, listed or staged.
  if (!ids_.empty()) return ids_.front();
  return staged_count() == 0 ? -1 : stage_[0].id;
}

int32_t InMemorySegmentReader::maxDocId() const {
  const size_t n = staged_count();
  // The last staged id is taken as larger than every listed id, so it wins whenever anything is
  // staged.
  if (n > 0) return stage_[n - 1].id;
  return ids_.empty() ? -1 : ids_.back();
}

// ---------------------------------------------------------------------------------------------
// Staged documents

const InMemorySegmentReader::Staged* InMemorySegmentReader::staged_at(int32_t id) const {
  const size_t n = staged_count();
  // Ids outside the staged range are rejected before indexing. Inside it, the slot is the distance
  // from the first staged id: with a first id of 40, id 42 is slot 2.
  if (n == 0 || id < stage_[0].id || id > stage_[n - 1].id) return nullptr;
  // Staged ids are consecutive.
  return &stage_[static_cast<size_t>(id - stage_[0].id)];
}

void InMemorySegmentReader::stage(int32_t id, std::shared_ptr<const Document> doc, const TermOccurrences* terms,
                                  size_t n, uint64_t length) {
  // The slot array is allocated on the first stage call and then reused; slots are overwritten
  // rather than freed.
  if (!stage_) stage_ = std::make_unique<Staged[]>(kStageCapacity);
  // Relaxed ordering is enough because only this writer changes the count; the slot is published
  // by the release store at the end.
  const size_t at = staged_.load(std::memory_order_relaxed);
  Staged& st = stage_[at];
  st.id = id;
  st.length = length;
  // Running sum of staged lengths through this slot, which totalLength reads from the last slot.
  st.length_through = (at == 0 ? 0 : stage_[at - 1].length_through) + length;
  st.doc = std::move(doc);
  // Slots are reused after apply_staged resets the count, so buffers left by an earlier document
  // are emptied first.
  st.term_bytes.clear();
  st.positions.clear();
  // These copies still point into the caller's strings and positions until the loop below repoints
  // them.
  st.terms.assign(terms, terms + n);
  for (size_t i = 0; i < n; ++i) {
    // Term bytes and positions (filename ones first, then text ones) are packed end to end in the
    // same order as st.terms. The repointing loop relies on that order to find each term's slice.
    st.term_bytes.append(terms[i].term);
    st.positions.insert(st.positions.end(), terms[i].positions,
                        terms[i].positions + terms[i].n_filename + terms[i].n_text);
  }
  // The views point into this slot's own copies, made whole before they are taken.
  size_t term_at = 0;
  size_t position_at = 0;
  for (TermOccurrences& t : st.terms) {
    t.term = std::string_view(st.term_bytes.data() + term_at, t.term.size());
    t.positions = st.positions.data() + position_at;
    term_at += t.term.size();
    position_at += t.n_filename + t.n_text;
  }
  // The release store makes every write to the slot visible to a reader that loads the new count
  // with acquire ordering, so the slot is complete before it is counted.
  staged_.store(at + 1, std::memory_order_release);
}

void InMemorySegmentReader::apply_staged() {
  const size_t n = staged_count();
  for (size_t i = 0; i < n; ++i) {
    Staged& st = stage_[i];
    // Terms are filed before the document, slot by slot in staging order.
    add_terms(st.id, st.terms.data(), st.terms.size(), st.length);
    add_document(st.id, std::move(st.doc), st.length);
    // Leaves the slot holding no document, whatever state the move left it in.
    st.doc.reset();
  }
  // A count of zero frees every slot for the next stage call.
  staged_.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// MemorySnapshot

std::shared_ptr<ISegmentReader> InMemorySegmentReader::freeze(std::shared_ptr<const InMemorySegmentReader> self,
                                                              const std::vector<std::string>& keys,
                                                              IndexLock* lock) {
  auto snap = std::make_shared<MemorySnapshot>();
  // The staged count is read once and used for both the ids and the entries, so the two agree.
  const size_t staged = self->staged_count();
  snap->ids_ = self->ids_;
  snap->lengths_ = self->lengths_;
  // totalLength already includes the staged lengths, matching the staged ids appended below.
  snap->total_length_ = self->totalLength();
  for (size_t i = 0; i < staged; ++i) {
    snap->ids_.push_back(self->stage_[i].id);
    snap->lengths_.push_back(self->stage_[i].length);
  }
  for (const std::string& key : keys) {
    // A key requested twice is copied once.
    if (snap->find(key) != nullptr) continue;
    MemorySnapshot::Key k;
    k.key = key;
    // Starts at infinity so that the first entry appended sets it through std::min.
    k.min_len_per_tf = std::numeric_limits<double>::infinity();
    if (const Column* c = self->find_column(key); c != nullptr && c->count > 0) {
      k.entries.assign(c->data, c->data + c->size);
      // Skip entries are copied for every run, even for a single-run term whose blocks
      // open_entries will ignore.
      k.blocks.assign(c->blocks, c->blocks + (c->count + Compression::kBlockSize - 1) / Compression::kBlockSize);
      k.count = c->count;
      k.max_tf = c->max_tf;
      k.min_len_per_tf = c->min_len_per_tf;
    }
    // Staged entries go after the column's own, which keeps ids ascending as long as staged ids
    // exceed the filed ones.
    if (staged > 0) self->add_staged_entries(key, staged, k);
    // A key with no entries in either place is left out, so find misses it and openCursor returns
    // false.
    if (k.count > 0) snap->keys_.push_back(std::move(k));
  }
  // The snapshot keeps the live segment alive for getDocument and fileHashOf, and keeps the lock
  // that guards those reads.
  snap->source_ = std::move(self);
  snap->lock_ = lock;
  return snap;
}

void InMemorySegmentReader::add_staged_entries(std::string_view key, size_t staged, SnapshotKey& k) const {
  const auto [field, term] = split_key(key);
  // The hash is compared first, as a cheap filter before the string comparison.
  const uint32_t hash = term_hash(term);
  for (size_t i = 0; i < staged; ++i) {
    const Staged& st = stage_[i];
    for (const TermOccurrences& t : st.terms) {
      if (t.hash != hash || t.term != term) continue;
      // As add_terms files them: the bare key takes every position, the field keys their own.
      if (field == 0) k.append(st.id, t.positions, t.n_filename + t.n_text, st.length);
      if (field == 1 && t.n_filename > 0) k.append(st.id, t.positions, t.n_filename, st.length);
      if (field == 2 && t.n_text > 0) k.append(st.id, t.positions + t.n_filename, t.n_text, st.length);
      // Only the first matching occurrence within a document is used.
      break;
    }
  }
}

void SnapshotKey::append(int32_t id, const int32_t* positions, uint32_t n, uint64_t length) {
  // The same entries, skip entries and bounds as the live segment's append.
  const size_t offset = entries.size();
  // A skip entry opens at counts 0, kBlockSize, 2·kBlockSize and so on. It records the first id
  // and the entry's byte offset, and its bounds start at zero until filled below.
  if (count % Compression::kBlockSize == 0) blocks.push_back(PostingsBlock{id, static_cast<uint32_t>(offset), 0, 0.0f});
  entries.resize(offset + 8 + 4 * size_t{n});
  store_u32(entries.data() + offset, static_cast<uint32_t>(id));
  store_u32(entries.data() + offset + 4, n);
  if (n > 0) std::memcpy(entries.data() + offset + 8, positions, 4 * size_t{n});
  PostingsBlock& b = blocks.back();
  if (n > 0) {
    // For example, a document of length 120 with 4 positions gives 30.
    const double per = static_cast<double>(length) / n;
    max_tf = std::max(max_tf, n);
    min_len_per_tf = std::min(min_len_per_tf, per);
    const float rounded = round_down(per);
    // A block max_tf of 0 means no entry with positions has reached the block yet. In that case
    // the first rounded value replaces the 0.0f placeholder instead of being compared with it.
    b.min_len_per_tf = b.max_tf == 0 ? rounded : std::min(b.min_len_per_tf, rounded);
    b.max_tf = std::max(b.max_tf, n);
  }
  // An entry with no positions is still stored and counted, but it leaves every bound unchanged.
  ++count;
}

const MemorySnapshot::Key* MemorySnapshot::find(std::string_view key) const {
  // Linear scan over the keys in the order freeze stored them; they are not sorted.
  for (const Key& k : keys_) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

bool MemorySnapshot::openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const {
  const Key* k = find(key);
  if (k == nullptr) return false;
  open_entries(k->entries.data(), k->entries.size(), k->count, k->blocks.data(), k->max_tf, k->min_len_per_tf, cursor,
               bounds);
  return true;
}

std::shared_ptr<PostingsList> MemorySnapshot::getPostings(const std::string& term) const {
  const Key* k = find(term);
  return k == nullptr ? nullptr : list_of_entries(k->entries.data(), k->count);
}

std::shared_ptr<const Document> MemorySnapshot::getDocument(int32_t id) const {
  // Ids added to the live segment after the freeze are not in ids_, so the snapshot answers as it
  // did when it was frozen.
  if (index_of_id(ids_, id) == kNpos) return nullptr;
  // Only this lookup takes the index lock, in shared mode; cursors read the snapshot's own copies
  // without it.
  std::shared_lock lock(*lock_);
  return source_->getDocument(id);
}

std::string_view MemorySnapshot::fileHashOf(int32_t id) const {
  // The document outlives the call: the live segment keeps it, and this snapshot keeps that.
  if (index_of_id(ids_, id) == kNpos) return {};
  std::shared_lock lock(*lock_);
  return source_->fileHashOf(id);
}


