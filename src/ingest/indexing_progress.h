// What the indexing worker is doing, for "/status", "/failed" and the console: the files of the
// work in hand (from the moment the worker takes a batch while idle until the queue runs dry),
// how many are done and failed, the file being read, pages per second and the time left; and the
// files skipped because their content is already indexed under another path.
//
// Thread-safe: the worker reports, the routes and the watcher read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/http_frame.h"
#include "ingest/hash_cache.h"
#include "textsearch/text_indexes.h"

namespace ingest {

class IndexingProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // `console` receives the lines: one a minute (`report_every`) while work is in hand, one when
  // it is through.
  explicit IndexingProgress(std::ostream& console,
                            std::chrono::milliseconds report_every = std::chrono::minutes(1));

  // The worker took a batch of `files` files (and `waiting` more wait behind it in the queue).
  void begin_batch(size_t files);
  void begin_file(const std::string& path);
  // `pages`: units the file added to the index.
  void end_file(bool failed, size_t pages);
  // The batch is through; `queue_empty`: nothing waits behind it, so the work in hand is done.
  void end_batch(bool queue_empty);
  // Writes the minute's line when one is due. Called by the worker and by the folder watcher.
  void tick();

  // Files skipped because their content is indexed under another path.
  void record_copy(const std::string& path, bool is_private, const std::string& original);
  void forget_copy(const std::string& path);
  // The path last seen indexed with this content hash (a hint: check it is still indexed).
  std::string original_hint(const std::string& hash) const;
  void set_original_hint(const std::string& hash, const std::string& path);
  // The copies of `original` (forgotten here: they are to be read again).
  std::vector<std::string> take_copies_of(const std::string& original);

  // The members "/status" gains; `waiting_files`: files of the batches behind the current one.
  http::json status_members(size_t waiting_files) const;
  // "/failed": {"code":200,"failed":[{"path","private","reason"}],"copies":[{"path","private","copy_of"}],
  // "status":"ok"}. Failures of files no longer on disk are left out.
  http::json failed_listing(const TextIndexes& indexes) const;

 private:
  struct Copy {
    std::string original;
    bool is_private = false;
  };
  // REQUIRES: mutex_ held.
  std::string progress_line(Clock::time_point now) const;
  double pages_per_second(Clock::time_point now) const;
  std::optional<double> seconds_left(Clock::time_point now, size_t waiting) const;

  std::ostream& console_;
  const std::chrono::milliseconds report_every_;
  mutable std::mutex mutex_;
  bool running_ = false;
  size_t queued_ = 0;  // files of the batches taken since the work began
  size_t done_ = 0;
  size_t failed_ = 0;
  uint64_t pages_ = 0;
  std::string current_;
  Clock::time_point started_{};
  Clock::time_point ended_{};  // when the last work in hand was through
  Clock::time_point last_report_{};
  std::map<std::string, Copy> copies_;  // copy path -> original
  std::map<std::string, std::string> original_hints_;  // hash -> path
};

// GET /failed
void handle_failed(const TextIndexes& indexes, const IndexingProgress& progress,
                   const http::Request& req, http::Response& res);

}  // namespace ingest
