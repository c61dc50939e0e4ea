// Folder watching: the changes below a set of folders, one watch per folder (inotify). The caller
// follows new sub-folders itself (an event says a folder appeared; it adds a watch for it).
//
// Not thread-safe: one thread owns the object (it may be destroyed from another once that thread
// is done with it).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

class DirectoryWatch {
 public:
  struct Event {
    enum class Kind {
      kChanged,        // a file was created, written, moved in or had its attributes changed
      kRemoved,        // a file was deleted or moved away
      kFolderAdded,    // a sub-folder was created or moved in (not watched yet)
      kFolderRemoved,  // a sub-folder was deleted or moved away (its watches are gone)
      kOverflow,       // events were lost: whatever is watched must be looked at again
    };
    Kind kind = Kind::kChanged;
    std::string path;  // the file or sub-folder; empty for kOverflow
  };

  DirectoryWatch();
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // False when the system refused an instance (the errno is in error()).
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }

  // Watches one folder (not what is below it). 0 when watched (or already watched), else the
  // errno: ENOSPC when the user's watch limit is reached, ENOENT/ENOTDIR/EACCES for a folder that
  // cannot be watched.
  int add(const std::string& folder);
  // Stops watching `folder` and every watched folder below it.
  void remove_tree(const std::string& folder);
  bool watching(const std::string& folder) const { return by_path_.count(folder) > 0; }
  size_t count() const { return by_path_.size(); }

  // Waits up to `timeout` for events and appends them to `out` (in the order they happened).
  void wait(std::chrono::milliseconds timeout, std::vector<Event>& out);

  // For tests only: adds beyond `limit` watches of any instance fail with ENOSPC (0: no limit).
  static void TEST_set_watch_limit(size_t limit);

 private:
  int fd_ = -1;
  int error_ = 0;
  std::unordered_map<int, std::string> by_wd_;
  std::unordered_map<std::string, int> by_path_;
};

}  // namespace platform
