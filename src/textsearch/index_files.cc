/*
 * Thin wrappers that turn the platform layer's file results into booleans. Every step except the
 * read passes its result through reported, so any failure message reaches standard error before
 * the caller sees false.
 */
#include "textsearch/index_files.h"

#include <iostream>

#include "platform/platform.h"

namespace {

// The console line of a failed file step; the result's ok-ness.
bool reported(const platform::FileResult& r) {
  // Printed only on failure, and the text is the platform result's own message, so these wrappers
  // add no path of their own.
  if (!r.ok()) std::cerr << "Text index: " << r.message() << std::endl;
  return r.ok();
}

}  // namespace

bool sync_directory(const std::string& dir) { return reported(platform::sync_directory(dir)); }

bool write_file_atomically(const std::string& path, const std::string& content, bool sync_dir) {
  return reported(platform::replace_file(
      path, content, sync_dir ? platform::DirectorySync::kSync : platform::DirectorySync::kLeaveDirectory));
}

bool append_file_synced(const std::string& path, const std::string& content, bool truncate) {
  return reported(platform::append_file(path, content,
                                        truncate ? platform::AppendMode::kTruncate : platform::AppendMode::kAppend));
}

bool truncate_file(const std::string& path, uint64_t size) { return reported(platform::truncate_file(path, size)); }

bool ensure_directory(const std::string& dir) { return reported(platform::create_directory(dir)); }

// The read is deliberately not reported, because a missing file is an ordinary outcome here. The
// loader separately checks unreadable to tell it apart from a real fault.
bool read_whole_file(const std::string& path, std::string& out) { return platform::read_file(path, out).ok(); }
