/*
 * Scans watched sources (folders or single files) against the text indexes and queues what is new,
 * changed or gone as batches for the indexing queue. A file found on disk is judged by the hash
 * cached for its identity (device, inode, size, modification time), so unchanged files are never
 * reread. LibraryWatcher runs one background thread: a start-up scan, then a loop that takes
 * directory watch events (or just waits a tick when the watch cannot work), lets changed paths
 * settle in pending_, keeps the chosen sources in step and rescans the sources listed in
 * unwatched_. pending_, unwatched_ and watched_ are used by run and the methods it calls, while
 * mutex_ guards running_ so that stop can end the loop.
 */
#include "ingest/library_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <set>

#include "ingest/file_changes.h"
#include "ingest/source_scan.h"

namespace fs = std::filesystem;

namespace ingest {
namespace {

using Clock = std::chrono::steady_clock;

// The longest one loop iteration waits for events, so stopping, source syncing, rescans and
// settling are all checked about every 200 ms.
constexpr auto kTick = std::chrono::milliseconds(200);

// True only when path lies strictly inside folder: the prefix must match and be followed by a
// separator, so "/a/bc" is not below "/a/b" but "/a/b/c" is, and a folder ending in '/' such as
// "/" needs no extra separator.
bool is_below(const std::string& path, const std::string& folder) {
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return folder.back() == '/' || path[folder.size()] == '/';
}

// lstat does not follow links, so a symlink, a folder or a missing path gives no identity. The
// modification time is folded into nanoseconds: 12 s and 5 ns give 12000000005.
std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// True when the file was modified less than `settle` ago.
bool still_settling(const std::string& path, std::chrono::milliseconds settle) {
  // A missing file is not settling. A modification time in the future also counts as settled, so a
  // clock difference cannot hold a file back for ever.
  std::optional<FileIdentity> id = identity_of(path);
  if (!id) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(id->mtime_ns)));
  const auto now = std::chrono::system_clock::now();
  return modified <= now && now - modified < settle;
}

// Only ENOENT or ENOTDIR count as gone; any other lstat failure leaves the file treated as
// present, so it is not dropped from the index.
bool gone_from_disk(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Decided by the lowercased extension alone.
bool indexable(const std::string& path) { return TARGET_EXTS.count(lower_extension(path)) > 0; }

// Name, type label and full path, in the shape the queue's batches take.
FileDetail detail_of(const std::string& path) {
  fs::path p(path);
  return {p.filename().string(), file_type_label(lower_extension(path)), path};
}

// How a file found on disk stands against the index: unchanged (its cached hash is indexed under
// this path), a copy (indexed under another path), an unchanged failure, or to be read.
enum class Standing { kUnchanged, kCopy, kFailedBefore, kToRead };

// No cached hash for this exact identity means the file must be read. A hash already in the index
// is unchanged when this path's status is true and a copy otherwise. A hash that failed before
// under this same path is left alone. hash_out is filled whenever the cache had a hash.
Standing standing_of(const std::string& path, const FileIdentity& id, const InvertedIndex& index,
                     const HashCache& cache, const std::vector<FailedFile>& failed,
                     std::string* hash_out) {
  std::optional<std::string> hash = cache.lookup(path, id);
  if (!hash) return Standing::kToRead;
  if (hash_out) *hash_out = *hash;
  if (index.has_file_hash(*hash)) {
    return index.get_file_status(path).value_or(false) ? Standing::kUnchanged : Standing::kCopy;
  }
  for (const FailedFile& f : failed) {
    if (f.path == path && f.hash == *hash) return Standing::kFailedBefore;
  }
  return Standing::kToRead;
}

// What one scan builds up: failed is copied from the index once, seen holds every regular file
// identified so the removal pass can skip it, and entries_left caps the directory entries of the
// whole walk, folders included.
struct ScanState {
  const WatchedSource& source;
  const InvertedIndex& index;
  const HashCache& cache;
  IndexingProgress* progress;
  platform::DirectoryWatch* watch;
  std::vector<FailedFile> failed;
  std::set<std::string> seen;
  SourceChanges changes;
  bool limit_hit = false;
  size_t entries_left = kScanMaxEntries;
};

// A file that vanishes between listing and lstat is skipped and not marked as seen. Only files to
// read reach the changes; copies go to the progress record with their original.
void look_at_file(ScanState& s, const std::string& path) {
  std::optional<FileIdentity> id = identity_of(path);
  if (!id) return;
  ++s.changes.files;
  s.seen.insert(path);
  std::string hash;
  switch (standing_of(path, *id, s.index, s.cache, s.failed, &hash)) {
    case Standing::kUnchanged:
    case Standing::kFailedBefore:
      break;
    case Standing::kCopy:
      if (s.progress) {
        s.progress->record_copy(path, s.source.is_private, find_original(s.index, s.cache, s.progress, path, hash));
      }
      break;
    case Standing::kToRead:
      s.changes.changed.push_back(detail_of(path));
      break;
  }
}

// Any error from adding the watch marks the source as not fully watched, which puts it on the
// rescan list; ENOSPC also raises limit_hit so the limit is reported.
void watch_folder(ScanState& s, const std::string& folder) {
  if (!s.watch) return;
  int error = s.watch->add(folder);
  if (error == ENOSPC) {
    s.limit_hit = true;
    s.changes.fully_watched = false;
  } else if (error != 0) {
    s.changes.fully_watched = false;
  }
}

// Project trees are skipped before they are watched. Links are not followed, since symlink_status
// is used, and an error while iterating ends this folder quietly.
void walk(ScanState& s, const std::string& folder, int depth) {
  if (containsProjectIndicator(folder)) return;
  watch_folder(s, folder);
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Once the budget is spent, each enclosing level returns on its next entry too, so the whole
    // walk stops.
    if (s.entries_left == 0) return;
    --s.entries_left;
    std::error_code entry_ec;
    fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    const std::string path = it->path().string();
    if (fs::is_directory(st)) {
      if (depth < kScanMaxDepth) walk(s, path, depth + 1);
    } else if (fs::is_regular_file(st) && indexable(path)) {
      look_at_file(s, path);
    }
  }
}

}  // namespace

// An empty path or one containing a NUL yields empty changes. limit_hit, when given, tells the
// caller whether the system's watch limit was hit.
SourceChanges scan_source(const WatchedSource& source, const InvertedIndex& index,
                          const HashCache& cache, IndexingProgress* progress,
                          platform::DirectoryWatch* watch, bool* limit_hit) {
  ScanState s{source, index, cache, progress, watch, index.failed_files(), {}, {}};
  if (source.path.empty() || source.path.find('\0') != std::string::npos) return {};
  std::error_code ec;
  if (source.is_dir) {
    // An unreachable folder returns before the removal pass, so none of its indexed files are
    // reported gone.
    if (!fs::is_directory(source.path, ec)) {
      std::cerr << "[WATCH] The folder " << source.path
                << " cannot be reached: its files stay indexed as they were." << std::endl;
      return {};
    }
    walk(s, source.path, 0);
    // Removals: finished files below the folder that the walk did not see and that lstat reports
    // missing. Files left unseen because the entry budget ran out are still on disk, so they are
    // kept.
    for (const std::string& path : index.finished_files()) {
      if (is_below(path, source.path) && !s.seen.count(path) && gone_from_disk(path)) {
        s.changes.removed.push_back(path);
      }
    }
  } else {
    if (indexable(source.path)) look_at_file(s, source.path);
    // A single-file source is reported gone only when its path is indexed with a true status and
    // really missing.
    if (!s.seen.count(source.path) && index.get_file_status(source.path).value_or(false) &&
        gone_from_disk(source.path)) {
      s.changes.removed.push_back(source.path);
    }
    // A single file is watched through its parent folder, so its own changes arrive as events on
    // that folder.
    if (watch) watch_folder(s, fs::path(source.path).parent_path().string());
  }
  if (limit_hit) *limit_hit = s.limit_hit;
  return std::move(s.changes);
}

LibraryWatcher::LibraryWatcher(store::SourceLists& sources, TextIndexes& indexes,
                               VarnelleQueue& queue, HashCaches& hashes,
                               IndexingProgress& progress, LibraryWatchOptions options)
    : sources_(sources), indexes_(indexes), queue_(queue), hashes_(hashes), progress_(progress),
      options_(options) {}

// Stops and joins the thread, so the watcher never outlives its references.
LibraryWatcher::~LibraryWatcher() { stop(); }

void LibraryWatcher::start() {
  // The sources are read on the caller's thread, and running_ is set before the thread starts so
  // run does not see false and return at once.
  std::vector<WatchedSource> initial = current_sources();
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  if (!watch_.ok()) {
    std::cerr << "[WATCH] Folders cannot be watched (error " << watch_.error()
              << "): the sources are scanned again every "
              << std::chrono::duration_cast<std::chrono::seconds>(options_.rescan_every).count()
              << " s instead." << std::endl;
  }
  thread_ = std::thread([this, initial = std::move(initial)]() mutable { run(std::move(initial)); });
}

void LibraryWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Sorting and removing duplicates make the list comparable with watched_ whatever order the lists
// return, and collapse a source chosen twice.
std::vector<WatchedSource> LibraryWatcher::current_sources() const {
  std::vector<WatchedSource> out;
  for (const auto& node : sources_.general_directories_and_files()) {
    out.push_back({node.path, node.is_dir, false});
  }
  for (const auto& node : sources_.private_directories_and_files()) {
    out.push_back({node.path, node.is_dir, true});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

InvertedIndex& LibraryWatcher::index_for(bool is_private) const {
  return is_private ? indexes_.varnelle_private_text_index : indexes_.varnelle_text_index;
}

// Logged at most once per watcher.
void LibraryWatcher::report_limit() {
  if (limit_reported_) return;
  limit_reported_ = true;
  std::cerr << "[WATCH] The system's limit of folder watches is reached "
               "(/proc/sys/fs/inotify/max_user_watches): the folders not watched are scanned "
               "again every "
            << std::chrono::duration_cast<std::chrono::seconds>(options_.rescan_every).count()
            << " s instead." << std::endl;
}

// Nothing is queued for an empty change set, nor when no intake can be opened; the intake is held
// while the batch is pushed.
void LibraryWatcher::queue_changes(bool is_private, std::vector<FileDetail> files,
                                   std::vector<std::string> removed) {
  if (files.empty() && removed.empty()) return;
  VarnelleQueue::Intake intake = queue_.open_intake();
  if (!intake) return;
  auto batch = std::make_unique<VarnelleData>();
  batch->is_private = is_private;
  batch->files = std::move(files);
  batch->removed = std::move(removed);
  batch->status = "Waiting";
  queue_.push_back(std::move(batch));
}

// General sources are handled first, then private ones, each ending in at most one batch. taken
// stops a path from being queued twice when sources of the same kind overlap, and skip leaves out
// paths already queued elsewhere.
SourceChanges LibraryWatcher::scan_and_queue(const std::vector<WatchedSource>& sources,
                                             const std::unordered_set<std::string>& skip) {
  SourceChanges total;
  for (bool is_private : {false, true}) {
    std::vector<FileDetail> files;
    std::vector<std::string> removed;
    std::set<std::string> taken;
    for (const WatchedSource& source : sources) {
      if (source.is_private != is_private) continue;
      bool limit_hit = false;
      SourceChanges c = scan_source(source, index_for(is_private), hashes_.for_index(is_private),
                                    &progress_, watch_.ok() ? &watch_ : nullptr, &limit_hit);
      if (limit_hit) report_limit();
      const bool listed = std::find(unwatched_.begin(), unwatched_.end(), source) != unwatched_.end();
      // Without a working watch every scanned source lands here, so the periodic rescan covers all
      // of them.
      if ((!c.fully_watched || !watch_.ok()) && !listed) unwatched_.push_back(source);
      total.files += c.files;
      for (FileDetail& f : c.changed) {
        if (skip.count(f.path) || !taken.insert(f.path).second) continue;
        // A file modified within the settle delay may still be being written: it waits for
        // the watch events (or their absence) like any other change.
        if (still_settling(f.path, options_.settle)) {
          pending_[f.path] = {Clock::now()};
          total.changed.push_back(f);
        } else {
          files.push_back(std::move(f));
        }
      }
      for (std::string& r : c.removed) {
        if (taken.insert(r).second) removed.push_back(std::move(r));
      }
    }
    total.changed.insert(total.changed.end(), files.begin(), files.end());
    total.removed.insert(total.removed.end(), removed.begin(), removed.end());
    queue_changes(is_private, std::move(files), std::move(removed));
  }
  return total;
}

void LibraryWatcher::run(std::vector<WatchedSource> initial) {
  // The start-up scan: the remembered sources against the indexes as they loaded.
  if (!initial.empty()) {
    const auto began = Clock::now();
    // The totals only feed this log line; the batches were queued inside scan_and_queue.
    SourceChanges c = scan_and_queue(initial);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "[WATCH] Start-up scan of " << initial.size() << " source(s): " << c.files
              << " file(s) checked in " << static_cast<long long>(seconds * 1000) << " ms, "
              << c.changed.size() << " new or changed, " << c.removed.size() << " gone."
              << std::endl;
  }
  // Set after the start-up scan so that sync_sources compares later choices against it.
  watched_ = std::move(initial);
  auto last_sync = Clock::now();
  auto last_rescan = Clock::now();
  std::vector<platform::DirectoryWatch::Event> events;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!running_) break;
    }
    events.clear();
    if (watch_.ok()) {
      watch_.wait(kTick, events);
    } else {
      // Without a watch the tick is spent on the condition variable, so stop wakes it at once.
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, kTick, [this] { return !running_; });
    }
    for (const auto& event : events) handle_event(event);
    const auto now = Clock::now();
    if (now - last_sync >= options_.sources_every) {
      sync_sources();
      last_sync = now;
    }
    if (!unwatched_.empty() && now - last_rescan >= options_.rescan_every) {
      std::vector<WatchedSource> again;
      // Emptied before the rescan; scan_and_queue lists again the sources that are still not fully
      // watched.
      again.swap(unwatched_);
      scan_and_queue(again);
      last_rescan = now;
    }
    settle_pending();
    progress_.tick();
  }
}

void LibraryWatcher::sync_sources() {
  std::vector<WatchedSource> now = current_sources();
  // Both lists are sorted and without duplicates, so plain equality detects any change.
  if (now == watched_) return;
  // Sources chosen since: scanned (and watched) like at start-up, so that a file landing before
  // the watch was in place is not missed; the files the choice itself queued are left alone.
  std::vector<WatchedSource> added;
  for (const WatchedSource& source : now) {
    if (std::find(watched_.begin(), watched_.end(), source) == watched_.end()) added.push_back(source);
  }
  // The paths queued since the source was chosen are skipped, so the scan does not queue them
  // again.
  if (!added.empty()) scan_and_queue(added, queue_.queued_paths_after_intakes());
  // Forgotten sources are no longer watched; their documents stay.
  for (const WatchedSource& source : watched_) {
    if (std::find(now.begin(), now.end(), source) != now.end()) continue;
    std::erase(unwatched_, source);
    bool still_covered = false;
    for (const WatchedSource& other : now) {
      // A forgotten source is still covered when another chosen source has the same path or is a
      // folder containing it: dropping "/a/b" while "/a" stays chosen keeps its watches.
      if (other.path == source.path || (other.is_dir && is_below(source.path, other.path))) {
        still_covered = true;
      }
    }
    if (!still_covered && source.is_dir) watch_.remove_tree(source.path);
  }
  watched_ = std::move(now);
}

// At most one general and one private source per path, the first match in watched_ order, so each
// index classifies a path once.
std::vector<const WatchedSource*> LibraryWatcher::sources_of(const std::string& path) const {
  std::vector<const WatchedSource*> out;
  bool general = false;
  bool priv = false;
  for (const WatchedSource& source : watched_) {
    const bool covers = source.is_dir ? is_below(path, source.path) : path == source.path;
    if (!covers) continue;
    bool& taken = source.is_private ? priv : general;
    if (!taken) out.push_back(&source);
    taken = true;
  }
  return out;
}

void LibraryWatcher::watch_new_folder(const std::string& folder) {
  // Walks the new folder like a scan: watches every folder that is not a project tree and takes
  // the files already there (written before the watch was in place).
  std::vector<std::string> stack{folder};
  // One entry budget for the whole new tree; unlike walk there is no depth limit.
  size_t entries_left = kScanMaxEntries;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    if (containsProjectIndicator(dir)) continue;
    int error = watch_.add(dir);
    if (error == ENOSPC) {
      report_limit();
      // The child name "/x" makes a source equal to dir match as well, because is_below demands a
      // path strictly inside: a source "/docs" and folder "/docs" give "/docs/x", which is below
      // it.
      for (const WatchedSource* source : sources_of(dir + "/x")) {
        if (std::find(unwatched_.begin(), unwatched_.end(), *source) == unwatched_.end()) {
          unwatched_.push_back(*source);
        }
      }
    }
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator() && entries_left > 0; it.increment(ec)) {
      --entries_left;
      std::error_code entry_ec;
      fs::file_status st = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      const std::string path = it->path().string();
      if (fs::is_directory(st)) {
        stack.push_back(path);
      } else if (fs::is_regular_file(st) && indexable(path)) {
        // Files already inside are not read at once: they go through the settle delay like any
        // event.
        pending_[path] = {Clock::now()};
      }
    }
  }
}

void LibraryWatcher::handle_event(const platform::DirectoryWatch::Event& event) {
  using Kind = platform::DirectoryWatch::Event::Kind;
  switch (event.kind) {
    case Kind::kChanged:
    case Kind::kRemoved:
      // Every further event on a path restarts its settle window, so a burst of writes queues it
      // once.
      if (indexable(event.path) && !sources_of(event.path).empty()) {
        pending_[event.path] = {Clock::now()};
      }
      break;
    case Kind::kFolderAdded:
      if (!sources_of(event.path).empty()) watch_new_folder(event.path);
      break;
    case Kind::kFolderRemoved:
      // Every indexed file below it is looked at once things settle.
      for (const WatchedSource* source : sources_of(event.path)) {
        // Each covering source adds the finished files of its own index that lie below the removed
        // folder.
        for (const std::string& path : index_for(source->is_private).finished_files()) {
          if (is_below(path, event.path)) pending_[path] = {Clock::now()};
        }
      }
      break;
    case Kind::kOverflow:
      std::cerr << "[WATCH] Too many changes at once: the sources are scanned again." << std::endl;
      // A lost event could be anywhere, so every watched source is scanned again.
      scan_and_queue(watched_);
      break;
  }
}

void LibraryWatcher::settle_pending() {
  if (pending_.empty()) return;
  const auto now = Clock::now();
  std::map<bool, std::pair<std::vector<FileDetail>, std::vector<std::string>>> batches;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const std::string& path = it->first;
    // The window starts at each path's latest event; younger entries wait for a later tick.
    if (now - it->second.last_event < options_.settle) {
      ++it;
      continue;
    }
    // Still being written by something that leaves no event (or whose events were lost)?
    if (still_settling(path, options_.settle)) {
      // A recent modification time restarts the window even without new events.
      it->second.last_event = now;
      ++it;
      continue;
    }
    std::optional<FileIdentity> id = identity_of(path);
    for (const WatchedSource* source : sources_of(path)) {
      const InvertedIndex& index = index_for(source->is_private);
      // No identity and not gone from disk (for instance a path that is now a folder) queues
      // nothing, and the entry is still dropped.
      if (!id) {
        if (gone_from_disk(path)) batches[source->is_private].second.push_back(path);
        continue;
      }
      // Files inside a project tree are ignored, as walk skips such folders.
      if (containsProjectIndicator(fs::path(path).parent_path().string())) continue;
      std::string hash;
      switch (standing_of(path, *id, index, hashes_.for_index(source->is_private),
                          index.failed_files(), &hash)) {
        case Standing::kUnchanged:
        case Standing::kFailedBefore:
          break;
        case Standing::kCopy:
          progress_.record_copy(path, source->is_private,
                                find_original(index, hashes_.for_index(source->is_private), &progress_, path, hash));
          break;
        case Standing::kToRead:
          batches[source->is_private].first.push_back(detail_of(path));
          break;
      }
    }
    // Each entry that got past both settle checks is handled once and then forgotten, whatever it
    // led to.
    it = pending_.erase(it);
  }
  // The map key false sorts first, so the general batch is queued before the private one.
  for (auto& [is_private, batch] : batches) {
    queue_changes(is_private, std::move(batch.first), std::move(batch.second));
  }
}

}  // namespace ingest
