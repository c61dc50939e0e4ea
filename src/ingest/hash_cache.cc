/*
 * Keeps, for each path, the identity and SHA-256 of the file as last hashed, so that an unchanged
 * file is not read again, and stores that map in one binary file with a CRC-32 at its end. store()
 * and forget() change the map and set dirty_; save() writes only while dirty_ is set and sets it
 * again when the write fails, so the next save tries again. load() remembers the directory even
 * when there is no file to read; an empty directory keeps the cache in memory only. One mutex
 * guards the map, the directory and the flag.
 */
#include "ingest/hash_cache.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/platform.h"
#include "textsearch/file_records.h"

namespace ingest {
namespace {

constexpr char kMagic[] = "QXHASH01";
constexpr size_t kMagicSize = 8;
constexpr size_t kDigestSize = 32;

// Little-endian: put_u32(0x01020304) appends the bytes 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reads `width` bytes at `at` as little-endian; callers check the bounds first. Going through
// unsigned char keeps a byte such as 0xFF at 255 rather than letting a signed char widen to a
// negative value.
uint64_t get_le(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// Only lower-case digits are accepted, so an upper-case digest fails is_hex_digest.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly 64 lower-case hex digits. "Error: ..." results and any other text fail, which lets
// encode() turn every stored hash into bytes.
bool is_hex_digest(const std::string& hash) {
  if (hash.size() != 2 * kDigestSize) return false;
  for (char c : hash) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

}  // namespace

void HashCache::load(const std::string& dir) {
  {
    std::lock_guard lock(mutex_);
    dir_ = dir;
  }
  if (dir.empty()) return;
  const std::filesystem::path file = std::filesystem::path(dir) / kFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  std::string bytes;
  platform::FileResult read = platform::read_file(file, bytes);
  if (!read) {
    std::cerr << "[WATCH] The hash cache cannot be read (" << read.message()
              << "): files are hashed again." << std::endl;
    return;
  }
  // decode() leaves entries_ unchanged on failure. Setting dirty_ makes the next save replace the
  // damaged file even when nothing else changed.
  if (!decode(bytes)) {
    std::cerr << "[WATCH] The hash cache " << file.string()
              << " is damaged and is ignored: files are hashed again." << std::endl;
    std::lock_guard lock(mutex_);
    dirty_ = true;
  }
}

bool HashCache::save() {
  std::string bytes;
  std::string dir;
  {
    std::lock_guard lock(mutex_);
    // dirty_ is cleared before encoding. A store() that runs after this sets it again, so that
    // entry is saved at the latest by the next save.
    if (!dirty_ || dir_.empty()) return true;
    dir = dir_;
    dirty_ = false;
  }
  bytes = encode();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    platform::FileResult made = platform::create_directory(dir);
    if (!made) {
      std::lock_guard lock(mutex_);
      dirty_ = true;
      return false;
    }
  }
  platform::FileResult written =
      platform::replace_file(std::filesystem::path(dir) / kFileName, bytes);
  if (!written) {
    std::cerr << "[WATCH] The hash cache could not be saved: " << written.message() << std::endl;
    std::lock_guard lock(mutex_);
    dirty_ = true;
    return false;
  }
  return true;
}

std::optional<std::string> HashCache::lookup(const std::string& path,
                                             const FileIdentity& identity) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.identity == identity)) return std::nullopt;
  return it->second.hash;
}

std::string HashCache::last_hash(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  return it == entries_.end() ? std::string() : it->second.hash;
}

void HashCache::store(const std::string& path, const FileIdentity& identity,
                      const std::string& hash) {
  if (!is_hex_digest(hash)) return;
  // The count goes up even for a racy hash that is not kept.
  hashed_.fetch_add(1);
  // A file changed less than kRacyAge ago could change again within the same timestamp tick
  // (two seconds on some file systems) without its identity showing it: it is hashed again next
  // time rather than trusted.
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // kRacyAge is 2 s: a file whose mtime is 1 s old is racy and is not recorded. An mtime in the
  // future is racy as well. Either way, any older entry for the path is removed so lookup() cannot
  // match it.
  const bool racy = identity.mtime_ns > now_ns - std::chrono::nanoseconds(kRacyAge).count();
  std::lock_guard lock(mutex_);
  if (racy) {
    if (entries_.erase(path) > 0) dirty_ = true;
    return;
  }
  Entry& e = entries_[path];
  // An identical entry leaves dirty_ unset, so unchanged files cause no rewrite.
  if (e.identity == identity && e.hash == hash) return;
  e.identity = identity;
  e.hash = hash;
  dirty_ = true;
}

void HashCache::forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(path) > 0) dirty_ = true;
}

std::vector<std::string> HashCache::paths_with_hash(const std::string& hash) const {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  // Scans every entry, so the cost grows with the number of paths.
  for (const auto& [path, e] : entries_) {
    if (e.hash == hash) out.push_back(path);
  }
  return out;
}

size_t HashCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string HashCache::encode() const {
  std::string out(kMagic, kMagicSize);
  std::lock_guard lock(mutex_);
  // Entries are written in the map's iteration order; decode() does not depend on that order.
  put_u32(out, static_cast<uint32_t>(entries_.size()));
  for (const auto& [path, e] : entries_) {
    put_u32(out, static_cast<uint32_t>(path.size()));
    out += path;
    put_u64(out, e.identity.device);
    put_u64(out, e.identity.inode);
    put_u64(out, e.identity.size);
    // A negative time is written as its two's-complement bits, and decode() casts it back.
    put_u64(out, static_cast<uint64_t>(e.identity.mtime_ns));
    for (size_t i = 0; i < kDigestSize; ++i) {
      // Two hex digits form one byte: "a0" gives 0xA0. This relies on store() accepting only valid
      // digests.
      out.push_back(static_cast<char>(hex_value(e.hash[2 * i]) << 4 | hex_value(e.hash[2 * i + 1])));
    }
  }
  // The CRC covers the magic, the count and every entry.
  put_u32(out, file_records::crc32(out));
  return out;
}

bool HashCache::decode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::unordered_map<std::string, Entry> entries;
  // The smallest valid file is 16 bytes: the 8-byte magic, a 4-byte count and a 4-byte CRC.
  if (bytes.size() < kMagicSize + 8 || bytes.substr(0, kMagicSize) != std::string_view(kMagic, kMagicSize)) {
    return false;
  }
  const size_t body = bytes.size() - 4;
  // The CRC is checked before any entry is parsed. A file with one entry whose path is 1 byte is
  // 8+4+4+1+32+32+4 = 85 bytes.
  if (file_records::crc32(bytes.substr(0, body)) != get_le(bytes, body, 4)) return false;
  const uint64_t count = get_le(bytes, kMagicSize, 4);
  size_t at = kMagicSize + 4;
  for (uint64_t i = 0; i < count; ++i) {
    // `at` never passes `body`, so the subtraction cannot wrap. Each entry needs its path plus 32
    // identity bytes and 32 digest bytes.
    if (body - at < 4) return false;
    const size_t length = get_le(bytes, at, 4);
    at += 4;
    if (body - at < length + 32 + kDigestSize) return false;
    std::string path(bytes.substr(at, length));
    at += length;
    Entry e;
    e.identity.device = get_le(bytes, at, 8);
    e.identity.inode = get_le(bytes, at + 8, 8);
    e.identity.size = get_le(bytes, at + 16, 8);
    e.identity.mtime_ns = static_cast<int64_t>(get_le(bytes, at + 24, 8));
    at += 32;
    e.hash.reserve(2 * kDigestSize);
    for (size_t k = 0; k < kDigestSize; ++k) {
      const auto b = static_cast<unsigned char>(bytes[at + k]);
      e.hash.push_back(kHex[b >> 4]);
      e.hash.push_back(kHex[b & 0x0F]);
    }
    at += kDigestSize;
    // When a path appears twice, the later entry wins.
    entries[std::move(path)] = std::move(e);
  }
  // Bytes left over after the counted entries reject the whole file.
  if (at != body) return false;
  std::lock_guard lock(mutex_);
  // The map is replaced only after every check has passed, so a failed decode leaves the old
  // entries in place.
  entries_ = std::move(entries);
  return true;
}

void load_hash_caches(HashCaches& caches, const TextIndexes& indexes, const std::string& general_dir,
                      const std::string& private_dir) {
  // An index that is not writable gets an empty directory, so its cache lives in memory only and
  // is never saved.
  caches.general.load(indexes.varnelle_text_index.writable() ? general_dir : std::string());
  caches.private_files.load(indexes.varnelle_private_text_index.writable() ? private_dir
                                                                           : std::string());
}

}  // namespace ingest
