/*
 * Tracks the indexing worker's progress under one mutex and turns it into console lines and JSON.
 * begin_batch starts a run only when idle, resetting the counters and the clock; later batches
 * only add to queued_. Each end_file counts its file and pages and then calls tick, which prints a
 * line at most once per report_every_. end_batch with an empty queue closes the run and prints a
 * summary. The copies map and the hash hints sit under the same mutex, and failed_listing lists
 * the copies next to the failures of both text indexes.
 */
#include "ingest/indexing_progress.h"

#include <sys/stat.h>

#include <cmath>
#include <sstream>

#include "ingest/extract_protocol.h"

namespace ingest {
namespace {

std::string duration_text(double seconds) {
  // Rounds to whole seconds before splitting: 3599.6 becomes 3600 and prints "1 h 0 min", and 125
  // prints "2 min 5 s".
  const auto s = static_cast<long long>(std::llround(seconds));
  std::ostringstream out;
  if (s >= 3600) out << s / 3600 << " h " << (s % 3600) / 60 << " min";
  else if (s >= 60) out << s / 60 << " min " << s % 60 << " s";
  else out << s << " s";
  return out.str();
}

std::string rate_text(double rate) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << rate;
  return out.str();
}

}  // namespace

IndexingProgress::IndexingProgress(std::ostream& console, std::chrono::milliseconds report_every)
    : console_(console), report_every_(report_every) {}

void IndexingProgress::begin_batch(size_t files) {
  std::lock_guard lock(mutex_);
  // A batch taken while a run is already going keeps the counters and the start time, so the rate
  // and the estimate cover the whole run, not one batch.
  if (!running_) {
    running_ = true;
    queued_ = done_ = failed_ = 0;
    pages_ = 0;
    started_ = last_report_ = Clock::now();
  }
  queued_ += files;
}

void IndexingProgress::begin_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  current_ = path;
}

void IndexingProgress::end_file(bool failed, size_t pages) {
  {
    std::lock_guard lock(mutex_);
    ++done_;
    if (failed) ++failed_;
    pages_ += pages;
    current_.clear();
  }
  // Called after the lock's scope ends because tick() takes mutex_ itself, and std::mutex is not
  // recursive.
  tick();
}

void IndexingProgress::end_batch(bool queue_empty) {
  std::lock_guard lock(mutex_);
  current_.clear();
  // A batch with more queued behind it leaves the run open, and a call once the run has ended
  // prints nothing.
  if (!queue_empty || !running_) return;
  running_ = false;
  const Clock::time_point now = Clock::now();
  // Once running_ is false, pages_per_second divides by started_ to ended_, so the final rate
  // stays fixed instead of falling as time passes.
  ended_ = now;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  console_ << "[INDEX] Indexing done: " << done_ << " file(s), " << failed_ << " failed, "
           << pages_ << " page(s) in " << duration_text(elapsed) << " ("
           << rate_text(pages_per_second(now)) << " pages/s)." << std::endl;
}

void IndexingProgress::tick() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  const Clock::time_point now = Clock::now();
  // last_report_ starts at started_, so the first line comes one full interval after the run
  // begins.
  if (now - last_report_ < report_every_) return;
  last_report_ = now;
  console_ << progress_line(now) << std::endl;
}

std::string IndexingProgress::progress_line(Clock::time_point now) const {
  std::ostringstream out;
  out << "[INDEX] Indexing: " << done_ << " of " << queued_ << " file(s) done, " << failed_
      << " failed, " << rate_text(pages_per_second(now)) << " pages/s";
  // Passes no waiting files, so the console estimate counts only the batches already taken into
  // queued_.
  if (auto left = seconds_left(now, 0)) out << ", about " << duration_text(*left) << " left";
  out << ".";
  return out.str();
}

double IndexingProgress::pages_per_second(Clock::time_point now) const {
  const double elapsed =
      std::chrono::duration<double>((running_ ? now : ended_) - started_).count();
  return elapsed > 0 ? static_cast<double>(pages_) / elapsed : 0.0;
}

std::optional<double> IndexingProgress::seconds_left(Clock::time_point now, size_t waiting) const {
  // No estimate until a file is through, which also avoids dividing by a zero done_.
  if (done_ == 0) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const size_t total = queued_ + waiting;
  // Average time per finished file times the files left. For example, 120 s for 4 done out of 10
  // gives 30 × 6 = 180 s. std::min keeps the unsigned difference from wrapping below zero.
  return elapsed / static_cast<double>(done_) * static_cast<double>(total - std::min(total, done_));
}

void IndexingProgress::record_copy(const std::string& path, bool is_private,
                                   const std::string& original) {
  std::lock_guard lock(mutex_);
  // Recording a path again replaces its earlier original.
  copies_[path] = {original, is_private};
}

std::string IndexingProgress::original_hint(const std::string& hash) const {
  std::lock_guard lock(mutex_);
  auto it = original_hints_.find(hash);
  return it == original_hints_.end() ? std::string() : it->second;
}

void IndexingProgress::set_original_hint(const std::string& hash, const std::string& path) {
  std::lock_guard lock(mutex_);
  original_hints_[hash] = path;
}

void IndexingProgress::forget_copy(const std::string& path) {
  std::lock_guard lock(mutex_);
  copies_.erase(path);
}

std::vector<std::string> IndexingProgress::take_copies_of(const std::string& original) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  // erase returns the next iterator, so matching entries are removed while the loop walks the map.
  for (auto it = copies_.begin(); it != copies_.end();) {
    if (it->second.original == original) {
      out.push_back(it->first);
      it = copies_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

http::json IndexingProgress::status_members(size_t waiting_files) const {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  http::json members;
  members["indexing"] = running_;
  // Waiting files are added only during a run; when idle, queued_ still holds the last run's
  // total.
  members["queued_files"] = queued_ + (running_ ? waiting_files : 0);
  members["done_files"] = done_;
  members["failed_files"] = failed_;
  members["current_file"] = valid_utf8(current_);
  // Rounded to one decimal, so 12.345 becomes 12.3.
  members["pages_per_second"] = std::round(pages_per_second(now) * 10) / 10;
  if (!running_) {
    members["seconds_left"] = 0;
  } else if (auto left = seconds_left(now, waiting_files)) {
    members["seconds_left"] = std::llround(*left);
  } else {
    members["seconds_left"] = nullptr;  // not known before the first file is through
  }
  return members;
}

http::json IndexingProgress::failed_listing(const TextIndexes& indexes) const {
  http::json failed = http::json::array();
  // The index failure lists are read without mutex_, which is taken below only for copies_.
  auto add_failures = [&](const InvertedIndex& index, bool is_private) {
    for (const FailedFile& f : index.failed_files()) {
      struct stat st;
      // A failed path that stat cannot find is left out of the listing.
      if (::stat(f.path.c_str(), &st) != 0) continue;  // gone since: nothing to fix
      failed.push_back({{"path", valid_utf8(f.path)}, {"private", is_private}, {"reason", f.reason}});
    }
  };
  add_failures(indexes.varnelle_text_index, false);
  add_failures(indexes.varnelle_private_text_index, true);
  http::json copies = http::json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, copy] : copies_) {
      copies.push_back({{"path", valid_utf8(path)},
                        {"private", copy.is_private},
                        {"copy_of", valid_utf8(copy.original)}});
    }
  }
  return {{"code", 200}, {"status", "ok"}, {"failed", failed}, {"copies", copies}};
}

void handle_failed(const TextIndexes& indexes, const IndexingProgress& progress,
                   const http::Request&, http::Response& res) {
  http::send_json(res, progress.failed_listing(indexes));
}

}  // namespace ingest
