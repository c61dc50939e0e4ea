// Which source files an index holds: their hashes (counted), their status, the run of ids of each
// finished file, which of them are durable (listed), the file being indexed and the files that
// could not be indexed. Every member function takes the registry's own lock, so any thread may
// call it; the writer thread is the only one that changes it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "textsearch/file_records.h"

class FileRegistry {
 public:
  bool has_file_hash(const std::string& hash) const;
  std::optional<bool> status(const std::string& path) const;
  int32_t count() const;
  // Finished files whose documents and record are on disk.
  std::vector<std::string> finished_files() const;
  std::vector<FailedFile> failed_files() const;

  // A new source file whose documents start at `first_id`; false (nothing changed) when the hash
  // is already known.
  bool register_file(const std::string& hash, const std::string& path, int32_t first_id);
  // With finished true for the file being indexed, its record (ids up to `next_id`) waits for the
  // next flush.
  void set_status(const std::string& path, bool finished, int32_t next_id);
  void record_failure(const std::string& path, const std::string& hash, const std::string& reason);
  // A document of `path` with this hash was added.
  void note_document(const std::string& path, const std::string& hash);

  // The records of finished files not yet written, and the file being indexed.
  std::vector<FileRecord> pending() const;
  std::optional<FileRecord> open_file() const;
  // The first `n` pending records were written.
  void drop_pending(size_t n);
  std::vector<FileRecord> take_pending();
  // The files of `records` are durable: listed from here on.
  void mark_durable(const std::vector<FileRecord>& records);
  // The run of ids of a finished file; forget() then drops the file whole (hash, status,
  // listing, pending record), so that adding its folder again reads it again.
  std::optional<FileRecord> run_of(const std::string& path) const;
  // For each id: the run holding it (the file being indexed owns every id from its first up to
  // `next_id`). One pass over the files for all the ids.
  std::vector<std::optional<FileRecord>> runs_holding(const std::vector<int32_t>& ids, int32_t next_id) const;
  // The path of a finished file with this content, if any.
  std::optional<std::string> path_of_hash(const std::string& hash) const;
  void forget(const std::string& path, const std::string& hash);

  // "indexed_files": every listed path with its current hash, sorted.
  std::string encode_listing() const;
  // Where a written "indexed_files" stands: the listing's generation (a new one starts whenever
  // an entry changes or leaves the listing) and how many entries had joined it.
  struct ListingMark {
    uint64_t generation = UINT64_MAX;  // none: the file is to be written whole
    size_t joined = 0;
  };
  // What brings an "indexed_files" written at `at` up to date: the entries that joined the
  // listing since, to be appended (returns true; `out` empty when there are none), or the whole
  // listing when an entry changed or left since (returns false). `now` is where the file stands
  // once `out` is written. Entries before `at` are no longer kept.
  bool listing_since(const ListingMark& at, ListingMark& now, std::string& out);
  bool any_failed() const;
  std::string encode_failed() const;

  // The load: starts empty, then takes the whole files found, or an older index's listing, and
  // the failed files (those listed since are left out).
  void clear();
  void load_complete(const std::vector<FileRecord>& complete);
  void load_listing(std::string_view bytes);
  void load_failed(std::vector<FailedFile> failed);

 private:
  // Keeps listed_ up to date after paths_[path] or durable_ changed. REQUIRES: mutex_ held.
  void relist(const std::string& path);

  mutable std::mutex mutex_;
  int32_t count_ = 0;
  std::unordered_map<std::string, bool> status_;
  std::unordered_set<std::string> hashes_;
  std::unordered_map<std::string, std::string> paths_;  // path -> file_hash
  std::optional<FileRecord> open_file_;      // the file being indexed
  std::vector<FileRecord> pending_;          // finished files not yet written by a flush
  std::unordered_set<std::string> durable_;  // paths
  std::unordered_map<std::string, FileRecord> runs_;  // by path
  std::map<std::string, std::string> listed_;
  // The entries that joined the listing in this generation and may not be written yet: the last
  // joined_log_.size() of listing_joined_.
  static constexpr size_t kJoinedLogLimit = 1 << 16;
  uint64_t listing_generation_ = 0;
  size_t listing_joined_ = 0;
  std::vector<std::pair<std::string, std::string>> joined_log_;
  std::vector<FailedFile> failed_;
};
