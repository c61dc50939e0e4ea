// The layout of an index directory as its writer and its load share it: the global metadata, the
// numbered segment directories and the document records of "forward_index".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "textsearch/inverted_index.h"
#include "textsearch/sealed_segment.h"

namespace index_layout {

inline constexpr char kMagic[] = "VNIDX_V1";  // 8 bytes on disk, no terminator
inline constexpr char kFileListName[] = "indexed_files";

inline std::string segment_dir(const std::string& dir, int32_t number) {
  return dir + "/" + std::to_string(number);
}

// The bytes forward_record writes for `doc`.
inline size_t forward_record_size(const Document& doc) {
  return 24 + doc.file_hash.size() + doc.filename.size() + doc.text.size();
}

inline void forward_record(std::string& out, int32_t id, uint64_t length, const Document& doc) {
  BinaryIO::writeValue(out, static_cast<uint32_t>(id));
  BinaryIO::writeValue64(out, length);
  BinaryIO::writeString(out, doc.file_hash);
  BinaryIO::writeString(out, doc.filename);
  BinaryIO::writeString(out, doc.text);
}

inline bool fs_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a segment directory's own count says it holds a whole segment.
inline bool directory_is_full(const std::string& seg_dir, uint64_t capacity) {
  std::string meta;
  if (!read_whole_file(seg_dir + "/metadata", meta) || meta.size() < 4) return false;
  BinaryIO::Reader r(meta.data(), meta.size());
  return r.readValue() >= capacity;
}

// Whether a segment directory's "metadata" holds exactly this document count.
inline bool metadata_counts(const std::string& seg_dir, size_t count) {
  std::string meta;
  if (!read_whole_file(seg_dir + "/metadata", meta) || meta.size() != 4) return false;
  BinaryIO::Reader r(meta.data(), meta.size());
  return r.readValue() == count;
}

inline off_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}


// True when something exists at `path` but cannot be read as a file (no permission, a folder in
// its place, an I/O error).
bool unreadable(const std::string& path);

}  // namespace index_layout
