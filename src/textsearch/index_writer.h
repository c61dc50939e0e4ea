// The writer's own state of an index: what is flushed, sealed, pending or being written.
//
// Only the thread that writes the index (the one calling addDocument, write_index, load_index,
// wait_for_sealing and the deletion calls) ever touches an IndexWriter; no search reads it, so
// none of it is guarded by the index lock. What searches may read lives in InvertedIndex beside
// it (the segments, under the index lock; the deletion marks, under their own mutex; the file
// registry, under its lock; the document count and read-only flag, atomic).
//
// The one exception is the sealed directory being written on a helper thread (SealingJob): the
// helper reads only its segment (which is sealed, so never changed again) and writes only the
// job's files, its result and `done`; the writer reads those after joining it, or `done` with
// acquire ordering before.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "textsearch/file_records.h"
#include "textsearch/file_registry.h"

class InMemorySegmentReader;
class ISegmentReader;
struct SealedFiles;

class IndexWriter {
 public:
  IndexWriter();
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // The growing directory's number.
  int32_t growing_number() const { return segment_number_; }
  // The index directory, empty until the first flush or load names one.
  const std::string& directory() const { return index_dir_; }

 private:
  friend class InvertedIndex;
  friend class IndexLoader;

  // Starts directory `number` as the growing one: nothing of it is on disk yet, and its first
  // flush writes its files afresh.
  void start_growing_directory(int32_t number);

  int32_t segment_number_ = 0;  // the growing directory
  int32_t last_flushed_id_ = -1;
  uint32_t flushed_count_ = 0;  // documents of the growing directory already on disk
  std::string index_dir_;
  // "indexed_files" as the load found it (until the first write), and where the file stands.
  std::string last_file_list_;
  FileRegistry::ListingMark file_list_mark_;
  std::string file_list_bytes_;  // scratch
  std::string last_failed_list_;  // content of the last "failed_files" written

  // Sealed segments whose directory could not be written yet: retried by the next flush.
  struct UnsavedSealed {
    int32_t number;
    std::shared_ptr<InMemorySegmentReader> segment;
    std::vector<FileRecord> records;
  };
  std::vector<UnsavedSealed> unsaved_sealed_;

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
    // The directory's forward_index was written by this writer's flushes alone, from empty, so
    // it holds the sealed records already and is not encoded again.
    bool forward_ours = false;
    std::atomic<bool> done{false};  // set by the helper thread when it is through
    // The global metadata as it stood when the segment was sealed.
    int32_t next_id = 0;
    uint32_t directory_count = 0;
    std::thread thread;
  };
  std::unique_ptr<SealingJob> sealing_;

  // Scratch buffers, kept between flushes and seals.
  std::unique_ptr<SealedFiles> sealed_files_;
  std::string flush_batch_;
  std::string flush_forward_;

  // File records on disk in the growing directory (rewritten with it when it is sealed).
  std::vector<FileRecord> growing_records_;
  // True until something is written to the growing directory: its first flush starts its files
  // afresh (anything there is left over from a write that did not complete).
  bool growing_fresh_ = true;
  // True once a flush of this writer started the growing directory's files afresh (with nothing
  // loaded in front of its documents): every record of its forward_index came from this writer.
  bool growing_ours_ = false;
  // Appends of a failed flush that could not be cut back at once (file, length it must have,
  // growing directory number): cut before anything more is appended there.
  struct PendingCut {
    std::string path;
    uint64_t size;
    int32_t number;
  };
  std::vector<PendingCut> pending_cuts_;
  bool read_only_reported_ = false;
  // The deletion marks changed since "deleted_ids" was last written.
  bool marks_unsaved_ = false;
};
