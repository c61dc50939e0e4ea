// Files of checksummed records, the storage under every engine of the vector store.
//
// An append-only record file starts with a 16-byte header (magic, version, header checksum) and
// holds records framed by a marker, their length and a checksum (storage_format.md). A process
// killed in the middle of an append leaves at most one torn record at the end, which the next open
// cuts off; a record damaged anywhere else costs that record only.
//
// Not thread-safe: the owner serialises appends; Sync may run beside an append.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zentrove {

// Version 1 frames a record by its length and checksum; version 2 puts a fixed marker in front of
// both, so that a reader can find the next record after a damaged one quickly. Both are read;
// append-only files are created in version 2, single-record files are written in version 1.
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr uint32_t kMarkedFormatVersion = 2;
// Largest record payload accepted on read (a length above it is treated as damage).
inline constexpr uint32_t kMaxRecordBytes = 64u << 20;

class RecordFile {
 public:
  // Called for each intact record in file order with its payload and the offset just past it in
  // the file as it stands once Open has returned (after any repair).
  using Visitor = std::function<void(std::string_view payload, uint64_t end_offset)>;

  struct OpenOptions {
    // Called before a file with damage between intact records is replaced by its repaired copy
    // (the record offsets change); false, with `*error` set, makes the open fail untouched.
    std::function<bool(std::string* error)> before_repair;
  };
  // What Open found.
  struct OpenReport {
    bool created = false;           // the file was missing and was created (header only)
    bool was_empty = false;         // the file had no bytes at all and was given a header
    uint64_t records = 0;           // intact records visited
    uint64_t damaged_records = 0;   // records dropped as damaged (at least one per damaged region)
    uint64_t damaged_bytes = 0;     // bytes dropped with them
    bool rewritten = false;         // damage between intact records: the file was rewritten without it
  };

  // Opens `path` (creating it, header only, when missing or empty), visits every intact record
  // and drops damaged ones: after a record that is torn, too long or fails its checksum, reading
  // resumes at the next intact record. Damage at the end is cut off; damage followed by intact
  // records makes the file be rewritten without it (temporary file, fsync, rename). Each damaged
  // region is reported with one line on standard error. Null with `*error` set when the file
  // cannot be read or written or its header is not ours.
  static std::unique_ptr<RecordFile> Open(const std::string& path, std::string_view magic,
                                          const Visitor& visit, std::string* error,
                                          OpenReport* report = nullptr, const OpenOptions& options = {});
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Appends one record with a single write. On failure the file is cut back to where it was and
  // false is returned with `*error` set. `*end_offset` gets the offset just past the record.
  bool Append(std::string_view payload, uint64_t* end_offset, std::string* error);
  // Flushes appended records to the disk.
  bool Sync(std::string* error);
  uint64_t size() const { return size_; }

 private:
  RecordFile(int fd, std::string path, uint64_t size, uint32_t version)
      : fd_(fd), path_(std::move(path)), size_(size), version_(version) {}
  int fd_;
  std::string path_;
  uint64_t size_;
  uint32_t version_;  // the framing of this file's records
};

// Replaces `path` with a file holding the header and exactly one record: written to a temporary
// file, synced, renamed into place, then the folder synced. False with `*error` on failure (the
// old file, if any, is then unchanged).
bool WriteSingleRecordFile(const std::string& path, std::string_view magic, std::string_view payload,
                           std::string* error);
// Reads a file written by WriteSingleRecordFile. False with `*error` when it is missing, foreign
// or damaged.
bool ReadSingleRecordFile(const std::string& path, std::string_view magic, std::string* payload,
                          std::string* error);

// Syncs the folder holding `path` so that a rename into it is durable.
bool SyncParentDir(const std::string& path, std::string* error);
// Renames `from` to `to` and syncs their folder.
bool RenameDurably(const std::string& from, const std::string& to, std::string* error);

// CRC-32 (zlib's polynomial) of `data`, continuing from `crc`.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// Little-endian encoding helpers for payloads.
void PutU32(std::string* out, uint32_t v);
void PutU64(std::string* out, uint64_t v);
void PutBytes(std::string* out, std::string_view bytes);  // length (u32) then the bytes

// Reads a payload front to back; any read past the end makes ok() false and returns zeros.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view data) : data_(data) {}
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  std::string_view Bytes();          // length-prefixed
  std::string_view Raw(size_t n);    // exactly n bytes
  bool ok() const { return ok_; }
  bool at_end() const { return data_.empty(); }

 private:
  std::string_view data_;
  bool ok_ = true;
};

}  // namespace zentrove
