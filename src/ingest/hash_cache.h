// What the service knows of the files it has read: for each path, the file's identity when it was
// last hashed (device, inode, size, modification time) and its content hash. A file whose identity
// is unchanged is not read again: a start-up over a large library costs one status call per file.
//
// Kept in an index directory as "file_hashes" (written whole through the platform file layer):
//   magic "QXHASH01", u32 entry count, entries (u32 path length, path bytes, u64 device, u64 inode,
//   u64 size, i64 modification time in nanoseconds, 32 bytes of SHA-256), u32 CRC-32 of everything
//   before it; integers little-endian. A file that does not check is ignored (every file is then
//   hashed once more) and replaced by the next save.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/extract_protocol.h"
#include "textsearch/text_indexes.h"

namespace ingest {

class HashCache {
 public:
  static constexpr char kFileName[] = "file_hashes";
  // Files modified more recently than this when they are hashed are not recorded.
  static constexpr std::chrono::seconds kRacyAge{2};

  // Loads "<dir>/file_hashes" when it is there and checks; remembers `dir` for save(). An empty
  // `dir` keeps the cache in memory only.
  void load(const std::string& dir);
  // Writes the cache when it changed since the last load or save. False (with one line on
  // standard error) when it could not be written; the next save tries again.
  bool save();

  // The hash of `path` when it was hashed with exactly this identity; nullopt otherwise.
  std::optional<std::string> lookup(const std::string& path, const FileIdentity& identity) const;
  // The hash last recorded for `path`, whatever its identity then; empty when none.
  std::string last_hash(const std::string& path) const;
  // Records a hash just computed from a file of this identity (a 64-digit lower-case hex
  // SHA-256; anything else is ignored), unless the file was modified less than kRacyAge ago.
  // Counts it in hashed_count().
  void store(const std::string& path, const FileIdentity& identity, const std::string& hash);
  void forget(const std::string& path);
  // Paths whose last recorded hash is `hash`.
  std::vector<std::string> paths_with_hash(const std::string& hash) const;

  size_t size() const;
  // Hashes computed and recorded since start (files whose content was read to be hashed).
  uint64_t hashed_count() const { return hashed_.load(); }

  std::string encode() const;
  // False (cache left empty) when the bytes do not check.
  bool decode(std::string_view bytes);

 private:
  struct Entry {
    FileIdentity identity;
    std::string hash;  // hex
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  std::string dir_;                                  // guarded by mutex_
  bool dirty_ = false;                               // guarded by mutex_
  std::atomic<uint64_t> hashed_{0};
};

// The caches of the general and the private index.
struct HashCaches {
  HashCache general;
  HashCache private_files;
  HashCache& for_index(bool is_private) { return is_private ? private_files : general; }
};

// Loads each index's cache from its directory; the cache of an index that did not load completely
// (and so is never written) is kept in memory only.
void load_hash_caches(HashCaches& caches, const TextIndexes& indexes, const std::string& general_dir,
                      const std::string& private_dir);

}  // namespace ingest
