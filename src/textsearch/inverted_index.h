// The segmented full-text index: one mutable in-memory segment plus immutable sealed segments,
// persisted in an index directory (see segment_format.md).
//
// Threading: one writer thread (addDocument, write_index, the file bookkeeping setters) and any
// number of reader threads (searches, getDocument, the bookkeeping getters).
//   - Segment state is guarded by `mutex`: addDocument, a seal and load_index hold it
//     exclusively while they change it, every read holds it shared. The writer's own state
//     (what is flushed, sealed or pending) is read by no search: the flush takes no lock. A
//     search holds it only while it takes its view (snapshotView): sealed segments never change,
//     and the in-memory one is copied as far as the query reads it, so the query is scored
//     without the lock. addDocument does not wait while a search holds it: it stages the
//     document (see InMemorySegmentReader::stage), so searches never hold indexing up.
//   - While the writer works, the searches that score at once are limited (search_gate.h), so
//     that they cannot take every core from it.
//   - Documents are handed out as shared_ptr<const Document>: a returned document stays valid
//     after sealing or reloading.
//   - The file bookkeeping (FileRegistry) has its own lock; its accessors are safe from any thread.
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
#include "textsearch/file_registry.h"
#include "textsearch/index_lock.h"
#include "textsearch/index_writer.h"
#include "textsearch/memory_segment.h"
#include "textsearch/search_gate.h"
#include "textsearch/segment_reader.h"

struct DocSource;  // doc_source.h
class TermGroup;   // term_groups.h
class TermGroups;

// What a search sees: the segments (oldest first, the in-memory one last when non-empty), the
// number of documents and their average length.
struct IndexView {
  std::vector<std::shared_ptr<ISegmentReader>> segments;
  // Ids whose documents no longer count (never null from getView): searches skip them. The
  // counts below still include them, so scores do not shift when a file is marked.
  std::shared_ptr<const DeletionMarks> deleted;
  int32_t total_docs = 0;
  double avg_doc_length = 0.0;
  // Term groups over runs of the sealed segments (ascending; each names the segments it holds,
  // which a search checks against `segments` before using it). Never null from getView.
  std::shared_ptr<const std::vector<std::shared_ptr<const TermGroup>>> term_groups;
};

class InvertedIndex {
 public:
  static constexpr uint64_t kSegmentCapacity = 2048;

  InvertedIndex();
  ~InvertedIndex();

  // Indexes the document under the next id. Seals the oldest 2048 documents when the in-memory
  // segment reaches 2049 (writing the sealed directory when an index directory is set).
  // Writer thread only. It does not wait for searches: when one holds the lock, the document is
  // staged in the in-memory segment (searchable at once) and goes in later.
  void addDocument(const Document& doc);
  // The same, keeping the document's own strings rather than a copy of them.
  void addDocument(Document&& doc);

  // A consistent view of all segments. Takes the lock shared; use getViewLocked when the caller
  // already holds it.
  // The in-memory segment in both is the live one: read it only while no document is added, or
  // with the lock held shared.
  IndexView getView() const;
  IndexView getViewLocked() const;
  // A view whose every segment stays as it is, for a query to read without the lock: the
  // in-memory segment is given as a snapshot of its documents' lengths and of the postings of
  // `keys` (the keys the query reads; any other key is absent from it). Takes the lock shared
  // only while that is copied, so searches never hold indexing up for longer.
  IndexView snapshotView(const std::vector<std::string>& keys) const;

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

  // How long the writer thread has waited for the index lock (taken exclusively to change the
  // segments), since the index was made; for benchmarks and diagnostics.
  struct WriterLockWaits {
    uint64_t acquisitions = 0;  // times the writer took the lock
    uint64_t contended = 0;     // of which it had to wait
    double wait_seconds = 0;    // time spent waiting
    uint64_t staged = 0;        // documents staged because a search held the lock
  };
  WriterLockWaits writer_lock_waits() const;

  // The gate searches of this index pass before they score (search_gate.h): the process's own
  // unless another is given. The writer notes its work there.
  SearchGate& search_gate() const { return *search_gate_; }
  void set_search_gate(SearchGate& gate) { search_gate_ = &gate; }

  // The index lock (writer-preferring, see index_lock.h); a search holds it shared only while it
  // takes its view.
  IndexLock& mutex() const { return mutex_; }

 private:
  friend class IndexLoader;  // the steps of load_index (index_load.cc)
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
  // Waits for the helper thread of the sealed directory being written, if any, without taking
  // the index lock (it touches nothing searches read). Writer thread only.
  void join_sealing();
  size_t growing_doc_count() const;  // REQUIRES: mutex_ held
  // The index lock taken exclusively by the writer thread, counted in writer_lock_waits.
  std::unique_lock<IndexLock> lock_for_writer();
  bool write_file_list(const std::string& dir);
  bool write_failed_list(const std::string& dir);
  void load_failed_list(const std::string& dir);
  // Rewrites the growing directory from the in-memory segment. REQUIRES: mutex_ held.
  bool rewrite_growing_directory();
  // Writes a sealed directory. A new segment writes its file records first (an open record must
  // be down before the pages it marks); a repair writes the segment files first (dropped pages
  // go before the records that marked them).
  bool write_sealed_directory(int32_t number, SealedFiles& files, const std::vector<FileRecord>& records,
                              bool records_first);
  // With `keep_same`, files that already hold exactly their bytes are left as they are (see
  // write_sealed_files; `files.on_disk` is its scratch space).
  static bool write_sealed_directory(const std::string& dir, SealedFiles& files,
                                     const std::vector<FileRecord>& records, bool records_first, bool keep_same);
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
  mutable IndexLock mutex_;
  SearchGate* search_gate_ = &SearchGate::shared();
  std::atomic<uint64_t> writer_acquisitions_{0};
  std::atomic<uint64_t> writer_contended_{0};
  std::atomic<uint64_t> writer_wait_ns_{0};
  std::atomic<uint64_t> writer_staged_{0};
  std::atomic<int32_t> next_doc_id_{0};
  uint64_t segment_capacity_ = kSegmentCapacity;

  // The writer thread's own state (what is flushed, sealed, pending or being written): no search
  // reads it, so the writer changes it without the index lock.
  IndexWriter writer_;
  std::atomic<bool> read_only_{false};

  // Deletion marks: the current set (replaced whole, never changed in place) under marks_mutex_;
  // whether the file lags behind it is the writer's (IndexWriter).
  mutable std::mutex marks_mutex_;
  std::shared_ptr<const DeletionMarks> deleted_ = std::make_shared<DeletionMarks>();

  // File bookkeeping, with its own lock.
  FileRegistry files_;

  // The term groups of the sealed segments (term_groups.h), built in the background.
  std::unique_ptr<TermGroups> term_groups_;

 public:
  // Waits until the term groups of the sealed segments are built (tests, benchmarks).
  void wait_for_term_groups() const;
};
