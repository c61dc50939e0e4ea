/*
 * Watches folders through one inotify descriptor opened non-blocking, keeping two maps between
 * watch descriptors and folder paths. add registers a folder in both maps, remove_tree drops a
 * folder and every watched path below it, and wait drains the queue and turns raw events into
 * Event values. While it reads, wait also prunes the maps when the kernel drops a watch or a
 * watched sub-folder disappears.
 */
#include "platform/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::atomic<size_t> test_watch_limit{0};

// IN_ONLYDIR makes adding a non-folder fail with ENOTDIR, IN_DONT_FOLLOW keeps a symbolic link
// from being followed, and IN_EXCL_UNLINK drops events for children already unlinked.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO |
                           IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A path is below a folder only at a separator: "/a/b" is below "/a" and "/a/", while "/a/bc" is
// not below "/a/b".
bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder.back() == '/' || path[folder.size()] == '/');
}

}  // namespace

void DirectoryWatch::TEST_set_watch_limit(size_t limit) { test_watch_limit = limit; }

DirectoryWatch::DirectoryWatch() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) error_ = errno;
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int DirectoryWatch::add(const std::string& folder) {
  if (fd_ < 0) return error_;
  if (by_path_.count(folder)) return 0;
  const size_t limit = test_watch_limit.load();
  // The test limit counts the paths this object watches.
  if (limit != 0 && by_path_.size() >= limit) return ENOSPC;
  int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) return errno;
  // The same folder under another name (a second root reaching it) shares the watch descriptor:
  // the first name stays the one events are reported under.
  if (by_wd_.emplace(wd, folder).second) by_path_[folder] = wd;
  return 0;
}

void DirectoryWatch::remove_tree(const std::string& folder) {
  for (auto it = by_path_.begin(); it != by_path_.end();) {
    if (it->first == folder || below(it->first, folder)) {
      ::inotify_rm_watch(fd_, it->second);
      // The kernel later queues IN_IGNORED for the removed descriptor; with its by_wd_ entry gone,
      // wait skips that event.
      by_wd_.erase(it->second);
      it = by_path_.erase(it);
    } else {
      ++it;
    }
  }
}

void DirectoryWatch::wait(std::chrono::milliseconds timeout, std::vector<Event>& out) {
  // Without a descriptor, wait only sleeps out the timeout.
  if (fd_ < 0) {
    ::usleep(static_cast<useconds_t>(timeout.count()) * 1000);
    return;
  }
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    // The loop reads until the non-blocking descriptor has nothing left, so one call drains every
    // queued event.
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Each record is a fixed header followed by `len` bytes of padded name; the loop stops before
    // a header that would run past the bytes read.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        out.push_back({Event::Kind::kOverflow, {}});
        continue;
      }
      auto folder = by_wd_.find(e->wd);
      // Events for descriptors already removed from the maps are dropped.
      if (folder == by_wd_.end()) continue;
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The folder itself went away (its parent, when watched, reports it too).
        if (e->mask & IN_IGNORED) {
          // Only IN_IGNORED, which means the kernel dropped the watch, removes the mapping; the
          // other two self events leave it in place.
          by_path_.erase(folder->second);
          by_wd_.erase(folder);
        }
        continue;
      }
      // A nameless event concerns the watched folder itself, not an entry in it.
      if (e->len == 0) continue;
      std::string path = folder->second;
      // With folder "/data" and name "x" the path becomes "/data/x"; with "/" it becomes "/x".
      if (path.empty() || path.back() != '/') path += '/';
      path += e->name;
      const bool is_dir = (e->mask & IN_ISDIR) != 0;
      if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (is_dir) {
          // Watches of the vanished folder and everything below it are dropped before the event is
          // reported.
          remove_tree(path);
          out.push_back({Event::Kind::kFolderRemoved, std::move(path)});
        } else {
          out.push_back({Event::Kind::kRemoved, std::move(path)});
        }
      } else if (is_dir) {
        // Other events on a sub-folder, such as attribute changes, are not reported.
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
          out.push_back({Event::Kind::kFolderAdded, std::move(path)});
        }
      } else {
        out.push_back({Event::Kind::kChanged, std::move(path)});
      }
    }
  }
}

}  // namespace platform
