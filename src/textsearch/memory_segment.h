// The mutable segment of an index: where documents go when they are added, until 2048 of them
// are sealed into a directory of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "textsearch/index_lock.h"
#include <string>
#include <string_view>
#include <vector>

#include "textsearch/segment_coding.h"
#include "textsearch/segment_reader.h"

class SealedSegmentReader;
struct SealedFiles;

// One key's postings in a snapshot of the in-memory segment (MemorySnapshot), as the live segment
// holds them: position entries and a skip entry per 128.
struct SnapshotKey {
  std::string key;
  std::vector<uint8_t> entries;
  std::vector<PostingsBlock> blocks;
  uint32_t count = 0;
  uint32_t max_tf = 0;
  double min_len_per_tf = 0;
  void append(int32_t id, const int32_t* positions, uint32_t n, uint64_t length);
};

// The mutable segment. Not thread-safe on its own: InvertedIndex guards it. Each key's postings
// are kept as the segment files hold them (position entries: i32 id, u32 count, that many i32
// positions, little-endian), so flushes and sealing copy them as they are, and a cursor walks
// them like a sealed file's, with a skip entry per 128 postings.
class InMemorySegmentReader : public ListedSegmentReader {
 public:
  InMemorySegmentReader();
  ~InMemorySegmentReader() override;
  InMemorySegmentReader(const InMemorySegmentReader&) = delete;
  InMemorySegmentReader& operator=(const InMemorySegmentReader&) = delete;

  std::shared_ptr<PostingsList> getPostings(const std::string& term) const override;
  std::shared_ptr<const Document> getDocument(int32_t id) const override;
  uint64_t getDocLength(int32_t id) const override;
  void collectAllDocIds(std::vector<int32_t>& out) const override;
  bool openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const override;
  std::string_view fileHashOf(int32_t id) const override;
  // The counts and id bounds include the staged documents.
  size_t docCount() const override { return ids_.size() + staged_count(); }
  uint64_t totalLength() const override;
  int32_t minDocId() const override;
  int32_t maxDocId() const override;

  // The hash add_terms takes for a term.
  static uint32_t term_hash(std::string_view term);
  // One term of a document: its n_filename positions in the filename, then its n_text positions
  // in the text, ascending. They go to the bare key and to "filename_<term>" and "text_<term>".
  struct TermOccurrences {
    std::string_view term;
    uint32_t hash;  // term_hash(term)
    uint32_t n_filename;
    uint32_t n_text;
    const int32_t* positions;
  };
  // Adds a document: first the postings of its terms (REQUIRES: id greater than every id present;
  // the terms distinct; length = the document's token count), then the document itself.
  void add_terms(int32_t id, const TermOccurrences* terms, size_t n, uint64_t length);
  // The terms of a document as add_terms takes them (positions count through the filename's
  // terms, then the text's); returns its token count. `out` points into scratch space of the
  // calling thread, valid until its next call.
  static uint64_t terms_of(const Document& doc, const std::vector<TermOccurrences>*& out);
  void add_document(int32_t id, std::shared_ptr<const Document> doc, uint64_t length);

  // Staging: a document the writer could not add at once, because a search was reading the
  // segment under the index lock, waits in one of kStageCapacity slots until apply_staged adds
  // it. Staged documents are part of the segment for every reader (counts, stored documents,
  // lengths, ids and the snapshots queries take), except the live cursors and postings lists,
  // which only the writer's own thread reads while nothing is staged.
  static constexpr size_t kStageCapacity = 64;
  // Writer thread, without the index lock. REQUIRES: staged_count() < kStageCapacity; id greater
  // than every id present; the terms as terms_of gives them.
  void stage(int32_t id, std::shared_ptr<const Document> doc, const TermOccurrences* terms, size_t n,
             uint64_t length);
  size_t staged_count() const { return staged_.load(std::memory_order_acquire); }
  // Adds the staged documents for good. Writer thread; REQUIRES: the index lock held exclusively.
  // The writer-side calls below (absorb_front, encode_sealed, growing_batch, mark_flushed, ids)
  // REQUIRE that nothing is staged.
  void apply_staged();

  // Makes room for as many terms and keys as `previous` holds (a segment that follows a sealed
  // one usually needs about as many), so that its tables do not grow step by step.
  void reserve_like(const InMemorySegmentReader& previous);

  // Puts the documents and postings of a loaded segment (all ids lower than ours) in front.
  void absorb_front(const SealedSegmentReader& loaded);

  // The files of a sealed directory holding the whole segment. With `forward_on_disk` the
  // documents' records are not built: the directory's forward_index holds them already.
  void encode_sealed(SealedFiles& out, bool forward_on_disk = false) const;
  // Appends one batch of a growing directory to `out`: every key with entries from `min_id` on,
  // with those entries (REQUIRES: no entry above them is on disk). With every_key false only the
  // keys given postings since the last mark_flushed are looked at (all keys when there was none
  // since the segment was last reshaped).
  void growing_batch(int32_t min_id, bool every_key, std::string& out) const;
  // Records that every id present is on disk. Writer thread only; readers never look at this
  // state, so the flush calls it without the index lock.
  void mark_flushed();

  const std::vector<int32_t>& ids() const { return ids_; }

  // A frozen copy of what one query reads (see MemorySnapshot), made while the caller holds
  // `lock` (the index lock) at least shared; the snapshot takes it again, shared, only to hand
  // out stored documents.
  static std::shared_ptr<ISegmentReader> freeze(std::shared_ptr<const InMemorySegmentReader> self,
                                                const std::vector<std::string>& keys, IndexLock* lock);

 private:
  static constexpr uint32_t kNoColumn = 0xFFFFFFFFu;
  static constexpr uint8_t kNoBlock = 0xFF;

  // Byte blocks of 16 << k bytes: up to 64 KiB cut from large chunks and reused through free
  // lists; larger ones are allocated alone (and freed by their owner through release).
  class BlockPool {
   public:
    static constexpr unsigned kPooledClasses = 13;
    BlockPool() = default;
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    uint8_t* allocate(unsigned k);
    void release(uint8_t* p, unsigned k);

   private:
    std::vector<uint8_t*> free_[kPooledClasses];
    // Chunks of kLargePage bytes (large-page backed where offered), given back with the pool.
    std::vector<uint8_t*> chunks_;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
  };

  // One key's postings.
  struct Column {
    std::string_view key;
    uint8_t* data = nullptr;            // position entries
    PostingsBlock* blocks = nullptr;    // one per 128 entries
    size_t size = 0;                    // bytes of entries
    uint32_t count = 0;                 // entries
    uint32_t max_tf = 0;
    double min_len_per_tf = 0;          // over entries with a count; infinity before the first
    uint8_t data_class = kNoBlock;
    uint8_t blocks_class = kNoBlock;
    // The entries given since the last mark_flushed start here (valid when epoch == epoch_).
    uint32_t epoch = 0;
    uint32_t window_count = 0;
    size_t window_offset = 0;
  };
  // A term (a key without its field prefix) and the columns of its bare, "filename_" and
  // "text_" keys.
  struct Slot {
    uint64_t head;  // the term's first 8 bytes, zero-padded
    uint32_t length;
    uint32_t columns[3];
    const char* text;
    std::string_view term() const { return std::string_view(text, length); }
  };

  // A staged document: its terms and positions copied out of terms_of's scratch space. Written
  // by the writer while its slot is at or past the staged count, read by readers below it.
  struct Staged {
    int32_t id = 0;
    uint64_t length = 0;
    uint64_t length_through = 0;  // of the staged documents up to this one
    std::shared_ptr<const Document> doc;
    std::string term_bytes;
    std::vector<int32_t> positions;
    std::vector<TermOccurrences> terms;  // views into term_bytes and positions
  };
  const Staged* staged_at(int32_t id) const;  // null when the id is not staged
  // Appends to a snapshot's key the entries of the first `staged` staged documents.
  void add_staged_entries(std::string_view key, size_t staged, SnapshotKey& k) const;

  // A key as its field (0 bare, 1 "filename_", 2 "text_") and the term after the prefix.
  static std::pair<int, std::string_view> split_key(std::string_view key);
  const Column* find_column(std::string_view key) const;
  static uint64_t head_of(std::string_view term);
  static bool same_term(const Slot& slot, std::string_view term, uint64_t head);
  size_t find_slot(std::string_view term, uint32_t hash, uint64_t head) const;  // npos when absent
  uint32_t slot_for(std::string_view term, uint32_t hash, uint64_t head);
  uint32_t column_for(uint32_t slot, int field);
  uint32_t column_for_key(std::string_view key);
  std::string_view store_key(std::string_view prefix, std::string_view term);
  void append_entry(uint32_t column, int32_t id, const int32_t* positions, uint32_t n, uint64_t length);
  // Moves a block to one of at least `need` bytes, keeping its first `used` bytes.
  void grow(uint8_t*& data, uint8_t& cls, size_t used, size_t need);
  void swap_contents(InMemorySegmentReader& other);

  std::unique_ptr<BlockPool> pool_;
  coding::LargeVector<Column> columns_;
  coding::LargeVector<Slot> slots_;
  coding::LargeVector<uint64_t> table_;  // (hash << 32) | (slot + 1); 0 = free
  // The keys' bytes, in chunks from coding::map_table (start, size), given back with the segment.
  std::vector<std::pair<char*, size_t>> key_chunks_;
  char* key_next_ = nullptr;
  size_t key_left_ = 0;
  std::vector<uint32_t> touched_;  // columns given entries in the current epoch
  std::vector<uint32_t> batch_slots_;  // add_terms' scratch
  uint32_t epoch_ = 1;
  bool all_touched_ = true;
  std::vector<std::shared_ptr<const Document>> documents_;  // parallel to ids_
  std::unique_ptr<Staged[]> stage_;  // kStageCapacity slots, made at the first stage
  std::atomic<size_t> staged_{0};
};

// The in-memory segment as one query reads it: the ids and lengths of its documents and the
// postings of the query's keys, copied while the index lock is held (in time proportional to
// those postings, never to the segment). It never changes afterwards, so the query scores it
// without the lock while documents go on being added. It answers only for the keys it was made
// for (any other key is absent from it) and only for the documents present when it was made;
// stored documents are asked of the live segment under the lock, shared.
class MemorySnapshot : public ListedSegmentReader {
 public:
  std::shared_ptr<PostingsList> getPostings(const std::string& term) const override;
  std::shared_ptr<const Document> getDocument(int32_t id) const override;
  bool openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const override;
  std::string_view fileHashOf(int32_t id) const override;

 private:
  friend class InMemorySegmentReader;
  using Key = SnapshotKey;
  const Key* find(std::string_view key) const;

  std::shared_ptr<const InMemorySegmentReader> source_;
  IndexLock* lock_ = nullptr;
  std::vector<Key> keys_;
};
