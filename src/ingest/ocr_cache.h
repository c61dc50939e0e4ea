// The text read from page images, kept in the data directory by (content hash, page, languages),
// so that a page is never read from its image twice: not when its file is indexed again, not
// after a restart in the middle of a file, not for a copy of the same scan.
//
// One append-only file, "pages.log", of records:
//
//   "QOC1" | body length B (u32) | body (B bytes) | CRC-32 of the body (u32)
//   body:  hash length (u8) | content hash | page (u32) | languages length (u8) | languages |
//          outcome (u8: 0 text read, else the OcrFailure code) | text (the rest, UTF-8)
//
// Integers are little-endian. Opening reads the records in order up to the first one that is
// damaged or cut short (a write the machine did not finish) and cuts the file there; later
// records are appended after the last good one. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ingest/extract_protocol.h"

namespace ingest {

class OcrCache {
 public:
  // What is remembered of one page: its text, or why it could not be read.
  struct Entry {
    std::optional<OcrFailure> failure;  // nullopt: `text` was read
    std::string text;
    bool operator==(const Entry&) const = default;
  };
  static constexpr std::uint32_t kMaxBody = 16u << 20;  // longer records are not kept

  OcrCache() = default;
  ~OcrCache();
  OcrCache(const OcrCache&) = delete;
  OcrCache& operator=(const OcrCache&) = delete;

  // Opens `dir`/pages.log, creating the folder (mode 0700) and the file (0600) when missing.
  // False, with one line on standard error, when that fails; the cache then keeps nothing.
  bool open(const std::filesystem::path& dir);
  bool is_open() const;

  std::optional<Entry> find(const std::string& hash, std::uint32_t page,
                            const std::string& languages) const;
  // Appends the page's record (a record already there for the key is replaced in the index).
  void store(const std::string& hash, std::uint32_t page, const std::string& languages,
             const Entry& entry);
  // Records that were read when opening and not kept, the damaged tail included.
  std::size_t dropped_on_open() const { return dropped_; }
  std::size_t size() const;

 private:
  struct Where {
    std::uint64_t offset;  // of the body
    std::uint32_t length;
  };
  static std::string key(const std::string& hash, std::uint32_t page,
                         const std::string& languages);

  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t end_ = 0;  // where the next record goes
  std::unordered_map<std::string, Where> index_;
  std::size_t dropped_ = 0;
};

// The cache's body layout, shared with its test: encodes and decodes one body.
std::string encode_ocr_cache_body(const std::string& hash, std::uint32_t page,
                                  const std::string& languages, const OcrCache::Entry& entry);

}  // namespace ingest
