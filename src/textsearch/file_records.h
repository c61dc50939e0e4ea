// The index's own bookkeeping files beside the segment files (see segment_format.md):
//   - "file_records" in each segment directory: which source file owns which run of document
//     ids, so that a load can tell a whole file from one whose pages were only partly written;
//   - "failed_files" in the index directory: the files that could not be read, with the reason.
// Both carry a magic, a version and checksums, so a torn or damaged file is recognised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The documents of one source file: ids first_id .. first_id + count - 1, all with file_hash.
// An open record (count == kOpen) marks the first pages of a file whose indexing was still going
// on when they were written; it is superseded by a closing record with the same first_id.
struct FileRecord {
  static constexpr uint32_t kOpen = 0xFFFFFFFFu;
  std::string path;
  std::string hash;
  int32_t first_id = 0;
  uint32_t count = 0;

  bool open() const { return count == kOpen; }
  bool operator==(const FileRecord&) const = default;
};

// A file that could not be indexed, and why.
struct FailedFile {
  std::string path;
  std::string hash;    // empty when the file could not even be hashed
  std::string reason;  // one line for the user
  bool operator==(const FailedFile&) const = default;
};

namespace file_records {

inline constexpr char kRecordsName[] = "file_records";
inline constexpr char kFailedName[] = "failed_files";

uint32_t crc32(std::string_view bytes, uint32_t crc = 0);
// CRC-32C (Castagnoli), with the processor's instruction where there is one: for large files
// checked every time they are opened.
uint32_t crc32c(const void* data, size_t size);

// "file_records": an 8-byte header (magic and version), then entries of u32 payload length,
// u32 CRC-32 of the payload, payload (string path, string hash, i32 first id, u32 count).
std::string header();
std::string encode(const FileRecord& record);
std::string encode_all(const std::vector<FileRecord>& records);  // header included
// The entries of a whole file, up to the first torn or damaged one (`damaged` then set).
// Nullopt when the header is missing or foreign.
std::optional<std::vector<FileRecord>> decode(std::string_view bytes, bool* damaged = nullptr);

// "failed_files": header, u32 entry count, entries (string path, string hash, string reason),
// u32 CRC-32 of everything before it. Nullopt when anything does not check.
std::string encode_failed(const std::vector<FailedFile>& failed);
std::optional<std::vector<FailedFile>> decode_failed(std::string_view bytes);

}  // namespace file_records
