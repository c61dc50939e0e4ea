// What every segment answers: the stored document, postings as lists and as cursors, and the
// figures that bound a term's contribution. Implemented by the in-memory segment and by the
// packed and mapped readers of sealed directories.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One indexed unit: a PDF page or a DOCX/PPTX text chunk.
struct Document {
  std::string file_hash;  // lower-case hex SHA-256 of the whole source file
  std::string path;       // full path of the source file; never written to segment files
  std::string filename;   // file name without extension; indexed as the field "filename"
  std::string text;       // UTF-8 text; indexed as the field "text"
};

// The answer of a segment to a term lookup: ascending ids, and for each id its ascending
// token positions.
struct PostingsList {
  std::vector<int32_t> doc_ids;
  std::vector<std::vector<int32_t>> positions;
};

// Compact postings of one term inside one segment: ascending ids, positions of each id stored as
// variable-byte gaps (first gap from 0) in pos_bytes[pos_offsets[i], pos_offsets[i+1]).
struct TermPostings {
  std::vector<int32_t> doc_ids;
  std::vector<uint32_t> pos_offsets{0};
  std::vector<uint8_t> pos_bytes;

  // REQUIRES: id greater than every id already present; positions ascending.
  void append(int32_t id, const int32_t* positions, size_t n);
  void append(int32_t id, const std::vector<int32_t>& positions) { append(id, positions.data(), positions.size()); }
  std::vector<int32_t> positions_at(size_t i) const;
  size_t size() const { return doc_ids.size(); }
};

// A borrowed, read-only view of one term's postings in one segment. Valid as long as the segment
// lives and (for the in-memory segment) the index lock is held.
struct PostingsSpan {
  const int32_t* ids = nullptr;
  const uint32_t* offsets = nullptr;  // size + 1 entries
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// Decodes variable-byte position gaps [begin, end) into `out` (cleared first).
void decode_positions(const uint8_t* begin, const uint8_t* end, std::vector<int32_t>& out);

// The positions of one posting, in either of the two layouts a segment may hold: variable-byte
// gaps in memory (n bytes at p) or the file's plain little-endian i32 values (n values at p).
struct PositionsRef {
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  bool plain = false;
  // The number of positions (the term frequency).
  uint32_t count() const;
  // The positions, ascending, into `out` (cleared first).
  void decode(std::vector<int32_t>& out) const;
};

// Every 128 postings of a term in a sealed file: where the run starts and what its postings can
// at most contribute (the largest frequency; the smallest document length per occurrence).
struct PostingsBlock {
  int32_t first_id;
  uint32_t offset;      // of the run's first entry, from the start of the term's entries
  uint32_t max_tf;
  float min_len_per_tf;  // rounded down
};

// What bounds a term's contribution inside one segment.
struct TermBounds {
  size_t count = 0;           // postings
  uint32_t max_tf = 0;
  double min_len_per_tf = 0;  // the smallest document length / frequency over the postings
  uint8_t max_pair = 255;     // the largest pair bound of the postings (PostingCursor::pair_bound)
};

// Reads runs of a sealed file's position entries for cursors that do not map the file: the bytes
// [offset, offset + size) of the file, kept alive by the returned handle; null when they cannot
// be read.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  virtual std::shared_ptr<const std::vector<uint8_t>> read(uint64_t offset, uint32_t size) const = 0;
};

// A forward-only walk over one term's postings in one segment, in ascending id order. Borrowed:
// valid while the segment lives (and, for the in-memory segment, while the index lock is held).
class PostingCursor {
 public:
  // Over postings held in memory.
  void reset(const int32_t* ids, const uint32_t* offsets, const uint8_t* bytes, size_t n);
  // Over the position entries of a sealed file: [begin, end) holds `n` entries (i32 id, u32
  // count, count i32 positions); `blocks` describes every run of 128. Entries that would run past
  // `end` end the walk. `pairs` (n bytes) and `block_pairs` (one per block) hold pair bounds, when
  // the segment has them for this key.
  void reset_plain(const uint8_t* begin, const uint8_t* end, size_t n, const PostingsBlock* blocks,
                   size_t block_count, const uint8_t* pairs = nullptr, const uint8_t* block_pairs = nullptr);
  // The same over entries read through `reader`: bytes [begin, end) of its file, all in one read
  // when they take at most `whole` bytes, else a run of 128 entries at a time when the walk first
  // enters it.
  void reset_read(const EntryReader* reader, uint64_t begin, uint64_t end, size_t n, const PostingsBlock* blocks,
                  size_t block_count, const uint8_t* pairs = nullptr, const uint8_t* block_pairs = nullptr,
                  size_t whole = 0);
  // Keeps bytes alive while the cursor lives (what `blocks` and `pairs` point into, when they
  // were read for it). Call after reset_read or reset_plain.
  void keep(std::shared_ptr<const std::vector<uint8_t>> bytes) { kept_ = std::move(bytes); }
  bool at_end() const { return i_ >= n_; }
  int32_t doc() const { return doc_; }  // REQUIRES: !at_end()
  size_t size() const { return n_; }
  void next();
  // Moves to the first posting whose id is at least `target` (never backwards).
  void seek(int32_t target);
  PositionsRef positions() const;  // REQUIRES: !at_end()
  // The block holding the current posting (plain layout only; null otherwise).
  const PostingsBlock* block() const;
  // Moves to the first posting of the next block (plain layout only; the end after the last).
  void next_block();
  // The block whose run covers `target` (the first block when target precedes it), found
  // without moving the cursor; null without blocks. Targets must not decrease between calls.
  const PostingsBlock* block_for(int32_t target);

  // Pair bounds, in quarters: the proximity sum this key reaches in the current document with
  // any other bare key (keys without '_'), rounded up; kNoPairBound when not known. They bound
  // only pairs of two distinct bare keys.
  static constexpr uint8_t kNoPairBound = 255;
  uint8_t pair_bound() const { return pairs_ && i_ < n_ ? pairs_[i_] : kNoPairBound; }
  // The largest pair bound of a block of this cursor.
  uint8_t block_pair_bound(const PostingsBlock* block) const {
    return block_pairs_ && block ? block_pairs_[block - blocks_] : kNoPairBound;
  }

 private:
  void load_plain();
  // Read layout: makes run k the current bytes and loads its first entry.
  void enter_run(size_t k);
  // Memory layout.
  const int32_t* ids_ = nullptr;
  const uint32_t* offsets_ = nullptr;
  const uint8_t* bytes_ = nullptr;
  // Plain layout.
  const uint8_t* begin_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* stop_ = nullptr;  // the end of the bytes at hand (end_, or the run read)
  size_t span_ = 0;                // end - begin
  // Read layout.
  const EntryReader* reader_ = nullptr;
  uint64_t file_begin_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> run_;
  std::shared_ptr<const std::vector<uint8_t>> kept_;
  const PostingsBlock* blocks_ = nullptr;
  size_t block_count_ = 0;
  const uint8_t* pairs_ = nullptr;
  const uint8_t* block_pairs_ = nullptr;
  size_t shallow_ = 0;  // block_for's block
  uint32_t tf_ = 0;
  bool plain_ = false;
  size_t i_ = 0;
  size_t n_ = 0;
  int32_t doc_ = 0;
};

class ISegmentReader {
 public:
  virtual ~ISegmentReader() = default;
  // A new postings list for the index key, or null when the segment lacks it.
  virtual std::shared_ptr<PostingsList> getPostings(const std::string& term) const = 0;
  // The stored document, or null.
  virtual std::shared_ptr<const Document> getDocument(int32_t id) const = 0;
  // Token count of the document; 0 when absent.
  virtual uint64_t getDocLength(int32_t id) const = 0;
  // Appends every id of the segment (ascending).
  virtual void collectAllDocIds(std::vector<int32_t>& out) const = 0;
  // The file hash of the document, without reading its text; empty when absent. Valid as long
  // as the segment lives (and, for the in-memory segment, while the index lock is held).
  virtual std::string_view fileHashOf(int32_t id) const = 0;

  // Fast paths used by the searcher; same answers as the calls above.
  // Opens a cursor over the key's postings; false (cursor untouched) when the segment lacks it.
  // With `bounds`, also fills what bounds the key's contribution in this segment.
  virtual bool openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const = 0;
  // The document's token count capped at kShortLengthCap (0 when absent): exact below the cap,
  // and read from a small array, so that bounding a candidate's score touches little memory.
  static constexpr uint32_t kShortLengthCap = 0xFFFF;
  virtual uint32_t shortDocLength(int32_t id) const {
    return static_cast<uint32_t>(std::min<uint64_t>(getDocLength(id), kShortLengthCap));
  }
  virtual size_t docCount() const = 0;
  virtual uint64_t totalLength() const = 0;  // sum of all document lengths
  virtual int32_t minDocId() const = 0;      // -1 when empty
  virtual int32_t maxDocId() const = 0;      // -1 when empty
};

// The index of `id` in ascending `ids`, or size_t(-1) when absent. Ids nearly always run without
// gaps: then the offset from the first is the index.
inline size_t index_of_id(const std::vector<int32_t>& ids, int32_t id) {
  constexpr size_t kAbsent = static_cast<size_t>(-1);
  if (ids.empty() || id < ids.front() || id > ids.back()) return kAbsent;
  if (static_cast<size_t>(ids.back() - ids.front()) + 1 == ids.size()) return static_cast<size_t>(id - ids.front());
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  return (it != ids.end() && *it == id) ? static_cast<size_t>(it - ids.begin()) : kAbsent;
}

// A segment that lists its documents in memory: ascending ids, their lengths (parallel) and the
// sum of those lengths. The id accessors below are the same for every such segment (the packed
// reader, the in-memory segment and the snapshot a query takes of it).
class ListedSegmentReader : public ISegmentReader {
 public:
  uint64_t getDocLength(int32_t id) const override {
    const size_t i = index_of(id);
    return i == static_cast<size_t>(-1) ? 0 : lengths_[i];
  }
  void collectAllDocIds(std::vector<int32_t>& out) const override { out.insert(out.end(), ids_.begin(), ids_.end()); }
  size_t docCount() const override { return ids_.size(); }
  uint64_t totalLength() const override { return total_length_; }
  int32_t minDocId() const override { return ids_.empty() ? -1 : ids_.front(); }
  int32_t maxDocId() const override { return ids_.empty() ? -1 : ids_.back(); }

 protected:
  // The index of `id` in ids_, or size_t(-1) when absent.
  size_t index_of(int32_t id) const { return index_of_id(ids_, id); }

  std::vector<int32_t> ids_;       // ascending
  std::vector<uint64_t> lengths_;  // parallel to ids_
  uint64_t total_length_ = 0;      // of lengths_
};
