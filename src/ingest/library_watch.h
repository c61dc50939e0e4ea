// Keeping the chosen folders in step with the disk. At start-up the remembered sources are
// scanned again (one status call per file: a file whose identity matches the hash cache is not
// read) and what is new, changed or gone is queued; then the folders are watched, recursively,
// with the same project-folder rule as the scan, following new sub-folders. A file is queued
// once it has stopped changing for the settle delay, so a file still being copied is not read
// half-way. When the system's watch limit is reached, that is said once and the sources not
// fully watched are scanned again periodically instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ingest/hash_cache.h"
#include "ingest/indexing_progress.h"
#include "ingest/indexing_queue.h"
#include "platform/dir_watch.h"
#include "store/source_lists.h"
#include "textsearch/text_indexes.h"

namespace ingest {

// A remembered source.
struct WatchedSource {
  std::string path;
  bool is_dir = false;
  bool is_private = false;
  bool operator==(const WatchedSource&) const = default;
  bool operator<(const WatchedSource& o) const {
    return std::tie(path, is_dir, is_private) < std::tie(o.path, o.is_dir, o.is_private);
  }
};

// What a scan of one source found.
struct SourceChanges {
  std::vector<FileDetail> changed;   // new or changed files (or not indexed yet): to be read
  std::vector<std::string> removed;  // indexed files below the source that are gone from disk
  size_t files = 0;                  // indexable files seen
  bool fully_watched = true;         // false when a folder could not be watched (watch limit)
};

// Scans `source` against what `index` holds: one status call per file, no file is read. Files
// skipped as copies of an indexed file are reported to `progress` (when given). With `watch`,
// every folder scanned is also watched; `limit_hit` is set when the watch limit stopped that.
// Nothing is reported gone when the source itself is missing (an unmounted disk is not a
// deletion).
SourceChanges scan_source(const WatchedSource& source, const InvertedIndex& index,
                          const HashCache& cache, IndexingProgress* progress,
                          platform::DirectoryWatch* watch, bool* limit_hit = nullptr);

struct LibraryWatchOptions {
  std::chrono::milliseconds settle{std::chrono::seconds(2)};
  // Sources not fully watched (watch limit) are scanned again this often.
  std::chrono::milliseconds rescan_every{std::chrono::minutes(1)};
  // How often the remembered sources are compared with those watched.
  std::chrono::milliseconds sources_every{std::chrono::seconds(1)};
};

class LibraryWatcher {
 public:
  // Every referenced object outlives the watcher.
  LibraryWatcher(store::SourceLists& sources, TextIndexes& indexes, VarnelleQueue& queue,
                 HashCaches& hashes, IndexingProgress& progress, LibraryWatchOptions options = {});
  ~LibraryWatcher();  // stop()
  LibraryWatcher(const LibraryWatcher&) = delete;
  LibraryWatcher& operator=(const LibraryWatcher&) = delete;

  // Takes the sources remembered now for the start-up scan and starts the thread, which scans
  // them, queues what changed and then watches. Call once.
  void start();
  void stop();

 private:
  struct Pending {
    std::chrono::steady_clock::time_point last_event;
  };

  void run(std::vector<WatchedSource> initial);
  std::vector<WatchedSource> current_sources() const;
  // Scans the sources (watching their folders) and queues what changed, except the files in
  // `skip`; returns the counts.
  SourceChanges scan_and_queue(const std::vector<WatchedSource>& sources,
                               const std::unordered_set<std::string>& skip = {});
  void queue_changes(bool is_private, std::vector<FileDetail> files, std::vector<std::string> removed);
  void sync_sources();
  void handle_event(const platform::DirectoryWatch::Event& event);
  void watch_new_folder(const std::string& folder);
  void settle_pending();
  // The sources whose scope holds `path` (a folder source above it, or the file source itself).
  std::vector<const WatchedSource*> sources_of(const std::string& path) const;
  InvertedIndex& index_for(bool is_private) const;
  void report_limit();

  store::SourceLists& sources_;
  TextIndexes& indexes_;
  VarnelleQueue& queue_;
  HashCaches& hashes_;
  IndexingProgress& progress_;
  const LibraryWatchOptions options_;

  // Watcher thread state.
  platform::DirectoryWatch watch_;
  std::vector<WatchedSource> watched_;
  std::vector<WatchedSource> unwatched_;  // not fully watched: rescanned periodically
  std::map<std::string, Pending> pending_;
  bool limit_reported_ = false;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace ingest
