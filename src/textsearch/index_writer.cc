// InvertedIndex: the writer's side: adding documents, sealing, flushing.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <unordered_set>

#include "textsearch/index_layout.h"
#include "textsearch/index_repair.h"
#include "textsearch/inverted_index.h"
#include "textsearch/term_groups.h"
#include "textsearch/sealed_segment.h"
#include "textsearch/text_processor.h"

using namespace index_layout;

IndexWriter::IndexWriter() : sealed_files_(std::make_unique<SealedFiles>()) {}

IndexWriter::~IndexWriter() = default;

void IndexWriter::start_growing_directory(int32_t number) {
  segment_number_ = number;
  last_flushed_id_ = -1;
  flushed_count_ = 0;
  growing_fresh_ = true;
  growing_ours_ = false;
}

void InvertedIndex::addDocument(const Document& doc) { addDocument(Document(doc)); }

void InvertedIndex::addDocument(Document&& doc) {
  search_gate_->note_writing();
  // Terms are grouped before the lock: only this (single) writer thread touches them. They are
  // views into scratch space of this thread, not into the document.
  const std::vector<InMemorySegmentReader::TermOccurrences>* occurrences = nullptr;
  const uint64_t length = InMemorySegmentReader::terms_of(doc, occurrences);
  if (!doc.path.empty() && !doc.file_hash.empty()) {
    files_.note_document(doc.path, doc.file_hash);
  }
  auto stored = std::make_shared<const Document>(std::move(doc));

  // Before a full growing segment is sealed, the documents it holds since the last flush are
  // flushed to its directory as it stands: the sealed files that replace that directory's then
  // hold nothing that is not already durable, and later flushes need not wait for them.
  bool flushed_first = false;
  if (growing_doc_count() >= segment_capacity_ && !writer_.index_dir_.empty() && !read_only_) {
    flushed_first = flush(writer_.index_dir_, /*record_open_file=*/true);
  }

  const int32_t id = next_doc_id_.load();
  const bool full = growing_doc_count() >= segment_capacity_;
  std::unique_lock<IndexLock> lock(mutex_, std::defer_lock);
  if (!full) {
    // A search may be copying the in-memory segment under the lock. Rather than wait for it, the
    // document is staged (searches see it there) and goes in with the next one that finds the
    // lock free, or when the stage is full, or at the next flush or seal.
    if (lock.try_lock()) {
      writer_acquisitions_.fetch_add(1, std::memory_order_relaxed);
    } else if (memory_segment_->staged_count() < InMemorySegmentReader::kStageCapacity) {
      memory_segment_->stage(id, std::move(stored), occurrences->data(), occurrences->size(), length);
      writer_staged_.fetch_add(1, std::memory_order_relaxed);
      next_doc_id_.fetch_add(1);
      return;
    }
  } else {
    // The helper thread of the last seal is joined before the lock is taken: searches never
    // wait for a sealed directory to be written.
    join_sealing();
  }
  if (!lock.owns_lock()) lock = lock_for_writer();
  memory_segment_->apply_staged();
  // A full growing segment is sealed before the next document goes in; its directory is written
  // once that document is in, so the metadata written with it counts it.
  std::shared_ptr<InMemorySegmentReader> sealed;
  if (full) {
    finish_sealing(false);  // one sealed directory written at a time, in order
    sealed = seal_growing();
  }
  memory_segment_->add_terms(id, occurrences->data(), occurrences->size(), length);
  memory_segment_->add_document(id, std::move(stored), length);
  next_doc_id_.fetch_add(1);
  if (sealed) save_sealed(sealed, flushed_first);
}

size_t InvertedIndex::growing_doc_count() const {
  return memory_segment_->docCount() + (growing_base_ ? growing_base_->docCount() : 0);
}

std::shared_ptr<InMemorySegmentReader> InvertedIndex::seal_growing() {
  memory_segment_->apply_staged();
  if (growing_base_) {
    memory_segment_->absorb_front(*growing_base_);
    growing_base_.reset();
  }
  // Readers hold the lock shared while they use a segment, and we hold it exclusively here: the
  // sealed segment is never changed again, so it serves searches until its files are mapped.
  std::shared_ptr<InMemorySegmentReader> sealed = std::move(memory_segment_);
  memory_segment_ = std::make_shared<InMemorySegmentReader>();
  memory_segment_->reserve_like(*sealed);
  segments_.push_back(sealed);
  return sealed;
}

void InvertedIndex::save_sealed(const std::shared_ptr<InMemorySegmentReader>& sealed, bool flushed_first) {
  // The sealed directory carries the records of every file whose documents it ends, and an open
  // record for the file being indexed when its first pages are sealed here: a load drops those
  // pages unless the file's closing record made it to disk too.
  std::vector<FileRecord> records = std::move(writer_.growing_records_);
  writer_.growing_records_.clear();
  {
    const std::vector<FileRecord> pending = files_.take_pending();
    records.insert(records.end(), pending.begin(), pending.end());
    const std::optional<FileRecord> open_file_ = files_.open_file();
    if (open_file_ && sealed->docCount() > 0 && open_file_->first_id <= sealed->maxDocId() &&
        std::none_of(records.begin(), records.end(), [&](const FileRecord& r) {
          return r.open() && r.first_id == open_file_->first_id;
        })) {
      records.push_back(*open_file_);
    }
  }
  const int32_t number = writer_.segment_number_;
  const bool forward_ours = flushed_first && writer_.growing_ours_;
  writer_.start_growing_directory(number + 1);
  // Without a directory yet (or when the write fails) the next flush writes it. The directory is
  // written by a helper thread while indexing goes on; the next flush (or seal, load or the
  // index's end) waits for it before it touches the directory, so the files go down in the same
  // order. Once the sealed directory is down, the global metadata and the file list follow it.
  if (writer_.index_dir_.empty() || read_only_) {
    writer_.unsaved_sealed_.push_back({number, sealed, std::move(records)});
    return;
  }
  auto job = std::make_unique<IndexWriter::SealingJob>();
  job->number = number;
  job->segment = sealed;
  job->records = std::move(records);
  job->flushed_first = flushed_first;
  job->forward_ours = forward_ours;
  job->files = writer_.sealed_files_ ? std::move(writer_.sealed_files_) : std::make_unique<SealedFiles>();
  job->next_id = sealed->maxDocId() + 1;  // what is durable once the directory is down
  job->directory_count = static_cast<uint32_t>(std::max<size_t>(segments_.size(), static_cast<size_t>(writer_.segment_number_)) + 1);
  IndexWriter::SealingJob* j = job.get();
  j->thread = std::thread([j, dir = segment_dir(writer_.index_dir_, number)] {
    try {
      j->segment->encode_sealed(*j->files, j->forward_ours);
      // A segment flushed whole just before its seal has its documents, count and file records
      // on disk already: only the postings and the sidecar are written again.
      j->written = write_sealed_directory(dir, *j->files, j->records, true, j->flushed_first);
      // Once written, the segment is read in place from its files and its memory is given back.
      if (j->written) j->mapped = MappedSegment::open(dir);
    } catch (const std::exception& e) {
      std::cerr << "Text index: cannot write " << dir << ": " << e.what() << std::endl;
    }
    j->done.store(true, std::memory_order_release);
  });
  writer_.sealing_ = std::move(job);
}

void InvertedIndex::join_sealing() {
  if (writer_.sealing_ && writer_.sealing_->thread.joinable()) writer_.sealing_->thread.join();
}

void InvertedIndex::finish_sealing(bool flush_follows) {
  if (!writer_.sealing_) return;
  std::unique_ptr<IndexWriter::SealingJob> job = std::move(writer_.sealing_);
  if (job->thread.joinable()) job->thread.join();
  writer_.sealed_files_ = std::move(job->files);
  if (!job->written) {
    writer_.unsaved_sealed_.push_back({job->number, job->segment, std::move(job->records)});
    return;
  }
  files_.mark_durable(job->records);
  if (!flush_follows) {
    // A flush since the seal may have written later documents: the metadata never goes back.
    save_global_metadata(writer_.index_dir_, std::max(job->next_id, writer_.last_flushed_id_ + 1),
                         std::max(job->directory_count, static_cast<uint32_t>(writer_.segment_number_ + 1)));
    write_file_list(writer_.index_dir_);
  }
  if (job->mapped) {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
      if (it->get() == job->segment.get()) {
        *it = std::move(job->mapped);
        break;
      }
    }
    term_groups_->update(writer_.index_dir_, segments_, read_only_);
  }
}
// ---------------------------------------------------------------------------------------------
// Persistence

bool InvertedIndex::save_global_metadata(const std::string& dir) {
  // Sealed directories + 1. After a load that skipped unreadable directories the numbering runs
  // ahead of the count of sealed segments; the count must still reach the growing directory.
  return save_global_metadata(dir, next_doc_id_.load(),
                              static_cast<uint32_t>(std::max<size_t>(segments_.size(), static_cast<size_t>(writer_.segment_number_)) + 1));
}

bool InvertedIndex::save_global_metadata(const std::string& dir, int32_t next_id, uint32_t directory_count) {
  std::string out(kMagic, 8);
  BinaryIO::writeValue(out, static_cast<uint32_t>(next_id));
  BinaryIO::writeValue(out, directory_count);
  return write_file_atomically(dir + "/metadata", out);
}

bool InvertedIndex::writable() const { return !read_only_; }

void InvertedIndex::report_read_only() {
  if (writer_.read_only_reported_) return;
  writer_.read_only_reported_ = true;
  std::cerr << "Text index " << writer_.index_dir_
            << ": not loaded completely; it is left untouched and nothing is written to it"
            << std::endl;
}

bool InvertedIndex::write_sealed_directory(int32_t number, SealedFiles& files,
                                           const std::vector<FileRecord>& records, bool records_first) {
  return write_sealed_directory(segment_dir(writer_.index_dir_, number), files, records, records_first, false);
}

bool InvertedIndex::write_sealed_directory(const std::string& dir, SealedFiles& files,
                                           const std::vector<FileRecord>& records, bool records_first,
                                           bool keep_same) {
  const std::string records_path = dir + "/" + file_records::kRecordsName;
  if (!ensure_directory(dir)) return false;
  const std::string encoded = file_records::encode_all(records);
  auto write_records = [&] {
    const bool same = keep_same && file_holds(records_path, encoded, files.on_disk);
    files.on_disk.clear();
    return same || write_file_atomically(records_path, encoded);
  };
  if (records_first) return write_records() && write_sealed_files(dir, files, keep_same);
  return write_sealed_files(dir, files, keep_same) && write_records();
}

bool InvertedIndex::rewrite_growing_directory() {
  const std::string dir = segment_dir(writer_.index_dir_, writer_.segment_number_);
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
         write_file_atomically(dir + "/" + file_records::kRecordsName, file_records::encode_all(writer_.growing_records_));
}

bool InvertedIndex::write_index(const std::string& dir) {
  const bool ok = flush(dir, false);
  search_gate_->note_writing();
  return ok;
}

void InvertedIndex::wait_for_sealing() {
  join_sealing();
  std::unique_lock lock = lock_for_writer();
  finish_sealing(false);
}

bool InvertedIndex::flush(const std::string& dir, bool record_open_file) {
  search_gate_->note_writing();
  // The sealed directory goes down before this flush writes anything, unless everything in it was
  // durable before it was started (then it is taken in once it is through).
  if (writer_.sealing_ && (!writer_.sealing_->flushed_first || writer_.sealing_->done.load(std::memory_order_acquire) ||
                   !writer_.unsaved_sealed_.empty())) {
    join_sealing();
    std::unique_lock lock = lock_for_writer();
    finish_sealing(true);
  }
  // Staged documents go in first: the flush reads what the segment holds.
  if (memory_segment_->staged_count() > 0) {
    std::unique_lock lock = lock_for_writer();
    memory_segment_->apply_staged();
  }
  // No lock from here on: the flush reads the in-memory segment, which only this thread changes,
  // and changes only the writer's own state, which searches never read.
  if (read_only_) {
    report_read_only();
    return false;
  }
  writer_.index_dir_ = dir;
  if (!ensure_directory(dir)) return false;
  // Torn appends of an earlier failed flush go before anything else is appended after them
  // (a sealed or fresh directory has been rewritten from the start since).
  while (!writer_.pending_cuts_.empty()) {
    const IndexWriter::PendingCut& cut = writer_.pending_cuts_.back();
    if (cut.number == writer_.segment_number_ && !writer_.growing_fresh_ && !truncate_file(cut.path, cut.size)) return false;
    writer_.pending_cuts_.pop_back();
  }

  for (auto it = writer_.unsaved_sealed_.begin(); it != writer_.unsaved_sealed_.end();) {
    it->segment->encode_sealed(*writer_.sealed_files_);
    if (!write_sealed_directory(it->number, *writer_.sealed_files_, it->records, true)) {
      return false;  // the global metadata must not name directories that are missing
    }
    files_.mark_durable(it->records);
    it = writer_.unsaved_sealed_.erase(it);
  }

  const auto& all = memory_segment_->ids();
  auto first = std::upper_bound(all.begin(), all.end(), writer_.last_flushed_id_);
  const std::vector<int32_t> ids(first, all.end());
  std::vector<FileRecord> records;
  size_t finished_records = 0;
  {
    records = files_.pending();
    const std::optional<FileRecord> open_file_ = files_.open_file();
    finished_records = records.size();
    // The file being indexed, when some of its pages go down now: without its closing record a
    // load drops them.
    if (record_open_file && open_file_ && !ids.empty() && open_file_->first_id <= ids.back()) {
      records.push_back(*open_file_);
    }
  }
  if (!ids.empty() || !records.empty()) {
    const std::string seg = segment_dir(dir, writer_.segment_number_);
    if (!ensure_directory(seg)) return false;
    const std::string records_path = seg + "/" + file_records::kRecordsName;
    const std::string inverted_path = seg + "/inverted_index";
    const std::string forward_path = seg + "/forward_index";
    const bool fresh = writer_.growing_fresh_;
    const off_t records_size = fresh ? 0 : file_size_or_zero(records_path);
    const off_t inverted_size = fresh ? 0 : file_size_or_zero(inverted_path);
    const off_t forward_size = fresh ? 0 : file_size_or_zero(forward_path);

    std::string record_bytes = fresh ? file_records::header() : std::string();
    for (const auto& r : records) record_bytes += file_records::encode(r);
    std::string& forward = writer_.flush_forward_;
    forward.clear();
    size_t forward_bytes = 0;
    for (int32_t id : ids) forward_bytes += forward_record_size(*memory_segment_->getDocument(id));
    coding::reserve_reused(forward, forward_bytes);
    for (int32_t id : ids) {
      forward_record(forward, id, memory_segment_->getDocLength(id), *memory_segment_->getDocument(id));
    }
    std::string& batch = writer_.flush_batch_;
    batch.clear();
    if (!ids.empty()) memory_segment_->growing_batch(ids.front(), /*every_key=*/false, batch);
    std::string metadata;
    BinaryIO::writeValue(metadata, writer_.flushed_count_ + static_cast<uint32_t>(ids.size()));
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
        BinaryIO::writeValue(old_count, writer_.flushed_count_);
        restored = write_file_atomically(seg + "/metadata", old_count, false);
      }
      const std::pair<const std::string*, off_t> cuts[] = {
          {&records_path, records_size}, {&inverted_path, inverted_size}, {&forward_path, forward_size}};
      for (const auto& [path, size] : cuts) {
        if (!truncate_file(*path, static_cast<uint64_t>(size))) {
          writer_.pending_cuts_.push_back({*path, static_cast<uint64_t>(size), writer_.segment_number_});
          restored = false;
        }
      }
      if (!restored) std::cerr << "Text index: cannot restore " << seg << "; the next flush retries" << std::endl;
      return false;
    }
    if (fresh) writer_.growing_ours_ = !growing_base_;
    writer_.growing_fresh_ = false;
    writer_.flushed_count_ += static_cast<uint32_t>(ids.size());
    if (!ids.empty()) {
      writer_.last_flushed_id_ = ids.back();
      memory_segment_->mark_flushed();
    }
    writer_.growing_records_.insert(writer_.growing_records_.end(), records.begin(), records.end());
    {
      files_.drop_pending(finished_records);
    }
    files_.mark_durable(records);
  }
  // Marks before the file list: a file is forgotten only once its pages no longer count.
  return write_deletion_marks(dir) && save_global_metadata(dir) && write_file_list(dir) && write_failed_list(dir);
}

bool InvertedIndex::write_file_list(const std::string& dir) {
  // Files that joined the listing since it was written are appended (a torn tail is ignored by
  // readers); when an entry changed or left, or the file is not there, it is rewritten whole.
  const std::string path = dir + "/" + kFileListName;
  const bool exists = fs_exists(path);
  FileRegistry::ListingMark now;
  std::string& out = writer_.file_list_bytes_;
  const bool append = files_.listing_since(exists ? writer_.file_list_mark_ : FileRegistry::ListingMark{}, now, out);
  if (append) {
    if (!out.empty() && !append_file_synced(path, out, false)) {
      writer_.file_list_mark_ = {};  // a torn append: the next write is whole
      return false;
    }
  } else if (!(exists && out == writer_.last_file_list_) && !write_file_atomically(path, out)) {
    return false;
  }
  writer_.file_list_mark_ = now;
  writer_.last_file_list_.clear();
  writer_.last_file_list_.shrink_to_fit();
  return true;
}

bool InvertedIndex::write_failed_list(const std::string& dir) {
  if (!files_.any_failed() && writer_.last_failed_list_.empty()) return true;
  std::string out = files_.encode_failed();
  if (out == writer_.last_failed_list_) return true;
  if (!write_file_atomically(dir + "/" + file_records::kFailedName, out)) return false;
  writer_.last_failed_list_ = std::move(out);
  return true;
}
