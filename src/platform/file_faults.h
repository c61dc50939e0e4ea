// Test helper: makes the Nth file step of the platform layer fail (see platform.h, "Files").
//
//   platform::FailNthFileStep faults(dir, platform::FailNthFileStep::kWriteSteps);
//   platform::ScopedFileFaults installed(&faults);   // counts only: n == 0
//   ... run the code ...; faults.count() is the number of matching steps it took.
//   Then, for n in 1..count: a fresh FailNthFileStep(dir, steps, n) fails exactly the nth.
//
// Only steps on paths below `root` (or those a predicate picks) are counted, so other files of the
// test are left alone.
// Thread-safe: steps taken on helper threads are counted in the order they happen.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

class FailNthFileStep : public FileFaults {
 public:
  // Every step a write path takes (reads left out).
  static inline const std::set<FileStep> kWriteSteps = {
      FileStep::kOpen,     FileStep::kWrite,         FileStep::kSync,           FileStep::kRename,
      FileStep::kTruncate, FileStep::kSyncDirectory, FileStep::kCreateDirectory};

  // Fails the nth (1-based) matching step with `error`; n == 0 only counts. With `sticky`, every
  // matching step from the nth on fails (a disk that went away).
  using PathFilter = std::function<bool(const std::filesystem::path&)>;
  FailNthFileStep(PathFilter filter, std::set<FileStep> steps, int n = 0, int error = EIO, bool sticky = false)
      : filter_(std::move(filter)), steps_(std::move(steps)), n_(n), error_(error), sticky_(sticky) {}
  FailNthFileStep(const std::filesystem::path& root, std::set<FileStep> steps, int n = 0, int error = EIO,
                  bool sticky = false)
      : FailNthFileStep(below(root), std::move(steps), n, error, sticky) {}

  // Paths at or below `root`.
  static PathFilter below(std::filesystem::path root) {
    return [root = std::move(root)](const std::filesystem::path& path) {
      auto p = path.begin();
      for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *r != *p) return false;
        ++p;
      }
      return true;
    };
  }
  // Entries directly inside `dir` (not in its subfolders).
  static PathFilter directly_in(std::filesystem::path dir) {
    return [dir = std::move(dir).lexically_normal()](const std::filesystem::path& path) {
      std::filesystem::path parent = path.lexically_normal().parent_path();
      std::filesystem::path d = dir;
      if (d.filename().empty()) d = d.parent_path();
      return parent == d;
    };
  }

  int before(FileStep step, const std::filesystem::path& path) override {
    if (!steps_.count(step) || !filter_(path)) return 0;
    std::lock_guard lock(mutex_);
    ++count_;
    log_.push_back(std::string(file_step_name(step)) + " " + path.string());
    if (n_ > 0 && (count_ == n_ || (sticky_ && count_ > n_))) {
      ++failures_;
      if (failed_step_.empty()) failed_step_ = log_.back();
      return error_;
    }
    return 0;
  }

  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  int failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // "write /dir/0/inverted_index" of the first failed step; empty when none failed.
  std::string failed_step() const {
    std::lock_guard lock(mutex_);
    return failed_step_;
  }
  // Every matching step seen, in order.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  const PathFilter filter_;
  const std::set<FileStep> steps_;
  const int n_;
  const int error_;
  const bool sticky_;
  mutable std::mutex mutex_;
  int count_ = 0;
  int failures_ = 0;
  std::string failed_step_;
  std::vector<std::string> log_;
};

// Installs file faults for its lifetime.
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(FileFaults* faults) : previous_(TEST_set_file_faults(faults)) {}
  ~ScopedFileFaults() { TEST_set_file_faults(previous_); }
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

 private:
  FileFaults* previous_;
};

}  // namespace platform
