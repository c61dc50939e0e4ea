// InvertedIndex: deletion marks (see deletion_marks.h).
#include <iostream>

#include "textsearch/inverted_index.h"
#include "textsearch/sealed_segment.h"

std::shared_ptr<const DeletionMarks> InvertedIndex::deletion_marks() const {
  std::lock_guard lock(marks_mutex_);
  return deleted_;
}

bool InvertedIndex::is_deleted(int32_t id) const {
  std::lock_guard lock(marks_mutex_);
  return deleted_->contains(id);
}

bool InvertedIndex::add_marks(const std::vector<int32_t>& ids) {
  if (ids.empty()) return false;
  auto next = std::make_shared<DeletionMarks>(*deletion_marks());
  if (!next->add(ids)) return false;
  std::lock_guard lock(marks_mutex_);
  deleted_ = std::move(next);
  writer_.marks_unsaved_ = true;
  return true;
}

bool InvertedIndex::write_deletion_marks(const std::string& dir) {
  if (!writer_.marks_unsaved_ || dir.empty()) return true;
  if (!ensure_directory(dir) || !write_file_atomically(dir + "/" + DeletionMarks::kFileName, deletion_marks()->encode())) {
    return false;
  }
  writer_.marks_unsaved_ = false;
  return true;
}

bool InvertedIndex::mark_deleted(const std::vector<int32_t>& ids) {
  add_marks(ids);
  if (writer_.index_dir_.empty()) return true;  // the first flush writes them
  if (read_only_) return false;
  return write_deletion_marks(writer_.index_dir_);
}

bool InvertedIndex::mark_file_deleted(const std::string& path) {
  const std::optional<FileRecord> found = files_.run_of(path);
  if (!found) return false;
  const FileRecord& run = *found;
  std::vector<int32_t> ids;
  ids.reserve(run.count);
  for (uint32_t k = 0; k < run.count; ++k) ids.push_back(run.first_id + static_cast<int32_t>(k));
  // The marks first: until they are durable the file stays listed (a kill keeps it whole).
  const bool written = mark_deleted(ids);
  files_.forget(path, run.hash);
  // The listing on disk follows at once when it can.
  if (written && !writer_.index_dir_.empty() && !read_only_) write_file_list(writer_.index_dir_);
  return written;
}
