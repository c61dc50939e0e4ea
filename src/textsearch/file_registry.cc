/*
 * Keeps per-file state under one mutex. register_file opens a record with count kOpen, and
 * set_status with finished closes it, computing its count from next_id and queueing it in pending_
 * and runs_. After a flush, drop_pending or take_pending removes the written records, and
 * mark_durable makes their paths durable, which relist copies into listed_. listed_ mirrors paths_
 * restricted to durable_, while listing_generation_, listing_joined_ and joined_log_ let
 * listing_since hand out either appended entries or a whole rewrite. A load calls clear, then
 * load_complete or load_listing, then load_failed.
 */
#include "textsearch/file_registry.h"

#include <algorithm>

#include "textsearch/segment_coding.h"

bool FileRegistry::has_file_hash(const std::string& hash) const {
  std::lock_guard lock(mutex_);
  return hashes_.count(hash) > 0;
}

// nullopt for an unknown path, false while indexing, true once finished.
std::optional<bool> FileRegistry::status(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = status_.find(path);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

int32_t FileRegistry::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> FileRegistry::finished_files() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [path, finished] : status_) {
    // A finished file whose record is still pending is left out.
    if (finished && durable_.count(path)) out.push_back(path);
  }
  return out;
}

std::vector<FailedFile> FileRegistry::failed_files() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool FileRegistry::register_file(const std::string& hash, const std::string& path, int32_t first_id) {
  std::lock_guard lock(mutex_);
  // A second path with already-known content changes nothing: it is neither counted nor opened.
  if (!hashes_.insert(hash).second) return false;
  ++count_;
  status_[path] = false;
  paths_[path] = hash;
  // A path that is already durable may now have another hash; relist updates the listing.
  if (durable_.count(path)) relist(path);
  open_file_ = FileRecord{path, hash, first_id, FileRecord::kOpen};
  return true;
}

void FileRegistry::set_status(const std::string& path, bool finished, int32_t next_id) {
  std::lock_guard lock(mutex_);
  status_[path] = finished;
  // Only the open file's own path closes it; other calls just set the status.
  if (!finished || !open_file_ || open_file_->path != path) return;
  FileRecord record = std::move(*open_file_);
  open_file_.reset();
  // For example, first_id 100 and next_id 112 give count 12, owning ids 100..111.
  record.count = static_cast<uint32_t>(next_id - record.first_id);
  runs_[record.path] = record;
  pending_.push_back(std::move(record));
  // A file that finished is no longer reported as failed.
  std::erase_if(failed_, [&](const FailedFile& f) { return f.path == path; });
}

void FileRegistry::record_failure(const std::string& path, const std::string& hash, const std::string& reason) {
  std::lock_guard lock(mutex_);
  // Failures of durable or finished paths are ignored; a repeat for the same path overwrites its
  // hash and reason instead of adding an entry.
  if (durable_.count(path) || (status_.count(path) && status_.at(path))) return;
  for (auto& f : failed_) {
    if (f.path == path) {
      f.hash = hash;
      f.reason = reason;
      return;
    }
  }
  failed_.push_back({path, hash, reason});
}

void FileRegistry::note_document(const std::string& path, const std::string& hash) {
  std::lock_guard lock(mutex_);
  paths_[path] = hash;
  if (durable_.count(path)) relist(path);
}

std::vector<FileRecord> FileRegistry::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::optional<FileRecord> FileRegistry::open_file() const {
  std::lock_guard lock(mutex_);
  return open_file_;
}

void FileRegistry::drop_pending(size_t n) {
  std::lock_guard lock(mutex_);
  // n is clamped to the queue size; erasing from the front keeps records queued after the flush
  // took its copy.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(n, pending_.size())));
}

std::vector<FileRecord> FileRegistry::take_pending() {
  std::lock_guard lock(mutex_);
  // clear() gives a known empty state after the move.
  std::vector<FileRecord> out = std::move(pending_);
  pending_.clear();
  return out;
}

void FileRegistry::mark_durable(const std::vector<FileRecord>& records) {
  std::lock_guard lock(mutex_);
  for (const auto& r : records) {
    // Only closed records make a path durable.
    if (r.open()) continue;
    durable_.insert(r.path);
    relist(r.path);
  }
}

std::optional<FileRecord> FileRegistry::run_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(path);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

void FileRegistry::forget(const std::string& path, const std::string& hash) {
  std::lock_guard lock(mutex_);
  runs_.erase(path);
  hashes_.erase(hash);
  // Recounted from hashes_ rather than decremented, so an unknown hash leaves the count right.
  count_ = static_cast<int32_t>(hashes_.size());
  status_.erase(path);
  paths_.erase(path);
  durable_.erase(path);
  std::erase_if(pending_, [&](const FileRecord& r) { return r.path == path; });
  // With the path gone from paths_ and durable_, relist removes any listing entry and starts a new
  // generation.
  relist(path);
}

std::string FileRegistry::encode_listing() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [path, hash] : listed_) {
    BinaryIO::writeString(out, path);
    BinaryIO::writeString(out, hash);
  }
  return out;
}

bool FileRegistry::any_failed() const {
  std::lock_guard lock(mutex_);
  return !failed_.empty();
}

std::string FileRegistry::encode_failed() const {
  std::lock_guard lock(mutex_);
  return file_records::encode_failed(failed_);
}

void FileRegistry::clear() {
  std::lock_guard lock(mutex_);
  hashes_.clear();
  status_.clear();
  paths_.clear();
  durable_.clear();
  listed_.clear();
  // Bumped rather than reset, so a mark taken before the clear no longer matches and forces a
  // whole write.
  ++listing_generation_;
  listing_joined_ = 0;
  joined_log_.clear();
  pending_.clear();
  failed_.clear();
  open_file_.reset();
  count_ = 0;
  runs_.clear();
}

void FileRegistry::load_complete(const std::vector<FileRecord>& complete) {
  std::lock_guard lock(mutex_);
  for (const auto& r : complete) {
    runs_[r.path] = r;
    hashes_.insert(r.hash);
    status_[r.path] = true;
    paths_[r.path] = r.hash;
    durable_.insert(r.path);
    relist(r.path);
  }
  // Records sharing a hash count once.
  count_ = static_cast<int32_t>(hashes_.size());
}

void FileRegistry::load_listing(std::string_view bytes) {
  BinaryIO::Reader r(bytes.data(), bytes.size());
  std::lock_guard lock(mutex_);
  try {
    while (!r.at_end()) {
      std::string path = r.readString();
      std::string hash = r.readString();
      // A hash seen twice is counted once.
      if (hashes_.insert(hash).second) ++count_;
      status_[path] = true;
      paths_[path] = hash;
      durable_.insert(path);
      relist(path);
    }
  } catch (const BinaryIO::FormatError&) {
    // A torn tail: the complete entries are kept.
  }
}

void FileRegistry::load_failed(std::vector<FailedFile> failed) {
  std::lock_guard lock(mutex_);
  for (auto& f : failed) {
    // Paths already durable are skipped, so this must run after load_complete or load_listing.
    if (!durable_.count(f.path)) failed_.push_back(std::move(f));
  }
}

void FileRegistry::relist(const std::string& path) {
  auto it = paths_.find(path);
  bool rewrite = false;
  if (it != paths_.end() && durable_.count(path)) {
    // A path joins the listing when it has a hash and is durable; otherwise it leaves it.
    const auto [entry, joined] = listed_.try_emplace(path, it->second);
    if (joined) {
      ++listing_joined_;
      // Joins within a generation can be appended to a written listing, so they are logged.
      joined_log_.emplace_back(path, it->second);
      // Nobody writes the listing (an index without a directory): the next write is whole.
      rewrite = joined_log_.size() > kJoinedLogLimit;
    } else if (entry->second != it->second) {
      // A changed hash cannot be appended, so the listing is rewritten.
      entry->second = it->second;
      rewrite = true;
    }
  } else {
    // Only a path that was listed forces a rewrite.
    rewrite = listed_.erase(path) > 0;
  }
  if (rewrite) {
    // A new generation starts with an empty log, so every earlier mark fails listing_since's
    // check.
    ++listing_generation_;
    listing_joined_ = 0;
    joined_log_.clear();
  }
}

bool FileRegistry::listing_since(const ListingMark& at, ListingMark& now, std::string& out) {
  std::lock_guard lock(mutex_);
  out.clear();
  now = {listing_generation_, listing_joined_};
  // Joins before first_kept are no longer logged. For example, joined 10 with 4 logged gives 6; a
  // mark at 8 gets the entries 8 and 9, and the log keeps just those two.
  const size_t first_kept = listing_joined_ - joined_log_.size();
  // The default mark (generation UINT64_MAX), a mark from another generation or one outside the
  // kept window falls through to a whole write.
  if (at.generation == listing_generation_ && at.joined >= first_kept && at.joined <= listing_joined_) {
    joined_log_.erase(joined_log_.begin(), joined_log_.begin() + static_cast<std::ptrdiff_t>(at.joined - first_kept));
    for (const auto& [path, hash] : joined_log_) {
      BinaryIO::writeString(out, path);
      BinaryIO::writeString(out, hash);
    }
    return true;
  }
  // now still holds the current mark, which is right for a whole listing.
  for (const auto& [path, hash] : listed_) {
    BinaryIO::writeString(out, path);
    BinaryIO::writeString(out, hash);
  }
  return false;
}
