/*
 * Builds what searches read from an InvertedIndex and answers lookups. A view is assembled from
 * the sealed segments, the loaded base of the growing directory and the live in-memory segment.
 * The writer takes the index lock through a path that counts how often, and for how long, it had
 * to wait. The file bookkeeping calls go to the FileRegistry along with the current next document
 * id. Views and document lookups hold the index lock shared; the bookkeeping calls here take no
 * index lock.
 */
#include "textsearch/inverted_index.h"
#include "textsearch/term_groups.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <unordered_set>

#include "textsearch/index_layout.h"
#include "textsearch/index_repair.h"
#include "textsearch/inverted_index.h"
#include "textsearch/sealed_segment.h"
#include "textsearch/text_processor.h"

using namespace index_layout;

// ---------------------------------------------------------------------------------------------
// InvertedIndex

InvertedIndex::InvertedIndex()
    : memory_segment_(std::make_shared<InMemorySegmentReader>()),
      term_groups_(std::make_unique<TermGroups>()) {}

// The helper thread is joined before the lock is taken, since it needs none. finish_sealing
// requires the lock held exclusively; with false it also writes the global metadata and file list
// itself, as no flush follows.
InvertedIndex::~InvertedIndex() {
  join_sealing();
  term_groups_->stop();
  std::unique_lock lock(mutex_);
  finish_sealing(false);
}


IndexView InvertedIndex::getView() const {
  std::shared_lock lock(mutex_);
  return getViewLocked();
}

// Segments go oldest first, and the growing base and in-memory segment are added only when they
// hold documents, so an empty index gives an empty list.
IndexView InvertedIndex::getViewLocked() const {
  IndexView view;
  view.deleted = deletion_marks();
  view.segments = segments_;
  view.term_groups = term_groups_->current();
  if (growing_base_ && growing_base_->docCount() > 0) view.segments.push_back(growing_base_);
  if (memory_segment_->docCount() > 0) view.segments.push_back(memory_segment_);
  // Ids never repeat across segments, so counts and lengths add up per segment.
  uint64_t docs = 0;
  // Summed in 64 bits and narrowed only at the end: two documents of lengths 0 and 3 give
  // total_docs 2 and avg_doc_length 1.5; an empty view gives 0.0 rather than dividing by zero.
  uint64_t length = 0;
  for (const auto& s : view.segments) {
    docs += s->docCount();
    length += s->totalLength();
  }
  view.total_docs = static_cast<int32_t>(docs);
  view.avg_doc_length = docs == 0 ? 0.0 : static_cast<double>(length) / static_cast<double>(docs);
  return view;
}

// The in-memory segment is last only when it was non-empty, so the pointer check both finds it and
// skips freezing an empty one.
IndexView InvertedIndex::snapshotView(const std::vector<std::string>& keys) const {
  std::shared_lock lock(mutex_);
  IndexView view = getViewLocked();
  // Sealed segments and the loaded base of the growing directory never change; only the live
  // in-memory segment is copied (as far as the query reads it).
  if (!view.segments.empty() && view.segments.back().get() == memory_segment_.get()) {
    view.segments.back() = InMemorySegmentReader::freeze(memory_segment_, keys, &mutex_);
  }
  return view;
}

// The cheap checks run before the lock: ids at or past next_doc_id_ and deleted ids return null at
// once.
std::shared_ptr<const Document> InvertedIndex::getDocument(int id) const {
  if (id < 0 || id >= next_doc_id_.load() || is_deleted(id)) return nullptr;
  std::shared_lock lock(mutex_);
  // Sealed segments hold ascending, disjoint id ranges; find the first whose range ends at or
  // after the id.
  auto it = std::lower_bound(segments_.begin(), segments_.end(), id,
                             [](const std::shared_ptr<ISegmentReader>& s, int v) { return s->maxDocId() < v; });
  // With sealed ranges 0..2047 and 2048..4095, id 3000 lands on the second; the minDocId check
  // rejects a hit when the id lies after every sealed range.
  if (it != segments_.end() && (*it)->minDocId() <= id) return (*it)->getDocument(id);
  if (growing_base_ && growing_base_->docCount() > 0 && id <= growing_base_->maxDocId()) {
    return growing_base_->getDocument(id);
  }
  // Anything newer than the sealed segments and the growing base is looked up in the in-memory
  // segment.
  return memory_segment_->getDocument(id);
}

void InvertedIndex::wait_for_term_groups() const { term_groups_->wait_idle(); }

// The try_lock comes first so an uncontended acquisition costs no clock reads; every call counts
// as an acquisition, only a blocked one adds to contended and to the waited nanoseconds. Relaxed
// ordering suffices because the counters are only read as statistics.
std::unique_lock<IndexLock> InvertedIndex::lock_for_writer() {
  writer_acquisitions_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  const auto t0 = std::chrono::steady_clock::now();
  lock.lock();
  const auto waited = std::chrono::steady_clock::now() - t0;
  writer_contended_.fetch_add(1, std::memory_order_relaxed);
  writer_wait_ns_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                            std::memory_order_relaxed);
  return lock;
}

// Each counter is loaded on its own, so the four values need not come from one instant.
InvertedIndex::WriterLockWaits InvertedIndex::writer_lock_waits() const {
  WriterLockWaits w;
  w.acquisitions = writer_acquisitions_.load(std::memory_order_relaxed);
  w.contended = writer_contended_.load(std::memory_order_relaxed);
  w.wait_seconds = static_cast<double>(writer_wait_ns_.load(std::memory_order_relaxed)) / 1e9;
  w.staged = writer_staged_.load(std::memory_order_relaxed);
  return w;
}

size_t InvertedIndex::sealed_segment_count() const {
  std::shared_lock lock(mutex_);
  return segments_.size();
}


// ---------------------------------------------------------------------------------------------
// File bookkeeping (FileRegistry)

bool InvertedIndex::has_file_hash(const std::string& hash) const { return files_.has_file_hash(hash); }

// The current next id is handed over because the documents added from here until the file is
// finished are the file's own.
bool InvertedIndex::register_file(const std::string& hash, const std::string& path) {
  return files_.register_file(hash, path, next_doc_id_.load());
}

void InvertedIndex::set_file_status(const std::string& path, bool finished) {
  files_.set_status(path, finished, next_doc_id_.load());
}

std::optional<bool> InvertedIndex::get_file_status(const std::string& path) const { return files_.status(path); }

int32_t InvertedIndex::file_count() const { return files_.count(); }

std::vector<std::string> InvertedIndex::finished_files() const { return files_.finished_files(); }

void InvertedIndex::record_failure(const std::string& path, const std::string& hash, const std::string& reason) {
  files_.record_failure(path, hash, reason);
}

std::vector<FailedFile> InvertedIndex::failed_files() const { return files_.failed_files(); }
