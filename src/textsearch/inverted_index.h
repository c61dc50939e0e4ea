// The segmented full-text index: one mutable in-memory segment plus immutable sealed segments,
// persisted in an index directory (see segment_format.md).
//
// Threading: one writer thread (addDocument, write_index, the file bookkeeping setters) and any
// number of reader threads (searches, getDocument, the bookkeeping getters).
//   - Segment state is guarded by `mutex`: addDocument and load_index hold it exclusively,
//     write_index and every read hold it shared. A search holds the shared lock for its whole
//     run (Searcher does this), so it never sees the in-memory segment change under it.
//   - Documents are handed out as shared_ptr<const Document>: a returned document stays valid
//     after sealing or reloading.
//   - The file bookkeeping has its own small lock; its accessors are safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "textsearch/deletion_marks.h"
#include "textsearch/file_records.h"

struct DocSource;  // doc_source.h

// One indexed unit: a PDF page or a DOCX/PPTX text chunk.
struct Document {
  std::string file_hash;  // lower-case hex SHA-256 of the whole source file
  std::string path;       // full path of the source file; never written to segment files
  std::string filename;   // file name without extension; indexed as the field "filename"
  std::string text;       // UTF-8 text; indexed as the field "text"
};

// The answer of a segment to a term lookup: ascending ids, and for each id its ascending
// token positions.
struct PostingsList {
  std::vector<int32_t> doc_ids;
  std::vector<std::vector<int32_t>> positions;
};

// Compact postings of one term inside one segment: ascending ids, positions of each id stored as
// variable-byte gaps (first gap from 0) in pos_bytes[pos_offsets[i], pos_offsets[i+1]).
struct TermPostings {
  std::vector<int32_t> doc_ids;
  std::vector<uint32_t> pos_offsets{0};
  std::vector<uint8_t> pos_bytes;

  // REQUIRES: id greater than every id already present; positions ascending.
  void append(int32_t id, const int32_t* positions, size_t n);
  void append(int32_t id, const std::vector<int32_t>& positions) { append(id, positions.data(), positions.size()); }
  std::vector<int32_t> positions_at(size_t i) const;
  size_t size() const { return doc_ids.size(); }
};

// A borrowed, read-only view of one term's postings in one segment. Valid as long as the segment
// lives and (for the in-memory segment) the index lock is held.
struct PostingsSpan {
  const int32_t* ids = nullptr;
  const uint32_t* offsets = nullptr;  // size + 1 entries
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// Decodes variable-byte position gaps [begin, end) into `out` (cleared first).
void decode_positions(const uint8_t* begin, const uint8_t* end, std::vector<int32_t>& out);

// The positions of one posting, in either of the two layouts a segment may hold: variable-byte
// gaps in memory (n bytes at p) or the file's plain little-endian i32 values (n values at p).
struct PositionsRef {
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  bool plain = false;
  // The number of positions (the term frequency).
  uint32_t count() const;
  // The positions, ascending, into `out` (cleared first).
  void decode(std::vector<int32_t>& out) const;
};

// Every 128 postings of a term in a sealed file: where the run starts and what its postings can
// at most contribute (the largest frequency; the smallest document length per occurrence).
struct PostingsBlock {
  int32_t first_id;
  uint32_t offset;      // of the run's first entry, from the start of the term's entries
  uint32_t max_tf;
  float min_len_per_tf;  // rounded down
};

// What bounds a term's contribution inside one segment.
struct TermBounds {
  size_t count = 0;           // postings
  uint32_t max_tf = 0;
  double min_len_per_tf = 0;  // the smallest document length / frequency over the postings
  uint8_t max_pair = 255;     // the largest pair bound of the postings (PostingCursor::pair_bound)
};

// A forward-only walk over one term's postings in one segment, in ascending id order. Borrowed:
// valid while the segment lives (and, for the in-memory segment, while the index lock is held).
class PostingCursor {
 public:
  // Over postings held in memory.
  void reset(const int32_t* ids, const uint32_t* offsets, const uint8_t* bytes, size_t n);
  // Over the position entries of a sealed file: [begin, end) holds `n` entries (i32 id, u32
  // count, count i32 positions); `blocks` describes every run of 128. Entries that would run past
  // `end` end the walk. `pairs` (n bytes) and `block_pairs` (one per block) hold pair bounds, when
  // the segment has them for this key.
  void reset_plain(const uint8_t* begin, const uint8_t* end, size_t n, const PostingsBlock* blocks,
                   size_t block_count, const uint8_t* pairs = nullptr, const uint8_t* block_pairs = nullptr);
  bool at_end() const { return i_ >= n_; }
  int32_t doc() const { return doc_; }  // REQUIRES: !at_end()
  size_t size() const { return n_; }
  void next();
  // Moves to the first posting whose id is at least `target` (never backwards).
  void seek(int32_t target);
  PositionsRef positions() const;  // REQUIRES: !at_end()
  // The block holding the current posting (plain layout only; null otherwise).
  const PostingsBlock* block() const;
  // Moves to the first posting of the next block (plain layout only; the end after the last).
  void next_block();
  // The block whose run covers `target` (the first block when target precedes it), found
  // without moving the cursor; null without blocks. Targets must not decrease between calls.
  const PostingsBlock* block_for(int32_t target);

  // Pair bounds, in quarters: the proximity sum this key reaches in the current document with
  // any other bare key (keys without '_'), rounded up; kNoPairBound when not known. They bound
  // only pairs of two distinct bare keys.
  static constexpr uint8_t kNoPairBound = 255;
  uint8_t pair_bound() const { return pairs_ && i_ < n_ ? pairs_[i_] : kNoPairBound; }
  // The largest pair bound of a block of this cursor.
  uint8_t block_pair_bound(const PostingsBlock* block) const {
    return block_pairs_ && block ? block_pairs_[block - blocks_] : kNoPairBound;
  }

 private:
  void load_plain();
  // Memory layout.
  const int32_t* ids_ = nullptr;
  const uint32_t* offsets_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  // Plain layout.
  const uint8_t* begin_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  const PostingsBlock* blocks_ = nullptr;
  size_t block_count_ = 0;
  const uint8_t* pairs_ = nullptr;
  const uint8_t* block_pairs_ = nullptr;
  size_t shallow_ = 0;  // block_for's block
  uint32_t tf_ = 0;
  bool plain_ = false;
  size_t i_ = 0;
  size_t n_ = 0;
  int32_t doc_ = 0;
};

class ISegmentReader {
 public:
  virtual ~ISegmentReader() = default;
  // A new postings list for the index key, or null when the segment lacks it.
  virtual std::shared_ptr<PostingsList> getPostings(const std::string& term) const = 0;
  // The stored document, or null.
  virtual std::shared_ptr<const Document> getDocument(int32_t id) const = 0;
  // Token count of the document; 0 when absent.
  virtual uint64_t getDocLength(int32_t id) const = 0;
  // Appends every id of the segment (ascending).
  virtual void collectAllDocIds(std::vector<int32_t>& out) const = 0;
  // The file hash of the document, without reading its text; empty when absent. Valid as long
  // as the segment lives (and, for the in-memory segment, while the index lock is held).
  virtual std::string_view fileHashOf(int32_t id) const = 0;

  // Fast paths used by the searcher; same answers as the calls above.
  // Opens a cursor over the key's postings; false (cursor untouched) when the segment lacks it.
  // With `bounds`, also fills what bounds the key's contribution in this segment.
  virtual bool openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const = 0;
  // The document's token count capped at kShortLengthCap (0 when absent): exact below the cap,
  // and read from a small array, so that bounding a candidate's score touches little memory.
  static constexpr uint32_t kShortLengthCap = 0xFFFF;
  virtual uint32_t shortDocLength(int32_t id) const {
    return static_cast<uint32_t>(std::min<uint64_t>(getDocLength(id), kShortLengthCap));
  }
  virtual size_t docCount() const = 0;
  virtual uint64_t totalLength() const = 0;  // sum of all document lengths
  virtual int32_t minDocId() const = 0;      // -1 when empty
  virtual int32_t maxDocId() const = 0;      // -1 when empty
};

class SealedSegmentReader;
struct SealedFiles;

// The mutable segment. Not thread-safe on its own: InvertedIndex guards it. Each key's postings
// are kept as the segment files hold them (position entries: i32 id, u32 count, that many i32
// positions, little-endian), so flushes and sealing copy them as they are, and a cursor walks
// them like a sealed file's, with a skip entry per 128 postings.
class InMemorySegmentReader : public ISegmentReader {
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
  size_t docCount() const override { return ids_.size(); }
  uint64_t totalLength() const override { return total_length_; }
  int32_t minDocId() const override { return ids_.empty() ? -1 : ids_.front(); }
  int32_t maxDocId() const override { return ids_.empty() ? -1 : ids_.back(); }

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

  // Puts the documents and postings of a loaded segment (all ids lower than ours) in front.
  void absorb_front(const SealedSegmentReader& loaded);

  // The files of a sealed directory holding the whole segment.
  void encode_sealed(SealedFiles& out) const;
  // Appends one batch of a growing directory to `out`: every key with entries from `min_id` on,
  // with those entries (REQUIRES: no entry above them is on disk). With every_key false only the
  // keys given postings since the last mark_flushed are looked at (all keys when there was none
  // since the segment was last reshaped).
  void growing_batch(int32_t min_id, bool every_key, std::string& out) const;
  // Records that every id present is on disk. Writer thread only; readers never look at this
  // state, so the flush may call it while holding the index lock shared.
  void mark_flushed();

  const std::vector<int32_t>& ids() const { return ids_; }

 private:
  static constexpr uint32_t kNoColumn = 0xFFFFFFFFu;
  static constexpr uint8_t kNoBlock = 0xFF;

  // Byte blocks of 16 << k bytes: up to 64 KiB cut from large chunks and reused through free
  // lists; larger ones are allocated alone (and freed by their owner through release).
  class BlockPool {
   public:
    static constexpr unsigned kPooledClasses = 13;
    uint8_t* allocate(unsigned k);
    void release(uint8_t* p, unsigned k);

   private:
    std::vector<uint8_t*> free_[kPooledClasses];
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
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

  size_t index_of(int32_t id) const;  // npos when absent
  const Column* find_column(std::string_view key) const;
  static uint64_t head_of(std::string_view term);
  static bool same_term(const Slot& slot, std::string_view term, uint64_t head);
  size_t find_slot(std::string_view term, uint32_t hash, uint64_t head) const;  // npos when absent
  uint32_t slot_for(std::string_view term, uint32_t hash, uint64_t head);
  uint32_t column_for(uint32_t slot, int field);
  uint32_t column_for_key(std::string_view key);
  std::string_view store_key(std::string_view prefix, std::string_view term);
  void append_entry(uint32_t column, int32_t id, const int32_t* positions, uint32_t n, uint64_t length);
  void grow(uint8_t*& data, uint8_t& cls, size_t need);
  void release_columns();
  void swap_contents(InMemorySegmentReader& other);

  std::unique_ptr<BlockPool> pool_;
  std::vector<Column> columns_;
  std::vector<Slot> slots_;
  std::vector<uint64_t> table_;  // (hash << 32) | (slot + 1); 0 = free
  std::vector<std::unique_ptr<char[]>> key_chunks_;
  char* key_next_ = nullptr;
  size_t key_left_ = 0;
  std::vector<uint32_t> touched_;  // columns given entries in the current epoch
  std::vector<uint32_t> batch_slots_;  // add_terms' scratch
  uint32_t epoch_ = 1;
  bool all_touched_ = true;
  std::vector<int32_t> ids_;  // ascending
  std::vector<std::shared_ptr<const Document>> documents_;  // parallel to ids_
  std::vector<uint64_t> lengths_;                            // parallel to ids_
  uint64_t total_length_ = 0;
};

// What a search sees: the segments (oldest first, the in-memory one last when non-empty), the
// number of documents and their average length.
struct IndexView {
  std::vector<std::shared_ptr<ISegmentReader>> segments;
  // Ids whose documents no longer count (never null from getView): searches skip them. The
  // counts below still include them, so scores do not shift when a file is marked.
  std::shared_ptr<const DeletionMarks> deleted;
  int32_t total_docs = 0;
  double avg_doc_length = 0.0;
};

class InvertedIndex {
 public:
  static constexpr uint64_t kSegmentCapacity = 2048;

  InvertedIndex();
  ~InvertedIndex();

  // Indexes the document under the next id. Seals the oldest 2048 documents when the in-memory
  // segment reaches 2049 (writing the sealed directory when an index directory is set).
  // Writer thread only.
  void addDocument(const Document& doc);

  // A consistent view of all segments. Takes the lock shared; use getViewLocked when the caller
  // already holds it.
  IndexView getView() const;
  IndexView getViewLocked() const;

  // The document with this id, or null. Safe from any thread; the result stays valid.
  std::shared_ptr<const Document> getDocument(int id) const;

  // Persistence (see segment_format.md).
  // Flush: appends the documents added since the last flush to the directory of the growing
  // segment and rewrites the metadata. Writer thread only. Returns false on an I/O error (the
  // reason is written to standard error); documents then stay in memory and the next flush
  // retries them.
  bool write_index(const std::string& dir);
  // Waits until the sealed directory being written on the helper thread (if any) is through:
  // written (then the global metadata follows), or failed (then the next flush writes it again).
  // Writer thread only.
  void wait_for_sealing();
  // Load at start-up into a fresh index; an empty or foreign directory leaves it empty. Damaged
  // tails are dropped and the growing directory is repaired so later flushes append cleanly.
  // Files are reconciled with their documents: a file whose documents are not all there is
  // dropped whole (its hash forgotten, so it is read again). Missing or damaged global metadata
  // is rebuilt from the segment directories. A directory that exists but cannot be read makes
  // the index read-only (writable() false): it is then never written to.
  void load_index(const std::string& dir);
  bool save_global_metadata(const std::string& dir);
  static bool save_global_metadata(const std::string& dir, int32_t next_id, uint32_t directory_count);
  // False when the load found the directory damaged beyond repair: flushes then refuse to write.
  bool writable() const;

  // File bookkeeping (thread-safe). The writer thread indexes one file at a time:
  // register_file, the file's addDocument calls, then set_file_status(path, true).
  bool has_file_hash(const std::string& hash) const;
  // Records a new source file: adds the hash, counts it, marks the path as running; the
  // documents added until the file is finished are its own. Returns false (and changes nothing)
  // when the hash is already known.
  bool register_file(const std::string& hash, const std::string& path);
  void set_file_status(const std::string& path, bool finished);
  std::optional<bool> get_file_status(const std::string& path) const;
  int32_t file_count() const;
  // Finished files whose documents and record are on disk (the files a listing shows): a file
  // becomes listed with the flush that makes it durable, and stays listed after a restart.
  std::vector<std::string> finished_files() const;
  // A file that could not be indexed: remembered with its reason (persisted by the next flush),
  // never counted or listed. Finishing the same path later forgets the failure.
  void record_failure(const std::string& path, const std::string& hash, const std::string& reason);
  std::vector<FailedFile> failed_files() const;
  // Where documents come from (doc_source.cc): the file and unit of each id, nullopt for an id
  // no known file owns; the path of the finished file with this content hash.
  std::vector<std::optional<DocSource>> sources_of(const std::vector<int32_t>& ids) const;
  std::optional<DocSource> source_of(int32_t id) const;
  std::optional<std::string> path_of_hash(const std::string& hash) const;

  // Deletion marks (see deletion_marks.h). Documents are never removed: a marked id is left out
  // of searches, getDocument, the file counts and the listing, and ids stay dense.
  // Marks the ids and makes the marks durable (written at once when the index has a directory,
  // else by the first flush). Writer thread only. False when they could not be written; they
  // hold in memory and the next flush retries the write.
  bool mark_deleted(const std::vector<int32_t>& ids);
  // Marks every document of a finished file deleted and forgets the file (hash, status,
  // listing), so that adding its folder again reads it again. Writer thread only. False when the
  // path is not a known finished file, or the marks could not be written (as above).
  bool mark_file_deleted(const std::string& path);
  bool is_deleted(int32_t id) const;
  std::shared_ptr<const DeletionMarks> deletion_marks() const;

  int32_t next_doc_id() const { return next_doc_id_.load(); }
  size_t sealed_segment_count() const;

  // The index lock; Searcher holds it shared for a whole query.
  std::shared_mutex& mutex() const { return mutex_; }

 private:
  // Seals the growing segment whole (folding in growing_base_): it joins segments_ and a fresh
  // in-memory segment takes its place. REQUIRES: mutex_ held exclusively.
  std::shared_ptr<InMemorySegmentReader> seal_growing();
  // Starts writing the directory of the segment seal_growing just sealed on a helper thread (or
  // keeps it for the next flush). REQUIRES: mutex_ held exclusively.
  // write_index; with `record_open_file`, the file being indexed gets an open record when some
  // of its pages are written.
  bool flush(const std::string& dir, bool record_open_file);
  // `flushed_first`: every document of the segment was already durable in its growing directory.
  void save_sealed(const std::shared_ptr<InMemorySegmentReader>& sealed, bool flushed_first);
  // Waits for the sealed directory being written, if any: once it is down its files become
  // durable and the segment is read in place; when the write failed the next flush retries it.
  // Without flush_follows the global metadata and the file list are written at once too (a
  // flush writes them itself). Writer thread only; REQUIRES: mutex_ held exclusively.
  void finish_sealing(bool flush_follows);
  size_t growing_doc_count() const;  // REQUIRES: mutex_ held
  bool write_file_list(const std::string& dir);
  bool write_failed_list(const std::string& dir);
  // The entries of a pre-"file_records" index's "indexed_files". REQUIRES: files_mutex_ free.
  void load_legacy_file_list(const std::string& dir);
  void load_failed_list(const std::string& dir);
  // Rewrites the growing directory from the in-memory segment. REQUIRES: mutex_ held.
  bool rewrite_growing_directory();
  // Writes a sealed directory. A new segment writes its file records first (an open record must
  // be down before the pages it marks); a repair writes the segment files first (dropped pages
  // go before the records that marked them).
  bool write_sealed_directory(int32_t number, const SealedFiles& files, const std::vector<FileRecord>& records,
                              bool records_first);
  static bool write_sealed_directory(const std::string& dir, const SealedFiles& files,
                                     const std::vector<FileRecord>& records, bool records_first);
  // The files of `records` are now durable: listed from here on. REQUIRES: files_mutex_ free.
  void mark_durable(const std::vector<FileRecord>& records);
  void report_read_only();
  // Adds marks (writer thread); true when any was new.
  bool add_marks(const std::vector<int32_t>& ids);
  // Writes "deleted_ids" when marks changed since it was last written.
  bool write_deletion_marks(const std::string& dir);
  // Rebuilds sealed directory `number`, whose files are missing or damaged, from what remains
  // (index_repair.cc); null when it does not hold that directory's run of ids. The ids whose
  // pages are gone are appended to `lost`.
  std::shared_ptr<ISegmentReader> repair_sealed_directory(const std::string& seg_dir, int64_t number,
                                                          std::vector<int32_t>& lost);

  // Segment state, guarded by mutex_.
  std::vector<std::shared_ptr<ISegmentReader>> segments_;
  std::shared_ptr<InMemorySegmentReader> memory_segment_;
  // The flushed part of the growing directory as loaded at start-up, kept packed (and shown to
  // searches as a segment of its own) until the growing segment is sealed.
  std::shared_ptr<SealedSegmentReader> growing_base_;
  mutable std::shared_mutex mutex_;
  std::atomic<int32_t> next_doc_id_{0};
  uint64_t segment_capacity_ = kSegmentCapacity;

  // Persistence state: written by the writer thread only (under the lock, shared or exclusive).
  int32_t segment_number_ = 0;
  int32_t last_flushed_id_ = -1;
  uint32_t flushed_count_ = 0;  // documents of the growing directory already on disk
  std::string index_dir_;
  std::string last_file_list_;  // content of the last "indexed_files" written
  // Sealed segments whose directory could not be written yet: retried by the next flush.
  struct UnsavedSealed {
    int32_t number;
    std::shared_ptr<InMemorySegmentReader> segment;
    std::vector<FileRecord> records;
  };
  // The sealed directory being written on a helper thread. The helper only reads the segment
  // (as searches do) and writes that directory; everything else waits in finish_sealing.
  struct SealingJob {
    int32_t number;
    std::shared_ptr<InMemorySegmentReader> segment;
    std::vector<FileRecord> records;
    std::unique_ptr<SealedFiles> files;
    std::shared_ptr<ISegmentReader> mapped;  // the directory read in place, once written
    bool written = false;
    // Every document was durable before the directory was rewritten: flushes need not wait.
    bool flushed_first = false;
    std::atomic<bool> done{false};  // set by the helper thread when it is through
    // The global metadata as it stood when the segment was sealed.
    int32_t next_id = 0;
    uint32_t directory_count = 0;
    std::thread thread;
  };
  std::unique_ptr<SealingJob> sealing_;
  // Scratch buffers of the writer thread, kept between flushes and seals.
  std::unique_ptr<SealedFiles> sealed_files_;
  std::string flush_batch_;
  std::string flush_forward_;
  std::vector<UnsavedSealed> unsaved_sealed_;
  // File records on disk in the growing directory (rewritten with it when it is sealed).
  std::vector<FileRecord> growing_records_;
  // True until something is written to the growing directory: its first flush starts its files
  // afresh (anything there is left over from a write that did not complete).
  bool growing_fresh_ = true;
  // Appends of a failed flush that could not be cut back at once (file, length it must have,
  // growing directory number): cut before anything more is appended there.
  struct PendingCut {
    std::string path;
    uint64_t size;
    int32_t number;
  };
  std::vector<PendingCut> pending_cuts_;
  std::atomic<bool> read_only_{false};
  bool read_only_reported_ = false;
  std::string last_failed_list_;  // content of the last "failed_files" written

  // Deletion marks: the current set (replaced whole, never changed in place) under marks_mutex_;
  // whether the file lags behind it is the writer thread's.
  mutable std::mutex marks_mutex_;
  std::shared_ptr<const DeletionMarks> deleted_ = std::make_shared<DeletionMarks>();
  bool marks_unsaved_ = false;

  // File bookkeeping, guarded by files_mutex_.
  mutable std::mutex files_mutex_;
  int32_t file_count_ = 0;
  std::unordered_map<std::string, bool> file_status_;
  std::unordered_set<std::string> file_hashes_;
  std::unordered_map<std::string, std::string> file_paths_;  // path -> file_hash
  std::optional<FileRecord> open_file_;      // the file being indexed
  std::vector<FileRecord> pending_records_;  // finished files not yet written by a flush
  std::unordered_set<std::string> durable_paths_;
  // The run of ids of every finished file, by path (what mark_file_deleted marks).
  std::unordered_map<std::string, FileRecord> file_runs_;
  // The entries of "indexed_files": every durable path with its current hash, sorted.
  std::map<std::string, std::string> listed_;
  // Keeps listed_ up to date after file_paths_[path] or durable_paths_ changed.
  void relist(const std::string& path);
  std::vector<FailedFile> failed_;
};
