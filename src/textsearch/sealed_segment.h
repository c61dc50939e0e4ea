// The immutable segment, its file format (segment_format.md) and the binary primitives behind it.
// A SealedSegmentReader never changes after construction: any number of threads may read it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "textsearch/index_files.h"
#include "textsearch/inverted_index.h"
#include "textsearch/segment_coding.h"

// Fills `out` by walking a term's postings held in memory (the segment answers the lengths).
void scan_term_bounds(const PostingsSpan& s, const ISegmentReader& segment, TermBounds& out);


// What a load found, for the caller's repair decisions.
struct SegmentLoadReport {
  bool damaged = false;  // a partial tail, a broken entry or orphan postings were dropped
  size_t batches = 0;
  size_t documents = 0;
};

struct SealedFiles;

class SealedSegmentReader : public ListedSegmentReader {
 public:
  std::shared_ptr<PostingsList> getPostings(const std::string& term) const override;
  std::shared_ptr<const Document> getDocument(int32_t id) const override;
  bool openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const override;
  std::string_view fileHashOf(int32_t id) const override;
  PostingsSpan postingsSpan(const std::string& term) const;

  // Builds a segment from documents (any order) and their postings.
  static std::unique_ptr<SealedSegmentReader> fromInMemory(
      std::unordered_map<std::string, TermPostings> postings,
      std::vector<std::pair<int32_t, std::shared_ptr<const Document>>> documents,
      std::vector<uint64_t> lengths);

  // Writes the three files of a sealed directory, each through a temporary file and a rename.
  // Returns false on an I/O error (reported on standard error).
  bool write_to_directory(const std::string& dir) const;
  // The files write_to_directory writes.
  void encode(SealedFiles& out) const;

  // Loads a sealed or growing directory; null when one of its files cannot be opened. Damaged
  // tails and entries are dropped (reported in `report`), never trusted.
  static std::unique_ptr<SealedSegmentReader> load_from_directory(const std::string& dir,
                                                                  SegmentLoadReport* report = nullptr);
  // Loads from the files' bytes (the fuzz target's entry).
  static std::unique_ptr<SealedSegmentReader> load_from_bytes(std::string_view forward_index,
                                                              std::string_view inverted_index,
                                                              SegmentLoadReport* report = nullptr);

  // Term access in ascending term order (for moving a loaded growing segment into memory).
  size_t termCount() const { return term_offsets_.size() - 1; }
  std::string_view termAt(size_t i) const;
  PostingsSpan spanAt(size_t i) const;
  const std::vector<int32_t>& ids() const { return ids_; }
  const std::vector<uint64_t>& lengths() const { return lengths_; }
  const std::vector<std::shared_ptr<const Document>>& documents() const { return documents_; }

 private:
  size_t find_term(std::string_view term) const;  // npos when absent
  // Appends a term and its postings (terms in ascending order); `tp` is emptied.
  void append_term(std::string_view term, TermPostings& tp);

  // Terms, ascending, packed into one buffer.
  std::string terms_blob_;
  std::vector<uint32_t> term_offsets_{0};  // termCount()+1
  std::vector<uint32_t> term_doc_start_{0};  // into doc_ids_, termCount()+1
  std::vector<int32_t> doc_ids_;
  std::vector<uint32_t> pos_offsets_{0};  // into pos_bytes_, doc_ids_.size()+1
  std::vector<uint8_t> pos_bytes_;

  std::vector<std::shared_ptr<const Document>> documents_;  // parallel to ids_
};

// A sealed directory read in place: its files are mapped, never copied, and only what a query
// touches is read. A sidecar file of the directory, "dictionary", holds what finds things in the
// mapped files without parsing them: the documents' ids, lengths and record offsets, every term's
// entries with the bounds of its contribution, and a skip entry per 128 postings. The sidecar is
// written when the segment is sealed and rebuilt from the other files whenever it is missing,
// older than them or does not describe them; those files stay the truth and are never changed.
// What identifies a sealed directory's files read in place: the size of inverted_index, and the
// size of the sidecar and the CRC it ends with.
struct SidecarIdentity {
  uint64_t inverted_size = 0;
  uint64_t dictionary_size = 0;
  uint32_t dictionary_crc = 0;
};

class MappedSegment : public ISegmentReader {
 public:
  // The sidecar's file name in the segment directory.
  static constexpr const char* kSidecarName = "dictionary";
  // Opens a sealed directory; null when its files cannot be mapped or are not a clean sealed
  // segment (one batch, ascending terms and ids, every posting's document present), which the
  // caller then loads with SealedSegmentReader::load_from_directory.
  static std::shared_ptr<MappedSegment> open(const std::string& dir);
  // The sidecar for the bytes of a sealed directory's two files; empty when they are not a clean
  // sealed segment.
  static std::string build_dictionary(std::string_view forward_index, std::string_view inverted_index);

  std::shared_ptr<PostingsList> getPostings(const std::string& term) const override;
  std::shared_ptr<const Document> getDocument(int32_t id) const override;
  uint64_t getDocLength(int32_t id) const override;
  uint32_t shortDocLength(int32_t id) const override;
  void collectAllDocIds(std::vector<int32_t>& out) const override;
  bool openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const override;
  size_t docCount() const override { return doc_count_; }
  uint64_t totalLength() const override { return total_length_; }
  int32_t minDocId() const override { return min_id_; }
  int32_t maxDocId() const override { return max_id_; }
  std::string_view fileHashOf(int32_t id) const override;
  // Lets go of the file pages this process has touched (they stay in the system's cache); what
  // a later read needs is mapped again. For after a load, which touches every segment.
  void release_resident() const;
  // Asks for the files a walk over every term reads (the term list and the term strings) in a
  // few large reads; returns at once.
  void prefetch_for_scan() const;

  // The sidecar's terms in ascending order: the key of term i (nullopt when the sidecar names
  // no string inside inverted_index), and its 36-byte entry (null past the end).
  size_t termCount() const { return term_count_; }
  std::optional<std::string_view> termName(size_t i) const;
  const uint8_t* termEntry(size_t i) const;
  // A cursor from a term entry in the sidecar's layout (its first four bytes are not read), as
  // openCursor gives for that term; false when the entry does not fit these files.
  bool openCursorAt(const uint8_t* entry, PostingCursor& cursor, TermBounds* bounds) const;
  // What identifies these files: their sizes and the CRC the sidecar ends with.
  size_t invertedSize() const { return inverted_size_; }
  size_t dictionarySize() const { return dictionary_size_; }
  uint32_t dictionaryCrc() const;

  struct Files;
  // The check of a sidecar whose bytes are verified chunk by chunk on first use.
  struct LazyCheck;
  // The file beside the sidecar that holds the CRC-32C of each of its chunks.
  static constexpr const char* kChunkSumsName = "dictionary_sums";

 private:
  static std::shared_ptr<MappedSegment> open_files(const std::string& dir, bool rebuild);
  // False when [p, p + n) of the sidecar does not check: the answer then comes from repaired().
  bool checked(const uint8_t* p, size_t n) const;
  // This segment over a sidecar rebuilt from its files (written back, and said on the console).
  const MappedSegment& repaired() const;
  size_t index_of(int32_t id) const;  // npos when absent
  size_t find_term(std::string_view term) const;  // npos when absent, kDamaged
  // Whether term i is `key` (1) or not (0), its string read without the mapping when it can be;
  // -1 when the sidecar names no string inside inverted_index. Its entry's first bytes checked.
  int term_is(size_t i, std::string_view key) const;
  // The start of the sidecar's mapping when the sidecar read is that file (not one rebuilt in
  // memory); null otherwise.
  const uint8_t* mapped_sidecar() const;
  static constexpr size_t kDamaged = static_cast<size_t>(-2);

  std::shared_ptr<LazyCheck> check_;  // null when the sidecar was checked whole

  std::shared_ptr<const Files> files_;
  const uint8_t* inverted_ = nullptr;
  size_t inverted_size_ = 0;
  const uint8_t* forward_ = nullptr;
  size_t forward_size_ = 0;
  const uint8_t* docs_ = nullptr;   // doc_count_ entries
  const uint8_t* terms_ = nullptr;  // term_count_ entries
  const PostingsBlock* blocks_ = nullptr;
  size_t block_count_ = 0;
  const uint8_t* hashes_ = nullptr;
  const uint8_t* slots_ = nullptr;  // term slots: slot_mask_ + 1 entries
  const uint8_t* short_lengths_ = nullptr;  // u16 per document: min(length, kShortLengthCap)
  // Copies of the short lengths and of the documents' record offsets, when they were read at the
  // open (empty: read through the mapping).
  std::vector<uint16_t> short_copy_;
  std::vector<uint32_t> record_at_;
  const uint8_t* block_pairs_ = nullptr;    // u8 per skip block
  const uint8_t* pairs_ = nullptr;          // pair_count_ pair bounds
  size_t pair_count_ = 0;
  uint64_t slot_mask_ = 0;
  const uint8_t* dictionary_end_ = nullptr;
  size_t dictionary_size_ = 0;
  size_t hash_count_ = 0;
  size_t doc_count_ = 0;
  size_t term_count_ = 0;
  uint64_t total_length_ = 0;
  int32_t min_id_ = -1;  // -1 when empty
  int32_t max_id_ = -1;
};

// The bytes of a sealed directory's files.
struct SealedFiles {
  std::string inverted;
  std::string forward;
  std::string metadata;
  std::string dictionary;  // the sidecar; empty when the segment is not a clean sealed one
  std::string on_disk;     // scratch: a file's bytes as read back (write_sealed_files)
  // True when `forward` was not built because the directory's forward_index already holds those
  // bytes (written by this writer's flushes from an empty file); `forward_size` is their size.
  bool forward_on_disk = false;
  uint64_t forward_size = 0;
  // Working space of the encoding, kept with the buffers from one seal to the next.
  std::vector<uint32_t> order;
  std::vector<StringSortKey> sort_scratch;
};

// Encodes a sealed directory in one pass: the documents, then every key with its position
// entries already in the file's layout, and the "dictionary" sidecar from the same data (the
// same bytes as MappedSegment::build_dictionary gives for the finished files).
class SealedFilesBuilder {
 public:
  // Starts `out` afresh (its buffers keep their capacity); the hints reserve room. With
  // `forward_on_disk` the documents' records are only measured, not copied (see SealedFiles).
  SealedFilesBuilder(SealedFiles& out, size_t inverted_hint, size_t forward_hint, bool forward_on_disk = false);
  // Documents first, in ascending id order. The document must outlive finish().
  void add_document(int32_t id, uint64_t length, const Document& doc);
  // Then the keys in ascending byte order, each with `count` position entries (i32 id, u32
  // count, that many i32 positions) in [entries, entries + size).
  void add_term(std::string_view key, const uint8_t* entries, size_t size, uint32_t count);
  // What the caller knows of a key's entries already, as it gathered them while they were added:
  // the bounds of its whole column and of each run of 128 entries, as the sidecar holds them.
  struct KnownFigures {
    const PostingsBlock* blocks;  // one per 128 entries
    uint32_t max_tf;
    double min_len_per_tf;        // infinity when no entry has a count
  };
  // As above, taking those figures from `known` instead of working them out again.
  void add_term(std::string_view key, const uint8_t* entries, size_t size, uint32_t count, const KnownFigures& known);
  void finish();

  struct DocInfo {
    int32_t id;
    uint32_t offset;
    uint64_t length;
    std::string_view hash;
  };
  struct TermInfo {
    uint32_t name_at, entries_at, entries_end, count, max_tf;
    float min_len_per_tf;
    uint32_t first_block;
  };

 private:
  void index_lengths();
  const uint64_t* length_of(int32_t id) const;
  void add_term_impl(std::string_view key, const uint8_t* entries, size_t size, uint32_t count,
                     const KnownFigures* known);

  SealedFiles& out_;
  std::vector<DocInfo> docs_;
  coding::LargeVector<TermInfo> terms_;
  coding::LargeVector<PostingsBlock> blocks_;
  std::vector<uint8_t> gaps_;
  std::vector<size_t> block_ends_;
  std::vector<uint32_t> ids_;
  // Document lengths by id - lengths_base_ when the ids are dense enough (UINT64_MAX = absent).
  std::vector<uint64_t> lengths_by_id_;
  int32_t lengths_base_ = 0;
  bool lengths_indexed_ = false;
  uint64_t total_length_ = 0;
  uint64_t forward_size_ = 0;  // bytes of forward_index so far
  uint32_t term_count_ = 0;
  bool clean_ = true;  // false: the sidecar is left to build_dictionary
};

// Writes the files of a sealed directory, each through a temporary file and a rename:
// inverted_index, forward_index, metadata, then the sidecar (whose failure only costs a rebuild
// when the directory is opened). Returns false on an I/O error (reported on standard error).
// With `keep_same`, forward_index and metadata are left as they are when they already hold exactly
// their bytes (a growing directory flushed whole before its seal holds the same documents and
// count, already durable), read back into `files.on_disk`. When `files.forward_on_disk`,
// forward_index is left as it is and only its size is checked (false when it differs).
bool write_sealed_files(const std::string& dir, SealedFiles& files, bool keep_same = false);
// True when the file can be read and holds exactly `bytes` (read into `scratch`).
bool file_holds(const std::string& path, const std::string& bytes, std::string& scratch);
