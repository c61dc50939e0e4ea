// The index's durable file steps, each failure reported on standard error with the path and the
// reason. They go through the platform layer (platform.h, "Files"), where tests can make them fail.
#pragma once

#include <cstdint>
#include <string>

// write_file_atomically: the content goes to "<path>.tmp", is synced and renamed over the path,
// and the directory is synced. With sync_dir false the caller syncs the directory itself
// (sync_directory) before relying on it.
bool write_file_atomically(const std::string& path, const std::string& content, bool sync_dir = true);
bool sync_directory(const std::string& dir);
// Appends (or, with truncate, rewrites) and syncs. A failure may leave part of the content
// appended (cut it with truncate_file before appending again).
bool append_file_synced(const std::string& path, const std::string& content, bool truncate);
// Cuts the file back to `size` bytes, synced.
bool truncate_file(const std::string& path, uint64_t size);
// Creates the directory (one level, mode 0700) when missing.
bool ensure_directory(const std::string& dir);
// Reads a whole file; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& out);
