/*
 * Reads, writes and serves sealed segments. It holds little-endian value and variable-byte coding
 * helpers, posting cursors over packed arrays or mapped files, a reader that loads the two files
 * into packed in-memory arrays, and a segment read in place through mapped files plus a sidecar
 * dictionary. SealedFilesBuilder writes inverted_index, forward_index and metadata and gathers the
 * sidecar's figures while doing so; build_dictionary works out the same sidecar by parsing the
 * files back when the builder saw anything unusual. MappedSegment::open checks the sidecar against
 * the files' sizes and times and its own CRC-32C, and rebuilds it when it does not match. Cursors
 * expose per-run bounds (largest frequency, smallest length per occurrence, pair bounds) for the
 * pruned search.
 */
#include "textsearch/sealed_segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <unordered_set>

#include "platform/platform.h"
#include "textsearch/file_records.h"

namespace BinaryIO {

// Low word first, so Reader::readValue64 rebuilds it as lo | hi << 32.
void writeValue64(std::string& out, uint64_t v) {
  writeValue(out, static_cast<uint32_t>(v));
  writeValue(out, static_cast<uint32_t>(v >> 32));
}

// A u32 length, then the raw bytes; readStringView reads this back and throws when the length runs
// past the data.
void writeString(std::string& out, std::string_view s) {
  writeValue(out, static_cast<uint32_t>(s.size()));
  out.append(s.data(), s.size());
}

// A u32 count, then each value as a u32; negative ids round-trip through the casts.
void writeVector(std::string& out, const std::vector<int32_t>& v) {
  writeValue(out, static_cast<uint32_t>(v.size()));
  for (int32_t x : v) writeValue(out, static_cast<uint32_t>(x));
}

// Turns gap-coded positions into the stored form: a u32 count, then each absolute position as a
// u32, a running sum of the gaps. Example: gap bytes 3, 2, 5 give count 3 and positions 3, 5, 10.
void writePositions(std::string& out, const uint8_t* begin, const uint8_t* end) {
  const size_t at = out.size();
  const size_t size = static_cast<size_t>(end - begin);
  // Each code is at least one byte, so `size` bytes hold at most `size` positions; 4 + 4 * size is
  // always enough, and the string is cut back to what was really written at the end.
  out.resize(at + 4 + 4 * size);  // a code takes at least one byte
  auto store = [](char* p, uint32_t v) {
    p[0] = static_cast<char>(v);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v >> 16);
    p[3] = static_cast<char>(v >> 24);
  };
  char* w = out.data() + at + 4;
  uint32_t value = 0;
  uint32_t count = 0;
  size_t pos = 0;
  while (pos < size) {
    // Most gaps take one byte.
    if (begin[pos] < 0x80) {
      value += begin[pos++];
    } else {
      // A code with its high bit set: decodeVB reads the whole code and moves pos past it, and a
      // code cut off by the end yields the bits read so far.
      value += Compression::decodeVB(begin, size, pos);
    }
    store(w, value);
    w += 4;
    ++count;
  }
  // The count is known only after the loop, so it goes into the four bytes reserved at the start.
  store(out.data() + at, count);
  out.resize(static_cast<size_t>(w - out.data()));
}

// Every read checks first; a short buffer throws FormatError, which the loaders catch to stop at
// the first damaged record.
void Reader::need(size_t n) const {
  if (n > remaining()) throw FormatError("unexpected end of data");
}

uint32_t Reader::readValue() {
  need(4);
  const auto* u = reinterpret_cast<const unsigned char*>(p_);
  // Assembled byte by byte, so neither the host's byte order nor alignment matters.
  uint32_t v = uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
  p_ += 4;
  return v;
}

uint64_t Reader::readValue64() {
  uint64_t lo = readValue();
  uint64_t hi = readValue();
  return lo | hi << 32;
}

uint8_t Reader::readByte() {
  need(1);
  return static_cast<uint8_t>(*p_++);
}

// The view points into the reader's buffer and is valid only as long as that buffer is.
std::string_view Reader::readStringView() {
  uint32_t n = readValue();
  need(n);
  std::string_view s(p_, n);
  p_ += n;
  return s;
}

std::string Reader::readString() { return std::string(readStringView()); }

void Reader::readVector(std::vector<int32_t>& out) {
  uint32_t n = readValue();
  // The count is checked against the bytes left before resizing, so a damaged count cannot
  // allocate far beyond the data.
  need(static_cast<size_t>(n) * 4);
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(readValue());
}

void Reader::skip(size_t n) {
  need(n);
  p_ += n;
}

// Returns a pointer into the buffer and moves past n bytes; parse_batch uses it to look at a run's
// coded ids without copying them.
const char* Reader::take(size_t n) {
  need(n);
  const char* p = p_;
  p_ += n;
  return p;
}

}  // namespace BinaryIO

namespace Compression {

// Variable-byte code: seven bits per byte, low groups first, with the high bit set on every byte
// but the last. Example: 300 is written as 0xAC, 0x02.
void encodeVB(uint32_t value, std::vector<uint8_t>& bytes) {
  while (value >= 128) {
    bytes.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<uint8_t>(value));
}

// Stops at the first byte without the high bit. Shifts 0 to 28 allow at most five bytes, and a
// fifth byte that still has its high bit set throws. Running out of bytes returns the bits read so
// far without an error.
uint32_t decodeVB(const uint8_t* bytes, size_t size, size_t& pos) {
  uint32_t result = 0;
  for (int shift = 0; shift <= 28; shift += 7) {
    if (pos >= size) return result;
    uint8_t b = bytes[pos++];
    result |= static_cast<uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return result;
  }
  throw std::runtime_error("VB decoding overflow.");
}

uint32_t decodeVB(const std::vector<uint8_t>& bytes, size_t& pos) {
  return decodeVB(bytes.data(), bytes.size(), pos);
}

// Each run of kBlockSize ids is coded as gaps from the previous id. The first gap of a run is
// taken from the previous run's last id (0 before the first run), and each run records its last id
// so a reader can pass over runs.
std::vector<CompressedBlock> encodeColumn(const int32_t* ids, size_t n) {
  std::vector<CompressedBlock> blocks;
  uint32_t prev = 0;
  for (size_t i = 0; i < n; i += kBlockSize) {
    CompressedBlock block;
    size_t end = std::min(n, i + kBlockSize);
    for (size_t j = i; j < end; ++j) {
      uint32_t id = static_cast<uint32_t>(ids[j]);
      encodeVB(id - prev, block.data);
      prev = id;
    }
    block.last_doc_id = static_cast<uint32_t>(ids[end - 1]);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// base must be the last id of the previous run (0 for the first), since the gaps carry on across
// runs.
std::vector<int32_t> decodeBlock(const CompressedBlock& block, int32_t base) {
  std::vector<int32_t> out;
  out.reserve(kBlockSize);
  uint32_t value = static_cast<uint32_t>(base);
  size_t pos = 0;
  while (pos < block.data.size()) {
    value += decodeVB(block.data, pos);
    out.push_back(static_cast<int32_t>(value));
  }
  return out;
}

}  // namespace Compression

// ---------------------------------------------------------------------------------------------
// Files

namespace {

// The console line of a failed file step; the result's ok-ness.
bool reported(const platform::FileResult& r) {
  if (!r.ok()) std::cerr << "Text index: " << r.message() << std::endl;
  return r.ok();
}

}  // namespace

bool sync_directory(const std::string& dir) { return reported(platform::sync_directory(dir)); }

// sync_dir chooses whether the directory is also synced after the replace; every wrapper here but
// read_whole_file writes a failure to the console.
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

// Fails without a console line; load_from_directory and MappedSegment::open then return null.
bool read_whole_file(const std::string& path, std::string& out) { return platform::read_file(path, out).ok(); }

// ---------------------------------------------------------------------------------------------
// TermPostings helpers shared with the in-memory segment

void TermPostings::append(int32_t id, const int32_t* positions, size_t n) {
  // Appends one entry: its id, its positions as variable-byte gaps from the previous position (the
  // first from 0), and the end offset of its bytes. Entry i lies between pos_offsets[i] and
  // pos_offsets[i + 1], so the list must already hold a start offset before the first append.
  doc_ids.push_back(id);
  // Codes go to a stack buffer (5 bytes at most each) and are appended a chunk at a time.
  constexpr size_t kChunk = 64;
  uint8_t buf[kChunk * 5];
  uint32_t prev = 0;
  for (size_t i = 0; i < n;) {
    uint8_t* out = buf;
    for (const size_t end = std::min(n, i + kChunk); i < end; ++i) {
      // Gaps are taken in unsigned arithmetic. decode_positions sums them the same way, so it
      // recovers each position even when one is smaller than the one before.
      uint32_t gap = static_cast<uint32_t>(positions[i]) - prev;
      prev = static_cast<uint32_t>(positions[i]);
      while (gap >= 128) {
        *out++ = static_cast<uint8_t>((gap & 0x7F) | 0x80);
        gap >>= 7;
      }
      *out++ = static_cast<uint8_t>(gap);
    }
    // Only the bytes written for this chunk are copied; the buffer holds 64 codes of at most five
    // bytes each.
    pos_bytes.insert(pos_bytes.end(), buf, out);
  }
  pos_offsets.push_back(static_cast<uint32_t>(pos_bytes.size()));
}

std::vector<int32_t> TermPostings::positions_at(size_t i) const {
  std::vector<int32_t> out;
  decode_positions(pos_bytes.data() + pos_offsets[i], pos_bytes.data() + pos_offsets[i + 1], out);
  return out;
}

// Sums the variable-byte gaps back into absolute positions; out is cleared first, so an empty
// range gives an empty list.
void decode_positions(const uint8_t* begin, const uint8_t* end, std::vector<int32_t>& out) {
  out.clear();
  uint32_t value = 0;
  size_t pos = 0;
  const size_t size = static_cast<size_t>(end - begin);
  while (pos < size) {
    value += Compression::decodeVB(begin, size, pos);
    out.push_back(static_cast<int32_t>(value));
  }
}

namespace {

inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A code ends at each byte without the high bit, so counting those bytes counts the positions
// without decoding them.
size_t count_gap_codes(const uint8_t* begin, const uint8_t* end) {
  size_t n = 0;
  for (const uint8_t* p = begin; p < end; ++p) n += (*p & 0x80) == 0;
  // A trailing continuation byte still yields a value when decoded.
  if (end > begin && (end[-1] & 0x80) != 0) ++n;
  return n;
}

}  // namespace

// Plain entries store their count in n; for gap-coded entries n is the byte length, and the count
// comes from the code ends.
uint32_t PositionsRef::count() const {
  return plain ? n : static_cast<uint32_t>(count_gap_codes(p, p + n));
}

void PositionsRef::decode(std::vector<int32_t>& out) const {
  if (!plain) {
    decode_positions(p, p + n, out);
    return;
  }
  out.resize(n);
  if (n > 0) std::memcpy(out.data(), p, 4 * size_t{n});  // little-endian, as stored
}

// Resets to a cursor over packed in-memory arrays: ids[i], with the position bytes of entry i
// between offsets[i] and offsets[i + 1]. Such a cursor has no runs, so block() returns null and
// next_block() does nothing on it.
void PostingCursor::reset(const int32_t* ids, const uint32_t* offsets, const uint8_t* bytes, size_t n) {
  *this = PostingCursor{};
  ids_ = ids;
  offsets_ = offsets;
  bytes_ = bytes;
  n_ = n;
  if (n_ > 0) doc_ = ids_[0];
}

// Resets to a cursor over a mapped term's entries, each {u32 id, u32 tf, tf u32 positions} in a
// row. blocks gives the first id and offset of each run of kBlockSize entries, pairs the pair
// bound of each entry, and block_pairs that of each run; either of the last two may be null.
void PostingCursor::reset_plain(const uint8_t* begin, const uint8_t* end, size_t n,
                                const PostingsBlock* blocks, size_t block_count, const uint8_t* pairs,
                                const uint8_t* block_pairs) {
  *this = PostingCursor{};
  plain_ = true;
  pairs_ = pairs;
  block_pairs_ = block_pairs;
  begin_ = p_ = begin;
  end_ = end;
  n_ = n;
  blocks_ = blocks;
  block_count_ = block_count;
  load_plain();
}

// Reads the id and frequency at p_. An entry that does not fit in the bytes left ends the cursor
// (i_ = n_) rather than reading past end_.
void PostingCursor::load_plain() {
  if (i_ >= n_) return;
  const size_t left = static_cast<size_t>(end_ - p_);
  if (left < 8) {
    i_ = n_;
    return;
  }
  doc_ = static_cast<int32_t>(load_u32(p_));
  tf_ = load_u32(p_ + 4);
  // Dividing the bytes left, rather than multiplying tf by 4, keeps a huge tf from overflowing.
  if ((left - 8) / 4 < tf_) i_ = n_;
}

void PostingCursor::next() {
  if (i_ >= n_) return;
  ++i_;
  if (!plain_) {
    if (i_ < n_) doc_ = ids_[i_];
    return;
  }
  // A plain entry is 8 header bytes plus 4 per position; tf_ still holds the frequency of the
  // entry being left.
  p_ += 8 + 4 * size_t{tf_};
  // Entries are read in file order: ask for the bytes a little ahead before they are needed.
  __builtin_prefetch(p_ + 1024);
  load_plain();
}

// Moves to the first entry whose id is at or past target. It does nothing when the cursor is
// already there or at the end, so seek never moves a cursor back.
void PostingCursor::seek(int32_t target) {
  if (i_ >= n_ || doc_ >= target) return;
  if (!plain_) {
    // Galloping from the current posting: most seeks are short.
    size_t step = 1;
    size_t lo = i_;
    size_t hi = i_ + 1;
    // Doubles the distance from i_ until an id at or past target, or the end, bounds the range,
    // then runs a binary search over [lo, hi). Example: from i_ = 10 with the target at index 15,
    // hi goes 11, 12, 14, 18, and the search runs over 14 to 18.
    while (hi < n_ && ids_[hi] < target) {
      lo = hi;
      step *= 2;
      hi = i_ + step;
    }
    if (hi > n_) hi = n_;
    i_ = static_cast<size_t>(std::lower_bound(ids_ + lo, ids_ + hi, target) - ids_);
    if (i_ < n_) doc_ = ids_[i_];
    return;
  }
  // Jump to the last run that starts at or before the target, then walk.
  const size_t current = i_ / Compression::kBlockSize;
  // Jumps only when the next run already starts at or before target: upper_bound finds the first
  // run that starts past target, and the run before it holds target. A shorter seek stays in the
  // current run and walks entry by entry.
  if (current + 1 < block_count_ && blocks_[current + 1].first_id <= target) {
    const PostingsBlock* b = std::upper_bound(blocks_ + current + 1, blocks_ + block_count_, target,
                                              [](int32_t v, const PostingsBlock& x) { return v < x.first_id; });
    const size_t k = static_cast<size_t>(b - blocks_) - 1;
    // An offset past the data, from a damaged sidecar, ends the cursor instead of pointing outside
    // the file.
    if (blocks_[k].offset > static_cast<size_t>(end_ - begin_)) {
      i_ = n_;
      return;
    }
    i_ = k * Compression::kBlockSize;
    p_ = begin_ + blocks_[k].offset;
    load_plain();
  }
  while (i_ < n_ && doc_ < target) next();
}

// Plain: the tf positions right after the 8-byte header, stored as u32. Packed: the gap-coded
// bytes of entry i_, with n the byte length.
PositionsRef PostingCursor::positions() const {
  if (plain_) return PositionsRef{p_ + 8, tf_, true};
  return PositionsRef{bytes_ + offsets_[i_], offsets_[i_ + 1] - offsets_[i_], false};
}

// The run holding the current entry, found by index because every run but the last holds
// kBlockSize entries. Null on packed cursors, at the end, or when the term has no runs.
const PostingsBlock* PostingCursor::block() const {
  if (!plain_ || i_ >= n_) return nullptr;
  const size_t k = i_ / Compression::kBlockSize;
  return k < block_count_ ? blocks_ + k : nullptr;
}

// Jumps to the first entry of the next run; with no next run, or an offset past the data, the
// cursor ends. The pruned search calls this to pass over a run whose bound cannot enter the heap.
void PostingCursor::next_block() {
  if (!plain_ || i_ >= n_) return;
  const size_t k = i_ / Compression::kBlockSize + 1;
  if (k >= block_count_ || blocks_[k].offset > static_cast<size_t>(end_ - begin_)) {
    i_ = n_;
    return;
  }
  i_ = k * Compression::kBlockSize;
  p_ = begin_ + blocks_[k].offset;
  load_plain();
}

// Finds the run covering target without moving the cursor, through its own index shallow_.
// shallow_ only moves forward, so targets must not decrease. A target before the first run's first
// id still gets the first run.
const PostingsBlock* PostingCursor::block_for(int32_t target) {
  if (block_count_ == 0) return nullptr;
  if (shallow_ + 1 < block_count_ && blocks_[shallow_ + 1].first_id <= target) {
    const PostingsBlock* next = std::upper_bound(blocks_ + shallow_ + 1, blocks_ + block_count_, target,
                                                 [](int32_t v, const PostingsBlock& x) { return v < x.first_id; });
    shallow_ = static_cast<size_t>(next - blocks_) - 1;
  }
  return blocks_ + shallow_;
}

// Bounds for a packed term, from one pass over its entries: the largest frequency and the smallest
// document length per occurrence. Entries without positions are skipped; with none left, max_tf
// stays 0 and min_len_per_tf stays infinite.
void scan_term_bounds(const PostingsSpan& s, const ISegmentReader& segment, TermBounds& out) {
  out.count = s.size;
  out.max_tf = 0;
  out.min_len_per_tf = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < s.size; ++i) {
    const uint32_t tf = static_cast<uint32_t>(count_gap_codes(s.bytes + s.offsets[i], s.bytes + s.offsets[i + 1]));
    if (tf == 0) continue;
    out.max_tf = std::max(out.max_tf, tf);
    const double per = static_cast<double>(segment.getDocLength(s.ids[i])) / tf;
    out.min_len_per_tf = std::min(out.min_len_per_tf, per);
  }
}

// ---------------------------------------------------------------------------------------------
// SealedSegmentReader

namespace {

// The not-found answer of find_term and index_of.
constexpr size_t kNpos = static_cast<size_t>(-1);

// Accumulates one term's entries from any number of batches; copes with ids out of order or
// repeated (a later entry replaces an earlier one).
struct ColumnBuilder {
  // While ids arrive ascending, entries go straight into tp; from the first id out of order on,
  // slow is used instead.
  TermPostings tp;
  // Keyed by id, so a repeated id replaces the earlier entry and iteration comes out in ascending
  // order.
  std::map<int32_t, std::vector<int32_t>> slow;
  bool ordered = true;

  void add(int32_t id, const std::vector<int32_t>& positions) {
    if (ordered && (tp.doc_ids.empty() || id > tp.doc_ids.back())) {
      tp.append(id, positions);
      return;
    }
    // At the first id not above the last one, everything gathered so far moves into slow and tp is
    // emptied; ordered stays false from then on.
    if (ordered) {
      for (size_t i = 0; i < tp.size(); ++i) slow[tp.doc_ids[i]] = tp.positions_at(i);
      tp = TermPostings{};
      ordered = false;
    }
    slow[id] = positions;
  }
  // The entries whose id is in `keep`, ascending; sets `dropped` when some were not.
  TermPostings finish(const std::unordered_set<int32_t>& keep, bool& dropped) {
    // An ordered builder holds its entries only in tp; they pass through slow here too, so both
    // cases are filtered by keep the same way.
    if (ordered) {
      for (size_t i = 0; i < tp.size(); ++i) slow[tp.doc_ids[i]] = tp.positions_at(i);
    }
    TermPostings out;
    for (auto& [id, pos] : slow) {
      if (keep.count(id)) {
        out.append(id, pos);
      } else {
        dropped = true;
      }
    }
    return out;
  }
};

// Parses one batch of "inverted_index". With store == nullptr only checks that the batch is
// whole; throws on any damage.
void parse_batch(BinaryIO::Reader& r, std::unordered_map<std::string, ColumnBuilder>* store) {
  // A batch is a u32 term count, then for each term its string, a flag byte, either runs of coded
  // ids (flag set) or a plain id vector, then an entry count and each entry as an id and a
  // position vector. The id columns are only read past: the ids kept come from the entries.
  std::vector<int32_t> ids;
  std::vector<int32_t> positions;
  uint32_t term_count = r.readValue();
  for (uint32_t t = 0; t < term_count; ++t) {
    std::string_view term = r.readStringView();
    uint8_t flag = r.readByte();
    if (flag != 0) {
      uint32_t block_count = r.readValue();
      for (uint32_t b = 0; b < block_count; ++b) {
        r.readValue();  // last_doc_id
        uint32_t n = r.readValue();
        const auto* bytes = reinterpret_cast<const uint8_t*>(r.take(n));
        if (store == nullptr) {
          // An overlong code ends the reading like any other damage.
          size_t pos = 0;
          while (pos < n) Compression::decodeVB(bytes, n, pos);
        }
      }
    } else {
      r.readVector(ids);
    }
    uint32_t entries = r.readValue();
    ColumnBuilder* column = nullptr;
    for (uint32_t e = 0; e < entries; ++e) {
      int32_t id = static_cast<int32_t>(r.readValue());
      if (store == nullptr) {
        uint32_t n = r.readValue();
        // Checking only: the positions are skipped through need(), which throws when the bytes
        // fall short.
        r.skip(static_cast<size_t>(n) * 4);
        continue;
      }
      r.readVector(positions);
      // The column is created at the term's first entry, so a term without entries never gets one.
      if (column == nullptr) column = &(*store)[std::string(term)];
      column->add(id, positions);
    }
  }
}

}  // namespace

// Loads into packed arrays. Documents come first, with their ids sorted; then the whole batches of
// inverted_index go in, either straight through load_single_batch or through ColumnBuilder. Damage
// is reported in rep instead of failing: the documents up to the first broken record and the
// batches before the first broken batch are kept.
std::unique_ptr<SealedSegmentReader> SealedSegmentReader::load_from_bytes(
    std::string_view forward_index, std::string_view inverted_index, SegmentLoadReport* report) {
  SegmentLoadReport local;
  // A caller that passes no report still gets one to write into, so the code below never checks
  // for null.
  SegmentLoadReport& rep = report ? *report : local;
  auto seg = std::make_unique<SealedSegmentReader>();

  // Documents: records up to the first one that is not whole.
  std::unordered_map<int32_t, std::pair<std::shared_ptr<const Document>, uint64_t>> docs;
  {
    BinaryIO::Reader r(forward_index.data(), forward_index.size());
    try {
      while (!r.at_end()) {
        int32_t id = static_cast<int32_t>(r.readValue());
        uint64_t length = r.readValue64();
        auto doc = std::make_shared<Document>();
        doc->file_hash = r.readString();
        doc->filename = r.readString();
        doc->text = r.readString();
        // A repeated id keeps its last record.
        docs[id] = {std::move(doc), length};
      }
    } catch (const BinaryIO::FormatError&) {
      rep.damaged = true;
    }
  }
  rep.documents = docs.size();

  std::vector<int32_t> ids;
  ids.reserve(docs.size());
  for (auto& [id, _] : docs) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  // ids_ is sorted, and documents_ and lengths_ follow the same order, so the index index_of gives
  // serves all three.
  seg->ids_ = ids;
  seg->documents_.reserve(ids.size());
  seg->lengths_.reserve(ids.size());
  for (int32_t id : ids) {
    auto& d = docs[id];
    seg->documents_.push_back(std::move(d.first));
    seg->lengths_.push_back(d.second);
    seg->total_length_ += d.second;
  }

  // Postings: whole batches only.
  std::vector<std::pair<size_t, size_t>> batches;  // [begin, end) of each whole batch
  {
    BinaryIO::Reader r(inverted_index.data(), inverted_index.size());
    // First pass: only checks each batch and notes its byte range; the first damaged batch and
    // everything after it are left out.
    while (!r.at_end()) {
      size_t start = r.offset();
      try {
        parse_batch(r, nullptr);
      } catch (const std::exception&) {
        rep.damaged = true;
        break;
      }
      batches.emplace_back(start, r.offset());
    }
  }
  rep.batches = batches.size();

  // A sealed directory holds one batch: its columns go straight into the packed arrays, without
  // a per-term scratch structure. Anything unusual (a term twice, ids out of order) takes the
  // general path below.
  auto load_single_batch = [&](std::string_view bytes) -> bool {
    BinaryIO::Reader r(bytes.data(), bytes.size());
    // Where a term's entries begin in the batch and how many there are, so the second pass can
    // read them after the terms are sorted.
    struct Column {
      std::string_view term;
      size_t entries_at;
      uint32_t entries;
    };
    std::vector<Column> cols;
    const uint32_t term_count = r.readValue();
    // A column reads at least a length, a flag byte, a count and an entry count (13 bytes), so a
    // damaged term count cannot reserve more columns than the bytes could hold.
    cols.reserve(std::min<size_t>(term_count, bytes.size() / 13));
    for (uint32_t t = 0; t < term_count; ++t) {
      std::string_view term = r.readStringView();
      if (r.readByte() != 0) {
        uint32_t blocks = r.readValue();
        for (uint32_t k = 0; k < blocks; ++k) {
          r.readValue();
          r.skip(r.readValue());
        }
      } else {
        r.skip(static_cast<size_t>(r.readValue()) * 4);
      }
      const uint32_t entries = r.readValue();
      const size_t at = r.offset();
      for (uint32_t e = 0; e < entries; ++e) {
        r.readValue();
        r.skip(static_cast<size_t>(r.readValue()) * 4);
      }
      cols.push_back({term, at, entries});
    }
    // find_term's binary search needs the names in sorted order; a repeated term sends the whole
    // batch to the general path.
    std::sort(cols.begin(), cols.end(), [](const Column& x, const Column& y) { return x.term < y.term; });
    for (size_t i = 1; i < cols.size(); ++i) {
      if (cols[i].term == cols[i - 1].term) return false;
    }
    std::string blob;
    std::vector<uint32_t> term_offsets{0}, term_doc_start{0}, pos_offsets{0};
    std::vector<int32_t> doc_ids;
    std::vector<uint8_t> pos_bytes;
    bool dropped = false;
    for (const Column& c : cols) {
      BinaryIO::Reader e(bytes.data() + c.entries_at, bytes.size() - c.entries_at);
      const size_t before = doc_ids.size();
      // INT64_MIN lets the first id pass whatever its value; an id not above the previous one
      // gives up on this path.
      int64_t prev = INT64_MIN;
      for (uint32_t k = 0; k < c.entries; ++k) {
        const int32_t id = static_cast<int32_t>(e.readValue());
        const uint32_t n = e.readValue();
        if (id <= prev) return false;
        prev = id;
        // Entries of ids without a stored document are dropped and reported as damage, as on the
        // general path.
        if (!std::binary_search(seg->ids_.begin(), seg->ids_.end(), id)) {
          dropped = true;
          e.skip(static_cast<size_t>(n) * 4);
          continue;
        }
        doc_ids.push_back(id);
        uint32_t last = 0;
        for (uint32_t j = 0; j < n; ++j) {
          const uint32_t p = e.readValue();
          // The file holds absolute u32 positions; the packed form keeps variable-byte gaps
          // instead.
          Compression::encodeVB(p - last, pos_bytes);
          last = p;
        }
        pos_offsets.push_back(static_cast<uint32_t>(pos_bytes.size()));
      }
      // A term whose entries were all dropped leaves no name behind, so every stored term has at
      // least one entry.
      if (doc_ids.size() == before) continue;
      blob.append(c.term);
      term_offsets.push_back(static_cast<uint32_t>(blob.size()));
      term_doc_start.push_back(static_cast<uint32_t>(doc_ids.size()));
    }
    if (dropped) rep.damaged = true;
    seg->terms_blob_ = std::move(blob);
    seg->term_offsets_ = std::move(term_offsets);
    seg->term_doc_start_ = std::move(term_doc_start);
    seg->doc_ids_ = std::move(doc_ids);
    seg->pos_offsets_ = std::move(pos_offsets);
    seg->pos_bytes_ = std::move(pos_bytes);
    seg->pos_bytes_.shrink_to_fit();
    return true;
  };
  // The fast path is tried only when there is exactly one whole batch; when it returns false,
  // everything is parsed again below.
  if (batches.size() == 1 &&
      load_single_batch(inverted_index.substr(batches[0].first, batches[0].second - batches[0].first))) {
    return seg;
  }

  // Second pass over the byte ranges found whole above, this time filling the columns.
  std::unordered_map<std::string, ColumnBuilder> columns;
  for (const auto& [begin, end] : batches) {
    BinaryIO::Reader again(inverted_index.data() + begin, end - begin);
    parse_batch(again, &columns);
  }
  std::unordered_set<int32_t> keep(seg->ids_.begin(), seg->ids_.end());

  // Ids of a column come from its position entries: that also serves growing directories, whose
  // batches carry empty id lists. Entries of ids without a stored document are dropped.
  std::vector<std::pair<std::string, TermPostings>> sorted;
  sorted.reserve(columns.size());
  for (auto& [term, builder] : columns) {
    bool dropped = false;
    // A builder whose ids are all ascending and all stored is moved as it is, without decoding its
    // positions.
    bool fast_all = builder.ordered;
    if (fast_all) {
      for (int32_t id : builder.tp.doc_ids) {
        if (!keep.count(id)) {
          fast_all = false;
          break;
        }
      }
    }
    TermPostings tp;
    if (fast_all) {
      tp = std::move(builder.tp);
    } else {
      tp = builder.finish(keep, dropped);
      if (dropped) rep.damaged = true;
    }
    if (!tp.doc_ids.empty()) sorted.emplace_back(term, std::move(tp));
  }
  columns.clear();
  // Sorted by term for find_term; each term's postings are then appended to the shared arrays.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [term, tp] : sorted) {
    seg->terms_blob_.append(term);
    seg->term_offsets_.push_back(static_cast<uint32_t>(seg->terms_blob_.size()));
    // base is the bytes of earlier terms, added to this term's own offsets. Index 0 is skipped
    // because the previous end already marks where this term's bytes begin: pos_offsets_ holds one
    // more element than doc_ids_.
    const uint32_t base = static_cast<uint32_t>(seg->pos_bytes_.size());
    seg->doc_ids_.insert(seg->doc_ids_.end(), tp.doc_ids.begin(), tp.doc_ids.end());
    for (size_t i = 1; i < tp.pos_offsets.size(); ++i) seg->pos_offsets_.push_back(base + tp.pos_offsets[i]);
    seg->pos_bytes_.insert(seg->pos_bytes_.end(), tp.pos_bytes.begin(), tp.pos_bytes.end());
    seg->term_doc_start_.push_back(static_cast<uint32_t>(seg->doc_ids_.size()));
    // Frees each term's buffers as soon as they are copied, so little more than one copy of the
    // postings is held at a time.
    tp = TermPostings{};
  }
  return seg;
}

// metadata must be readable, but its content is not used here.
std::unique_ptr<SealedSegmentReader> SealedSegmentReader::load_from_directory(
    const std::string& dir, SegmentLoadReport* report) {
  std::string metadata, forward, inverted;
  if (!read_whole_file(dir + "/metadata", metadata)) return nullptr;
  if (!read_whole_file(dir + "/forward_index", forward)) return nullptr;
  if (!read_whole_file(dir + "/inverted_index", inverted)) return nullptr;
  return load_from_bytes(forward, inverted, report);
}

// Builds a segment from postings gathered in memory. Documents are sorted by id, and lengths[i]
// goes with documents[i] in the given order, or 0 when lengths is shorter.
std::unique_ptr<SealedSegmentReader> SealedSegmentReader::fromInMemory(
    std::unordered_map<std::string, TermPostings> postings,
    std::vector<std::pair<int32_t, std::shared_ptr<const Document>>> documents,
    std::vector<uint64_t> lengths) {
  auto seg = std::make_unique<SealedSegmentReader>();
  std::vector<size_t> order(documents.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return documents[a].first < documents[b].first; });
  for (size_t i : order) {
    seg->ids_.push_back(documents[i].first);
    seg->documents_.push_back(std::move(documents[i].second));
    seg->lengths_.push_back(i < lengths.size() ? lengths[i] : 0);
    seg->total_length_ += seg->lengths_.back();
  }
  std::vector<std::unordered_map<std::string, TermPostings>::iterator> terms;
  terms.reserve(postings.size());
  for (auto it = postings.begin(); it != postings.end(); ++it) {
    // Terms without entries are left out, so find_term never finds an empty term.
    if (!it->second.doc_ids.empty()) terms.push_back(it);
  }
  sort_by_string_key(terms, [](const auto& it) -> const std::string& { return it->first; });
  for (auto it : terms) {
    TermPostings& tp = it->second;
    seg->terms_blob_.append(it->first);
    seg->term_offsets_.push_back(static_cast<uint32_t>(seg->terms_blob_.size()));
    const uint32_t base = static_cast<uint32_t>(seg->pos_bytes_.size());
    seg->doc_ids_.insert(seg->doc_ids_.end(), tp.doc_ids.begin(), tp.doc_ids.end());
    for (size_t i = 1; i < tp.pos_offsets.size(); ++i) seg->pos_offsets_.push_back(base + tp.pos_offsets[i]);
    seg->pos_bytes_.insert(seg->pos_bytes_.end(), tp.pos_bytes.begin(), tp.pos_bytes.end());
    seg->term_doc_start_.push_back(static_cast<uint32_t>(seg->doc_ids_.size()));
    tp = TermPostings{};
  }
  seg->terms_blob_.shrink_to_fit();
  seg->doc_ids_.shrink_to_fit();
  seg->pos_offsets_.shrink_to_fit();
  seg->pos_bytes_.shrink_to_fit();
  return seg;
}

// Names sit end to end in terms_blob_; term_offsets_[i] and term_offsets_[i + 1] bound name i.
std::string_view SealedSegmentReader::termAt(size_t i) const {
  return std::string_view(terms_blob_).substr(term_offsets_[i], term_offsets_[i + 1] - term_offsets_[i]);
}

// Term i's entries run from term_doc_start_[i] to term_doc_start_[i + 1] in doc_ids_ and
// pos_offsets_; bytes is the shared base that the offsets index into.
PostingsSpan SealedSegmentReader::spanAt(size_t i) const {
  PostingsSpan s;
  size_t begin = term_doc_start_[i];
  s.size = term_doc_start_[i + 1] - begin;
  s.ids = doc_ids_.data() + begin;
  s.offsets = pos_offsets_.data() + begin;
  s.bytes = pos_bytes_.data();
  return s;
}

// Binary search for the first name not below term, then a check for equality.
size_t SealedSegmentReader::find_term(std::string_view term) const {
  size_t lo = 0, hi = termCount();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (termAt(mid) < term) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return (lo < termCount() && termAt(lo) == term) ? lo : kNpos;
}

size_t SealedSegmentReader::index_of(int32_t id) const {
  if (ids_.empty() || id < ids_.front() || id > ids_.back()) return kNpos;
  // Ids nearly always run without gaps: then the offset from the first is the index.
  if (static_cast<size_t>(ids_.back() - ids_.front()) + 1 == ids_.size()) return static_cast<size_t>(id - ids_.front());
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  return (it != ids_.end() && *it == id) ? static_cast<size_t>(it - ids_.begin()) : kNpos;
}

PostingsSpan SealedSegmentReader::postingsSpan(const std::string& term) const {
  size_t i = find_term(term);
  return i == kNpos ? PostingsSpan{} : spanAt(i);
}

// Opens a packed cursor. When bounds is asked for, it is worked out by scan_term_bounds, a pass
// over all the term's postings on every call.
bool SealedSegmentReader::openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const {
  const size_t t = find_term(key);
  if (t == kNpos) return false;
  const PostingsSpan s = spanAt(t);
  cursor.reset(s.ids, s.offsets, s.bytes, s.size);
  if (bounds) scan_term_bounds(s, *this, *bounds);
  return true;
}

// Copies the ids and decodes every entry's positions; null when the term is absent.
std::shared_ptr<PostingsList> SealedSegmentReader::getPostings(const std::string& term) const {
  size_t t = find_term(term);
  if (t == kNpos) return nullptr;
  PostingsSpan s = spanAt(t);
  auto pl = std::make_shared<PostingsList>();
  pl->doc_ids.assign(s.ids, s.ids + s.size);
  pl->positions.resize(s.size);
  for (size_t i = 0; i < s.size; ++i) {
    decode_positions(s.bytes + s.offsets[i], s.bytes + s.offsets[i + 1], pl->positions[i]);
  }
  return pl;
}

std::shared_ptr<const Document> SealedSegmentReader::getDocument(int32_t id) const {
  size_t i = index_of(id);
  return i == kNpos ? nullptr : documents_[i];
}

std::string_view SealedSegmentReader::fileHashOf(int32_t id) const {
  size_t i = index_of(id);
  return i == kNpos ? std::string_view() : std::string_view(documents_[i]->file_hash);
}

uint64_t SealedSegmentReader::getDocLength(int32_t id) const {
  size_t i = index_of(id);
  return i == kNpos ? 0 : lengths_[i];
}

// Appends, keeping what out already holds.
void SealedSegmentReader::collectAllDocIds(std::vector<int32_t>& out) const {
  out.insert(out.end(), ids_.begin(), ids_.end());
}

// Rewrites the packed arrays in the file form through SealedFilesBuilder: documents in id order,
// then each term in name order, with its entries coded back to absolute u32 positions.
void SealedSegmentReader::encode(SealedFiles& out) const {
  // Every position is written as 4 bytes (a code takes at least one byte), every id twice.
  SealedFilesBuilder builder(out, 64 + termCount() * 32 + pos_bytes_.size() * 4 + doc_ids_.size() * 16,
                             ids_.size() * 64);
  for (size_t i = 0; i < ids_.size(); ++i) builder.add_document(ids_[i], lengths_[i], *documents_[i]);
  std::string entries;
  for (size_t t = 0; t < termCount(); ++t) {
    const PostingsSpan s = spanAt(t);
    entries.clear();
    for (size_t i = 0; i < s.size; ++i) {
      BinaryIO::writeValue(entries, static_cast<uint32_t>(s.ids[i]));
      BinaryIO::writePositions(entries, s.bytes + s.offsets[i], s.bytes + s.offsets[i + 1]);
    }
    builder.add_term(termAt(t), reinterpret_cast<const uint8_t*>(entries.data()), entries.size(),
                     static_cast<uint32_t>(s.size));
  }
  builder.finish();
}

bool SealedSegmentReader::write_to_directory(const std::string& dir) const {
  SealedFiles files;
  encode(files);
  return write_sealed_files(dir, files);
}

bool write_sealed_files(const std::string& dir, const SealedFiles& files) {
  if (!ensure_directory(dir)) return false;
  // Postings before documents: a crash in between leaves postings whose documents are missing,
  // which the load drops, never documents without their postings.
  if (!write_file_atomically(dir + "/inverted_index", files.inverted) ||
      !write_file_atomically(dir + "/forward_index", files.forward) ||
      !write_file_atomically(dir + "/metadata", files.metadata)) {
    return false;
  }
  // The sidecar that lets the directory be read in place; rebuilt on open when this fails.
  if (!files.dictionary.empty()) write_file_atomically(dir + "/" + MappedSegment::kSidecarName, files.dictionary);
  return true;
}

// ---------------------------------------------------------------------------------------------
// MappedSegment
//
// "dictionary" (little-endian): a 72-byte header (magic "QDXDICT7", u64 forward_index size, u64
// inverted_index size, u32 documents, u32 terms, u32 skip blocks, u32 file hashes, u64 total
// length, u64 hash text bytes, u64 term slots, u64 pair bounds), then, each section starting at a
// multiple of 8:
//   short lengths: u16 per document, min(length, 65535), in the order of the documents;
//   documents: {i32 id, u32 record offset in forward_index, u64 length, u32 index of the
//     file hash, u32 zero}, ascending ids;
//   terms: {u32 offset of the term's string in inverted_index, u32 offset and u32 end of its
//     position entries, u32 entry count, u32 largest frequency, f32 smallest length per
//     occurrence (rounded down), u32 first skip block or ~0 when the term has at most 128
//     postings, u32 index of its first pair bound or ~0 when it has none, u32 its largest pair
//     bound}, ascending terms;
//   skip blocks: PostingsBlock;
//   file hashes: {u32 offset, u32 length} into the hash text that follows;
//   term slots: a power of two at least twice the terms, u32 each: 0 when empty, else 1 + the
//     index of a term in the low 24 bits and the top 8 bits of term_slot_hash(term) in the high
//     8 (with 2^24 - 1 terms or more, 1 + the index in all 32 bits); a term's probe starts at
//     term_slot_hash(term) modulo the slot count and moves one slot up;
//   block pair bounds: u8 per skip block, the largest pair bound of its entries;
//   pair bounds: u8 per position entry of the terms that have them (see PairBounds).

struct MappedSegment::Files {
  // The mappings live as long as a segment holding this struct, so the pointers a MappedSegment
  // keeps into them stay valid for that long.
  platform::MappedFile inverted;
  platform::MappedFile forward;
  platform::MappedFile dictionary;
  std::string built;  // the sidecar, when it could not be written and mapped
};

namespace {

static_assert(std::endian::native == std::endian::little, "the mapped layouts are little-endian");
// Skip blocks are copied into the sidecar and read back in place, so their size is part of the
// file layout.
static_assert(sizeof(PostingsBlock) == 16);

constexpr char kDictionaryMagic[] = "QDXDICT7";
constexpr size_t kDictionaryHeader = 72;
// Entry sizes of the documents and terms sections, matching the field lists above: 4 + 4 + 8 + 4 +
// 4 bytes, and nine u32.
constexpr size_t kDocEntry = 24;
constexpr size_t kTermEntry = 36;
// The ~0 of a term's first-block and pair fields.
constexpr uint32_t kNoBlocks = 0xFFFFFFFFu;
constexpr uint32_t kNoPairs = 0xFFFFFFFFu;

// Rounds up to the multiple of 8 at which each aligned section starts. Example: 75 becomes 80.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

uint64_t load_u64(const uint8_t* p) { return uint64_t{load_u32(p)} | uint64_t{load_u32(p + 4)} << 32; }

// Section offsets of the sidecar, worked out from the header's counts by place(); read() also
// checks the magic and that the sections add up to exactly the file's size.
struct DictionaryLayout {
  size_t docs, terms, blocks, hashes, blob, slots, block_pairs, pairs, short_lengths, total;
  uint32_t doc_count, term_count, block_count, hash_count;
  uint64_t forward_size, inverted_size, total_length, blob_size, slot_count, pair_count;

  // False when the header is not ours or the sections do not fit `size` bytes.
  bool read(const uint8_t* p, size_t size) {
    if (size < kDictionaryHeader || std::memcmp(p, kDictionaryMagic, 8) != 0) return false;
    forward_size = load_u64(p + 8);
    inverted_size = load_u64(p + 16);
    doc_count = load_u32(p + 24);
    term_count = load_u32(p + 28);
    block_count = load_u32(p + 32);
    hash_count = load_u32(p + 36);
    total_length = load_u64(p + 40);
    blob_size = load_u64(p + 48);
    slot_count = load_u64(p + 56);
    pair_count = load_u64(p + 64);
    // Sizes larger than the file are turned away before they enter the offset sums. The slot count
    // must be the one slots_for gives for the term count, so slot_count - 1 is a usable probe
    // mask.
    if (blob_size > size || slot_count > size || pair_count > size || slot_count != slots_for(term_count)) {
      return false;
    }
    place();
    return total == size;
  }
  void place() {
    // Sections in order: short lengths, documents, terms, skip blocks, file hash entries, hash
    // text, term slots, block pair bounds, pair bounds, CRC. Example: 3 documents and 2 terms put
    // the documents at align8(72 + 6) = 80 and the terms at 80 + 72 = 152.
    short_lengths = kDictionaryHeader;
    docs = align8(short_lengths + 2 * size_t{doc_count});
    terms = docs + kDocEntry * size_t{doc_count};
    blocks = align8(terms + kTermEntry * size_t{term_count});
    hashes = blocks + sizeof(PostingsBlock) * size_t{block_count};
    blob = hashes + 8 * size_t{hash_count};
    slots = align8(blob + blob_size);
    block_pairs = slots + 4 * slot_count;
    pairs = block_pairs + block_count;
    total = pairs + pair_count + 4;  // and the CRC-32C of everything before it
  }
  // The smallest power of two, from 16 up, that is at least twice the term count, so the slots are
  // at most half full. Example: 20 terms give 64 slots.
  static uint64_t slots_for(uint64_t terms) {
    uint64_t n = 16;
    while (n < 2 * terms) n *= 2;
    return n;
  }
};

// Terms of a segment whose slots also carry 8 bits of their hash (which turn away most probes
// for an absent term without reading a term).
constexpr uint64_t kTaggedTerms = (uint64_t{1} << 24) - 1;

// The value of term i's slot.
uint32_t slot_value(size_t i, uint64_t hash, uint64_t term_count) {
  // index + 1 keeps 0 free to mean an empty slot. Below kTaggedTerms the index fits in 24 bits and
  // the hash's top byte goes above it; find_term takes the value apart the same way.
  const auto index = static_cast<uint32_t>(i + 1);
  return term_count < kTaggedTerms ? index | static_cast<uint32_t>(hash >> 56) << 24 : index;
}

// FNV-1a: where a term's probe starts in the sidecar's term slots.
uint64_t term_slot_hash(std::string_view term) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : term) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The largest float not above v. A smaller length per occurrence only raises the BM25 bound built
// from it, so rounding down keeps the stored bound from falling below a real score.
float round_down(double v) {
  float f = static_cast<float>(v);
  if (static_cast<double>(f) > v) f = std::nextafter(f, 0.0f);
  return f;
}

// Writes little-endian in place into a buffer already sized, unlike BinaryIO's appending writers.
void put_u32(std::string& out, size_t at, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  std::memcpy(out.data() + at, b, 4);
}

void put_u64(std::string& out, size_t at, uint64_t v) {
  put_u32(out, at, static_cast<uint32_t>(v));
  put_u32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

using DocInfo = SealedFilesBuilder::DocInfo;
using TermInfo = SealedFilesBuilder::TermInfo;

// A proximity sum, counted exactly in twelfths (its terms 1, 1/2, 1/3 and 1/4 are 12, 6, 4 and 3
// of them), rounded up to whole quarters; kNoPairBound when that is past 254.
uint8_t quarters_up(uint64_t twelfths) {
  // (t + 2) / 3 is the ceiling of t / 3. Example: 1/3 is 4 twelfths and gives 2 quarters, 0.5; 1 +
  // 1/2 is 18 twelfths, exactly 6 quarters.
  const uint64_t q = (twelfths + 2) / 3;
  return q > 254 ? PostingCursor::kNoPairBound : static_cast<uint8_t>(q);
}

// How close a term comes to any other term, document by document: what lets a query of two
// common words pass over the documents where they are not near each other without reading the
// positions of both. Only bare terms (keys without '_': the field-qualified keys get none) have
// them. For a bare term t in document d the bound is the largest, over every other bare term u
// of d, of sum over positions x of t and y of u with 1 <= |x - y| <= 4 of 1 / |x - y| (the
// proximity sum of the pair), in quarters rounded up. A document whose positions are not each
// below its length and held by one bare term only leaves its entries without a bound.
struct PairBounds {
  std::vector<uint8_t> entries;     // the bare terms' entries, in term then entry order
  std::vector<uint32_t> term_at;    // per term: its first entry in `entries`, or kNoPairs
  std::vector<uint8_t> term_max;    // per term
  std::vector<uint8_t> block_max;   // per skip block
};

// Works in passes. It numbers the bare terms' entries, then groups every entry by document through
// a counting sort. For each document it marks which entry holds each position, and for each entry
// sums the twelfths it earns against every other entry within distance 4, keeping the largest sum.
// Last, it takes the largest bound of each term and of each run.
PairBounds compute_pair_bounds(std::string_view inverted, const std::vector<DocInfo>& docs,
                               const std::vector<TermInfo>& terms, size_t block_count) {
  constexpr uint8_t kNone = PostingCursor::kNoPairBound;
  PairBounds out;
  out.term_at.assign(terms.size(), kNoPairs);
  out.term_max.assign(terms.size(), kNone);
  out.block_max.assign(block_count, kNone);
  const auto* bytes = reinterpret_cast<const uint8_t*>(inverted.data());
  // Ids without gaps: a document's index is its id minus the first id, as in index_of.
  const bool dense = !docs.empty() && int64_t{docs.back().id} - docs.front().id + 1 == static_cast<int64_t>(docs.size());
  auto doc_index = [&](int32_t id) -> size_t {
    if (docs.empty() || id < docs.front().id || id > docs.back().id) return SIZE_MAX;
    if (dense) return static_cast<size_t>(int64_t{id} - docs.front().id);
    auto it = std::lower_bound(docs.begin(), docs.end(), id, [](const DocInfo& d, int32_t v) { return d.id < v; });
    return it != docs.end() && it->id == id ? static_cast<size_t>(it - docs.begin()) : SIZE_MAX;
  };
  // Each whole entry of a bare term: `fn(term, entry, offset of the entry)`.
  auto each_entry = [&](auto&& fn) {
    for (size_t t = 0; t < terms.size(); ++t) {
      if (out.term_at[t] == kNoPairs) continue;
      size_t at = terms[t].entries_at;
      const size_t end = terms[t].entries_end;
      // Stops at the first entry that does not fit before entries_end, so a damaged term loses
      // only its tail.
      for (uint32_t e = 0; e < terms[t].count && at <= end && end - at >= 8; ++e) {
        const uint32_t tf = load_u32(bytes + at + 4);
        if ((end - at - 8) / 4 < tf) break;
        fn(t, e, at);
        at += 8 + 4 * size_t{tf};
      }
    }
  };
  size_t total = 0;
  for (size_t t = 0; t < terms.size(); ++t) {
    const uint32_t n = load_u32(bytes + terms[t].name_at);
    const std::string_view name(inverted.data() + terms[t].name_at + 4, n);
    // Field-qualified terms get no bounds. A term whose entries would bring the total to kNoPairs
    // gets none either, so every stored index stays below that marker.
    if (name.find('_') != std::string_view::npos || total + terms[t].count >= kNoPairs) continue;
    out.term_at[t] = static_cast<uint32_t>(total);
    total += terms[t].count;
  }
  // Every entry starts as kNone and keeps it unless the per-document pass below sets it.
  out.entries.assign(total, kNone);

  // The bare terms' entries of each document: (index in `entries`, offset of the entry).
  std::vector<uint32_t> first(docs.size() + 1, 0);
  each_entry([&](size_t, uint32_t, size_t at) {
    const size_t d = doc_index(static_cast<int32_t>(load_u32(bytes + at)));
    // Entries whose ids have no document are left out.
    if (d != SIZE_MAX) ++first[d + 1];
  });
  for (size_t d = 0; d < docs.size(); ++d) first[d + 1] += first[d];
  std::vector<std::pair<uint32_t, uint32_t>> refs(first.back());
  {
    // fill holds the next free place of each document in refs, so entries land grouped by
    // document, in term order within each.
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    each_entry([&](size_t t, uint32_t e, size_t at) {
      const size_t d = doc_index(static_cast<int32_t>(load_u32(bytes + at)));
      if (d != SIZE_MAX) refs[fill[d]++] = {out.term_at[t] + e, static_cast<uint32_t>(at)};
    });
  }

  static constexpr uint32_t kTwelfths[5] = {0, 12, 6, 4, 3};  // of 1 / distance
  constexpr uint32_t kEmpty = UINT32_MAX;
  // The padding lets the scan read four places on either side of position 0 or length - 1 without
  // a bounds check.
  constexpr size_t kPad = 4;      // empty places before and after the document's positions
  std::vector<uint32_t> holder;  // by position + kPad: the entry (of this document) holding it
  std::vector<uint64_t> sum;     // by entry: its proximity sum with the entry being looked at
  std::vector<uint32_t> touched;
  for (size_t d = 0; d < docs.size(); ++d) {
    const uint32_t begin = first[d];
    const uint32_t n = first[d + 1] - begin;
    const uint64_t length = docs[d].length;
    // Documents longer than 2^24 are skipped to keep the holder array bounded; their entries keep
    // kNone.
    if (n == 0 || length > (uint64_t{1} << 24)) continue;
    holder.assign(static_cast<size_t>(length) + 2 * kPad, kEmpty);
    bool sound = true;
    for (uint32_t k = 0; k < n && sound; ++k) {
      const uint8_t* entry = bytes + refs[begin + k].second;
      const uint32_t tf = load_u32(entry + 4);
      for (uint32_t i = 0; i < tf; ++i) {
        const uint32_t x = load_u32(entry + 8 + 4 * size_t{i});  // a negative position is past the length
        // A position at or past the length, or one already held (the same position in two bare
        // terms, or twice in one), leaves the whole document without bounds: the sums need one
        // holder per place.
        if (x >= length || holder[x + kPad] != kEmpty) {
          sound = false;
          break;
        }
        holder[x + kPad] = k;
      }
    }
    if (!sound) continue;
    sum.assign(n, 0);
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* entry = bytes + refs[begin + k].second;
      const uint32_t tf = load_u32(entry + 4);
      touched.clear();
      for (uint32_t i = 0; i < tf; ++i) {
        // The holder of each place within four of this position, on either side, adds 12 / j
        // twelfths to that entry's sum; places held by this same entry are passed over.
        const uint32_t* around = holder.data() + load_u32(entry + 8 + 4 * size_t{i}) + kPad;
        for (size_t j = 1; j <= 4; ++j) {
          for (const uint32_t u : {around[-static_cast<ptrdiff_t>(j)], around[j]}) {
            if (u == kEmpty || u == k) continue;
            // touched lists the entries whose sum became nonzero, so only they are read and reset,
            // not all n.
            if (sum[u] == 0) touched.push_back(u);
            sum[u] += kTwelfths[j];
          }
        }
      }
      uint64_t most = 0;
      for (uint32_t u : touched) {
        most = std::max(most, sum[u]);
        sum[u] = 0;
      }
      // The largest pair sum of this entry with any single other entry of the document, in
      // quarters rounded up.
      out.entries[refs[begin + k].first] = quarters_up(most);
    }
  }

  for (size_t t = 0; t < terms.size(); ++t) {
    if (out.term_at[t] == kNoPairs) continue;
    uint8_t most = 0;
    for (uint32_t e = 0; e < terms[t].count; ++e) {
      const uint8_t q = out.entries[out.term_at[t] + e];
      most = std::max(most, q);
      // Only terms with more than kBlockSize entries have runs; entry e falls in run first_block +
      // e / kBlockSize.
      if (terms[t].first_block == kNoBlocks) continue;
      const size_t b = terms[t].first_block + e / Compression::kBlockSize;
      if (b >= block_count) continue;
      // A run's bound is reset from the kNone it was filled with at the run's first entry, then
      // becomes the largest bound of its entries.
      if (e % Compression::kBlockSize == 0) out.block_max[b] = 0;
      out.block_max[b] = std::max(out.block_max[b], q);
    }
    out.term_max[t] = most;
  }
  return out;
}

// The sidecar's bytes. `hashes`: the distinct file hashes, ascending.
std::string assemble_dictionary(uint64_t forward_size, std::string_view inverted, const std::vector<DocInfo>& docs,
                                const std::vector<std::string_view>& hashes, uint64_t total_length,
                                const std::vector<TermInfo>& terms, const std::vector<PostingsBlock>& blocks) {
  size_t blob_size = 0;
  for (auto h : hashes) blob_size += h.size();
  DictionaryLayout layout{};
  layout.doc_count = static_cast<uint32_t>(docs.size());
  layout.term_count = static_cast<uint32_t>(terms.size());
  layout.block_count = static_cast<uint32_t>(blocks.size());
  layout.hash_count = static_cast<uint32_t>(hashes.size());
  layout.blob_size = blob_size;
  layout.slot_count = DictionaryLayout::slots_for(terms.size());
  // The pair bounds are worked out first because their count sizes a section.
  const PairBounds pairs = compute_pair_bounds(inverted, docs, terms, blocks.size());
  layout.pair_count = pairs.entries.size();
  layout.place();
  // Zero-filled, so empty slots and the unused last u32 of each document entry read 0.
  std::string out(layout.total, '\0');
  std::memcpy(out.data(), kDictionaryMagic, 8);
  put_u64(out, 8, forward_size);
  put_u64(out, 16, inverted.size());
  put_u32(out, 24, layout.doc_count);
  put_u32(out, 28, layout.term_count);
  put_u32(out, 32, layout.block_count);
  put_u32(out, 36, layout.hash_count);
  put_u64(out, 40, total_length);
  put_u64(out, 48, blob_size);
  put_u64(out, 56, layout.slot_count);
  put_u64(out, 64, layout.pair_count);
  for (size_t i = 0; i < docs.size(); ++i) {
    const size_t at = layout.docs + kDocEntry * i;
    put_u32(out, at, static_cast<uint32_t>(docs[i].id));
    put_u32(out, at + 4, docs[i].offset);
    put_u64(out, at + 8, docs[i].length);
    put_u32(out, at + 16,
            static_cast<uint32_t>(std::lower_bound(hashes.begin(), hashes.end(), docs[i].hash) - hashes.begin()));
  }
  for (size_t i = 0; i < terms.size(); ++i) {
    const size_t at = layout.terms + kTermEntry * i;
    const TermInfo& t = terms[i];
    put_u32(out, at, t.name_at);
    put_u32(out, at + 4, t.entries_at);
    put_u32(out, at + 8, t.entries_end);
    put_u32(out, at + 12, t.count);
    put_u32(out, at + 16, t.max_tf);
    std::memcpy(out.data() + at + 20, &t.min_len_per_tf, 4);
    put_u32(out, at + 24, t.first_block);
    put_u32(out, at + 28, pairs.term_at[i]);
    // term_max is a u8 widened into the u32 field; openCursor clamps it back.
    put_u32(out, at + 32, pairs.term_max[i]);
  }
  if (!pairs.block_max.empty()) std::memcpy(out.data() + layout.block_pairs, pairs.block_max.data(), pairs.block_max.size());
  if (!pairs.entries.empty()) std::memcpy(out.data() + layout.pairs, pairs.entries.data(), pairs.entries.size());
  if (!blocks.empty()) std::memcpy(out.data() + layout.blocks, blocks.data(), blocks.size() * sizeof(PostingsBlock));
  size_t blob_at = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    put_u32(out, layout.hashes + 8 * i, static_cast<uint32_t>(blob_at));
    put_u32(out, layout.hashes + 8 * i + 4, static_cast<uint32_t>(hashes[i].size()));
    std::memcpy(out.data() + layout.blob + blob_at, hashes[i].data(), hashes[i].size());
    blob_at += hashes[i].size();
  }
  // Linear probing: start at the hash modulo the power-of-two slot count and move up one slot,
  // wrapping, until an empty one. The slots are at most half full, so an empty one always turns
  // up.
  const uint64_t mask = layout.slot_count - 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(inverted.data());
  for (size_t i = 0; i < terms.size(); ++i) {
    const uint32_t at = terms[i].name_at;
    const std::string_view name(inverted.data() + at + 4, load_u32(bytes + at));
    const uint64_t hash = term_slot_hash(name);
    uint64_t slot = hash & mask;
    while (load_u32(reinterpret_cast<const uint8_t*>(out.data()) + layout.slots + 4 * slot) != 0) slot = (slot + 1) & mask;
    put_u32(out, layout.slots + 4 * slot, slot_value(i, hash, terms.size()));
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    // Clamped to kShortLengthCap; worth_scoring treats a value at the cap as a lower bound and
    // then reads the full length.
    const auto v = static_cast<uint16_t>(std::min<uint64_t>(docs[i].length, ISegmentReader::kShortLengthCap));
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    std::memcpy(out.data() + layout.short_lengths + 2 * i, b, 2);
  }
  // The CRC covers all of the sidecar before it, header included, so open can tell a damaged or
  // cut-off file.
  put_u32(out, layout.total - 4, file_records::crc32c(out.data(), layout.total - 4));
  return out;
}

}  // namespace

// Builds the sidecar by parsing the files back, or returns an empty string for anything it cannot
// describe. That covers files of 4 GiB or more (offsets are u32), a broken record, ids not
// ascending, terms not strictly ascending, an entry whose id has no document, and more than one
// batch.
std::string MappedSegment::build_dictionary(std::string_view forward_index, std::string_view inverted_index) {
  if (forward_index.size() >= (uint64_t{1} << 32) || inverted_index.size() >= (uint64_t{1} << 32)) return {};
  std::vector<DocInfo> docs;
  std::vector<std::string_view> hashes;
  uint64_t total_length = 0;
  try {
    BinaryIO::Reader r(forward_index.data(), forward_index.size());
    while (!r.at_end()) {
      const auto at = static_cast<uint32_t>(r.offset());
      const auto id = static_cast<int32_t>(r.readValue());
      const uint64_t length = r.readValue64();
      const std::string_view hash = r.readStringView();
      hashes.push_back(hash);
      r.readStringView();
      r.readStringView();
      // Strictly ascending ids let index_of and length_of use binary search over the documents.
      if (!docs.empty() && id <= docs.back().id) return {};
      docs.push_back({id, at, length, hash});
      total_length += length;
    }
  } catch (const BinaryIO::FormatError&) {
    return {};
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  // Every posting's id must have a document here, because its length feeds the
  // length-per-occurrence bounds.
  auto length_of = [&](int32_t id) -> std::optional<uint64_t> {
    auto it = std::lower_bound(docs.begin(), docs.end(), id, [](const DocInfo& d, int32_t v) { return d.id < v; });
    if (it == docs.end() || it->id != id) return std::nullopt;
    return it->length;
  };

  std::vector<TermInfo> terms;
  std::vector<PostingsBlock> blocks;
  try {
    BinaryIO::Reader r(inverted_index.data(), inverted_index.size());
    if (!r.at_end()) {
      const uint32_t term_count = r.readValue();
      std::string_view previous;
      for (uint32_t t = 0; t < term_count; ++t) {
        TermInfo info{};
        info.name_at = static_cast<uint32_t>(r.offset());
        const std::string_view term = r.readStringView();
        if (t > 0 && !(previous < term)) return {};
        previous = term;
        if (r.readByte() != 0) {
          const uint32_t block_count = r.readValue();
          for (uint32_t k = 0; k < block_count; ++k) {
            r.readValue();
            const uint32_t n = r.readValue();
            const auto* bytes = reinterpret_cast<const uint8_t*>(r.take(n));
            size_t pos = 0;
            while (pos < n) Compression::decodeVB(bytes, n, pos);
          }
        } else {
          r.skip(static_cast<size_t>(r.readValue()) * 4);
        }
        info.count = r.readValue();
        info.entries_at = static_cast<uint32_t>(r.offset());
        // Runs are recorded only for terms with more than kBlockSize entries.
        info.first_block = info.count > Compression::kBlockSize ? static_cast<uint32_t>(blocks.size()) : kNoBlocks;
        double min_per = std::numeric_limits<double>::infinity();
        PostingsBlock block{};
        double block_min = min_per;
        int64_t prev = INT64_MIN;
        for (uint32_t e = 0; e < info.count; ++e) {
          const size_t at = r.offset();
          const auto id = static_cast<int32_t>(r.readValue());
          const uint32_t tf = r.readValue();
          r.skip(static_cast<size_t>(tf) * 4);
          if (id <= prev) return {};
          prev = id;
          const auto length = length_of(id);
          if (!length) return {};
          if (e % Compression::kBlockSize == 0) {
            // A run starts every kBlockSize entries. It keeps its first id and its offset from the
            // term's first entry, which is how seek and next_block jump into it.
            block = PostingsBlock{id, static_cast<uint32_t>(at - info.entries_at), 0, 0};
            block_min = std::numeric_limits<double>::infinity();
          }
          if (tf > 0) {
            const double per = static_cast<double>(*length) / tf;
            info.max_tf = std::max(info.max_tf, tf);
            min_per = std::min(min_per, per);
            block.max_tf = std::max(block.max_tf, tf);
            block_min = std::min(block_min, per);
          }
          if (info.first_block != kNoBlocks && (e % Compression::kBlockSize == Compression::kBlockSize - 1 || e + 1 == info.count)) {
            // A run is pushed at its last entry or at the term's last one; a run whose entries all
            // lack positions stores 0 instead of infinity.
            block.min_len_per_tf = round_down(std::isinf(block_min) ? 0.0 : block_min);
            blocks.push_back(block);
          }
        }
        info.entries_end = static_cast<uint32_t>(r.offset());
        info.min_len_per_tf = round_down(std::isinf(min_per) ? 0.0 : min_per);
        terms.push_back(info);
      }
      if (!r.at_end()) return {};  // more than one batch: not a sealed directory
    }
  } catch (const std::exception&) {
    return {};
  }

  return assemble_dictionary(forward_index.size(), inverted_index, docs, hashes, total_length, terms, blocks);
}

// ---------------------------------------------------------------------------------------------
// SealedFilesBuilder: the checks and figures of build_dictionary, taken while the files are
// written instead of parsed back from them.

SealedFilesBuilder::SealedFilesBuilder(SealedFiles& out, size_t inverted_hint, size_t forward_hint) : out_(out) {
  // Empties all four outputs and reserves by the caller's hints; the four bytes written first in
  // inverted_index hold the term count once finish() knows it.
  out_.inverted.clear();
  out_.forward.clear();
  out_.metadata.clear();
  out_.dictionary.clear();
  out_.inverted.reserve(inverted_hint);
  out_.forward.reserve(forward_hint);
  BinaryIO::writeValue(out_.inverted, 0);  // the term count, set by finish()
}

void SealedFilesBuilder::add_document(int32_t id, uint64_t length, const Document& doc) {
  // clean_ records whether the files are in the form assemble_dictionary can take as gathered;
  // anything else leaves the sidecar to build_dictionary in finish().
  if (!docs_.empty() && id <= docs_.back().id) clean_ = false;
  const size_t at = out_.forward.size();
  if (at >= (uint64_t{1} << 32)) clean_ = false;
  docs_.push_back({id, static_cast<uint32_t>(at), length, doc.file_hash});
  total_length_ += length;
  const size_t need = 4 + 8 + 12 + doc.file_hash.size() + doc.filename.size() + doc.text.size();
  // Grows the forward buffer at least twofold when it is short, so appending records takes
  // amortised constant time.
  if (out_.forward.capacity() - at < need) out_.forward.reserve(std::max(at + need, 2 * out_.forward.capacity()));
  BinaryIO::writeValue(out_.forward, static_cast<uint32_t>(id));
  BinaryIO::writeValue64(out_.forward, length);
  BinaryIO::writeString(out_.forward, doc.file_hash);
  BinaryIO::writeString(out_.forward, doc.filename);
  BinaryIO::writeString(out_.forward, doc.text);
}

// Builds a direct id-to-index table when the ids span at most twice the documents plus 1024;
// sparser ids, or ids out of order, leave length_of to a binary search. Example: 1000 documents
// with ids 1 to 1500 span 1500, under 3024, so the table is used.
void SealedFilesBuilder::index_lengths() {
  lengths_indexed_ = true;
  if (docs_.empty() || !clean_) return;
  const int64_t span = int64_t{docs_.back().id} - docs_.front().id + 1;
  if (span > static_cast<int64_t>(2 * docs_.size() + 1024)) return;  // sparse: binary search
  lengths_base_ = docs_.front().id;
  lengths_by_id_.assign(static_cast<size_t>(span), UINT64_MAX);
  for (size_t i = 0; i < docs_.size(); ++i) lengths_by_id_[static_cast<size_t>(docs_[i].id - lengths_base_)] = i;
}

const uint64_t* SealedFilesBuilder::length_of(int32_t id) const {
  if (!lengths_by_id_.empty()) {
    const int64_t k = int64_t{id} - lengths_base_;
    if (k < 0 || k >= static_cast<int64_t>(lengths_by_id_.size())) return nullptr;
    const uint64_t i = lengths_by_id_[static_cast<size_t>(k)];
    return i == UINT64_MAX ? nullptr : &docs_[i].length;
  }
  auto it = std::lower_bound(docs_.begin(), docs_.end(), id, [](const DocInfo& d, int32_t v) { return d.id < v; });
  return it == docs_.end() || it->id != id ? nullptr : &it->length;
}

void SealedFilesBuilder::add_term(std::string_view key, const uint8_t* entries, size_t size, uint32_t count) {
  // Lengths are indexed at the first term, so every document must be added before any term for the
  // bounds to see it.
  if (!lengths_indexed_) index_lengths();
  std::string& inv = out_.inverted;
  if (!terms_.empty()) {
    const TermInfo& prev = terms_.back();
    const std::string_view previous(inv.data() + prev.name_at + 4, load_u32(reinterpret_cast<const uint8_t*>(inv.data()) + prev.name_at));
    // The sidecar's term section needs names in strictly ascending order; otherwise the dictionary
    // is rebuilt by parsing.
    if (!(previous < key)) clean_ = false;
  }
  // One walk over the entries: the id column and the figures of the sidecar.
  TermInfo info{};
  info.count = count;
  info.first_block = count > Compression::kBlockSize ? static_cast<uint32_t>(blocks_.size()) : kNoBlocks;
  ids_.clear();
  gaps_.clear();
  block_ends_.clear();
  double min_per = std::numeric_limits<double>::infinity();
  PostingsBlock block{};
  double block_min = min_per;
  int64_t prev_id = INT64_MIN;
  uint32_t prev_gap_base = 0;
  size_t at = 0;
  for (uint32_t e = 0; e < count; ++e) {
    if (size - at < 8) {
      clean_ = false;  // not whole entries: the sidecar is left to the parser
      break;
    }
    const uint32_t raw_id = load_u32(entries + at);
    const uint32_t tf = load_u32(entries + at + 4);
    const auto id = static_cast<int32_t>(raw_id);
    ids_.push_back(raw_id);
    // The gaps run on across runs without restarting, as in encodeColumn, so
    // Compression::decodeBlock reads each run with the previous run's last id as base.
    Compression::encodeVB(raw_id - prev_gap_base, gaps_);
    prev_gap_base = raw_id;
    // block_ends_ marks where each run of kBlockSize ids ends in gaps_; the last run may be
    // shorter.
    if ((e + 1) % Compression::kBlockSize == 0 || e + 1 == count) block_ends_.push_back(gaps_.size());
    if (id <= prev_id) clean_ = false;
    prev_id = id;
    const uint64_t* length = length_of(id);
    // An id without a document spoils the bounds, so it too sends finish() to build_dictionary.
    if (length == nullptr) clean_ = false;
    if (e % Compression::kBlockSize == 0) {
      block = PostingsBlock{id, static_cast<uint32_t>(at), 0, 0};
      block_min = std::numeric_limits<double>::infinity();
    }
    if (tf > 0 && length != nullptr) {
      const double per = static_cast<double>(*length) / tf;
      info.max_tf = std::max(info.max_tf, tf);
      min_per = std::min(min_per, per);
      block.max_tf = std::max(block.max_tf, tf);
      block_min = std::min(block_min, per);
    }
    if (info.first_block != kNoBlocks && (e % Compression::kBlockSize == Compression::kBlockSize - 1 || e + 1 == count)) {
      block.min_len_per_tf = round_down(std::isinf(block_min) ? 0.0 : block_min);
      blocks_.push_back(block);
    }
    // An entry whose positions run past the bytes given ends the walk, and the sidecar is then
    // left to build_dictionary.
    if ((size - at - 8) / 4 < tf) {
      clean_ = false;
      break;
    }
    at += 8 + 4 * size_t{tf};
  }
  if (at != size) clean_ = false;
  info.min_len_per_tf = round_down(std::isinf(min_per) ? 0.0 : min_per);

  const size_t n = ids_.size();
  // An upper bound on what this term adds to inverted_index, whichever id form is chosen, so the
  // append needs at most one reallocation.
  const size_t need = 4 + key.size() + 1 + 4 + 8 * block_ends_.size() + std::max(gaps_.size(), 4 * n) + 4 + size;
  if (inv.capacity() - inv.size() < need) inv.reserve(std::max(inv.size() + need, 2 * inv.capacity()));
  info.name_at = static_cast<uint32_t>(inv.size());
  BinaryIO::writeString(inv, key);
  // Blocks when they are smaller than the plain list (nearly always): the encoding of
  // Compression::encodeColumn.
  const size_t block_bytes = 4 + 8 * block_ends_.size() + gaps_.size();
  // Example: 200 ids with one-byte gaps take 4 + 16 + 200 = 220 bytes as two runs, against 804
  // bytes as a plain list.
  if (block_bytes < 4 + 4 * n) {
    inv.push_back(1);
    BinaryIO::writeValue(inv, static_cast<uint32_t>(block_ends_.size()));
    size_t begin = 0;
    for (size_t b = 0; b < block_ends_.size(); ++b) {
      // The index of the run's last id, written as its last_doc_id.
      const size_t last = std::min(n, (b + 1) * Compression::kBlockSize) - 1;
      BinaryIO::writeValue(inv, ids_[last]);
      BinaryIO::writeValue(inv, static_cast<uint32_t>(block_ends_[b] - begin));
      inv.append(reinterpret_cast<const char*>(gaps_.data() + begin), block_ends_[b] - begin);
      begin = block_ends_[b];
    }
  } else {
    inv.push_back(0);
    BinaryIO::writeValue(inv, static_cast<uint32_t>(n));
    const size_t w = inv.size();
    inv.resize(w + 4 * n);
    std::memcpy(inv.data() + w, ids_.data(), 4 * n);  // little-endian, as the file
  }
  BinaryIO::writeValue(inv, count);
  info.entries_at = static_cast<uint32_t>(inv.size());
  // The entries are copied as given; the sidecar's term entry points at them through entries_at
  // and entries_end.
  inv.append(reinterpret_cast<const char*>(entries), size);
  info.entries_end = static_cast<uint32_t>(inv.size());
  terms_.push_back(info);
  ++term_count_;
}

// Also writes metadata, which is the document count as one u32.
void SealedFilesBuilder::finish() {
  put_u32(out_.inverted, 0, term_count_);
  BinaryIO::writeValue(out_.metadata, static_cast<uint32_t>(docs_.size()));
  const uint64_t limit = uint64_t{1} << 32;
  if (out_.forward.size() >= limit || out_.inverted.size() >= limit) {
    out_.dictionary.clear();  // too large to be read in place
    return;
  }
  // A builder that saw anything unusual pays for a full parse, and an empty result leaves the
  // directory without a sidecar; otherwise the sidecar is filled from the figures gathered while
  // writing.
  if (!clean_) {
    out_.dictionary = MappedSegment::build_dictionary(out_.forward, out_.inverted);
    return;
  }
  std::vector<std::string_view> hashes;
  hashes.reserve(docs_.size());
  for (const DocInfo& d : docs_) hashes.push_back(d.hash);
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  out_.dictionary = assemble_dictionary(out_.forward.size(), out_.inverted, docs_, hashes, total_length_,
                                        terms_, blocks_);
}

// Maps both files and finds a sidecar that describes them. That is the one on disk when it is no
// older than either file, records their sizes and passes its CRC; otherwise it is one built from
// the files, written and mapped again, or kept in memory when that fails. Returns null when the
// files do not map or no sidecar can be built.
std::shared_ptr<MappedSegment> MappedSegment::open(const std::string& dir) {
  auto files = std::make_shared<Files>();
  std::string metadata;
  if (!read_whole_file(dir + "/metadata", metadata)) return nullptr;
  if (!files->inverted.open(dir + "/inverted_index") || !files->forward.open(dir + "/forward_index")) return nullptr;
  const auto as_view = [](const platform::MappedFile& f) {
    return std::string_view(reinterpret_cast<const char*>(f.data()), f.size());
  };
  DictionaryLayout layout{};
  // Ours, describing these files, and whole: its own CRC-32C checks (a damaged sidecar would
  // change answers without anyone noticing).
  auto fresh = [&](const uint8_t* p, size_t size) {
    return layout.read(p, size) && layout.forward_size == files->forward.size() &&
           layout.inverted_size == files->inverted.size() &&
           file_records::crc32c(p, size - 4) == load_u32(p + size - 4);
  };
  const std::string path = dir + "/" + kSidecarName;
  // A sidecar older than either file may describe earlier contents of them, so it is rebuilt even
  // when its sizes match.
  bool ok = files->dictionary.open(path) && files->dictionary.modified() >= files->inverted.modified() &&
            files->dictionary.modified() >= files->forward.modified() &&
            fresh(files->dictionary.data(), files->dictionary.size());
  const uint8_t* dict = files->dictionary.data();
  size_t dict_size = files->dictionary.size();
  if (!ok) {
    std::string built = build_dictionary(as_view(files->forward), as_view(files->inverted));
    if (built.empty()) return nullptr;
    if (write_file_atomically(path, built) && files->dictionary.open(path) &&
        fresh(files->dictionary.data(), files->dictionary.size())) {
      dict = files->dictionary.data();
      dict_size = files->dictionary.size();
    } else {
      // The built bytes move into Files, so the pointers taken below stay valid for the segment's
      // life.
      files->built = std::move(built);
      dict = reinterpret_cast<const uint8_t*>(files->built.data());
      dict_size = files->built.size();
      if (!fresh(dict, dict_size)) return nullptr;
    }
  }
  auto seg = std::make_shared<MappedSegment>();
  seg->inverted_ = files->inverted.data();
  seg->inverted_size_ = files->inverted.size();
  seg->forward_ = files->forward.data();
  seg->forward_size_ = files->forward.size();
  // layout was filled by the last successful fresh() call, which read the very sidecar dict now
  // points at.
  seg->docs_ = dict + layout.docs;
  seg->terms_ = dict + layout.terms;
  seg->blocks_ = reinterpret_cast<const PostingsBlock*>(dict + layout.blocks);
  seg->block_count_ = layout.block_count;
  seg->hashes_ = dict + layout.hashes;
  seg->slots_ = dict + layout.slots;
  seg->short_lengths_ = dict + layout.short_lengths;
  seg->block_pairs_ = dict + layout.block_pairs;
  seg->pairs_ = dict + layout.pairs;
  seg->pair_count_ = layout.pair_count;
  seg->slot_mask_ = layout.slot_count - 1;
  seg->dictionary_end_ = dict + dict_size;
  seg->hash_count_ = layout.hash_count;
  seg->doc_count_ = layout.doc_count;
  seg->term_count_ = layout.term_count;
  seg->total_length_ = layout.total_length;
  // Ids ascend in the documents section, so its first and last entries give the id range that
  // index_of checks.
  if (seg->doc_count_ > 0) {
    seg->min_id_ = static_cast<int32_t>(load_u32(seg->docs_));
    seg->max_id_ = static_cast<int32_t>(load_u32(seg->docs_ + kDocEntry * (seg->doc_count_ - 1)));
  }
  seg->files_ = std::move(files);
  return seg;
}

// Drops the resident pages of all three mappings; per resident_bound.h the pages stay in the
// system's file cache, and the next queries fault them in again.
void MappedSegment::release_resident() const {
  files_->inverted.release_resident();
  files_->forward.release_resident();
  files_->dictionary.release_resident();
}

// Works like SealedSegmentReader::index_of, reading the ids from the documents section: direct
// when the ids have no gaps, otherwise a binary search.
size_t MappedSegment::index_of(int32_t id) const {
  if (doc_count_ == 0) return kNpos;
  const int32_t first = min_id_;
  const int32_t last = max_id_;
  if (id < first || id > last) return kNpos;
  // Ids nearly always run without gaps: then the offset from the first is the index.
  if (static_cast<size_t>(last - first) + 1 == doc_count_) return static_cast<size_t>(id - first);
  size_t lo = 0, hi = doc_count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (static_cast<int32_t>(load_u32(docs_ + kDocEntry * mid)) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < doc_count_ && static_cast<int32_t>(load_u32(docs_ + kDocEntry * lo)) == id ? lo : kNpos;
}

size_t MappedSegment::find_term(std::string_view term) const {
  // A term's name is read from inverted_index through the offset in its entry, which is checked
  // against the file's size first, so a damaged entry yields no name.
  auto name = [&](size_t i) -> std::optional<std::string_view> {
    const uint32_t at = load_u32(terms_ + kTermEntry * i);
    if (at > inverted_size_ || inverted_size_ - at < 4) return std::nullopt;
    const uint32_t n = load_u32(inverted_ + at);
    if (inverted_size_ - at - 4 < n) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(inverted_ + at + 4), n);
  };
  // One probe nearly always: the slots are at most half full.
  const uint64_t hash = term_slot_hash(term);
  const bool tagged = term_count_ < kTaggedTerms;
  const uint32_t tag = static_cast<uint32_t>(hash >> 56);
  uint64_t slot = hash & slot_mask_;
  // At most one pass around the slots. An empty slot ends the probe, because insertion filled the
  // first empty slot; a differing tag passes over a slot without reading its name.
  for (uint64_t probes = 0; probes <= slot_mask_; ++probes, slot = (slot + 1) & slot_mask_) {
    const uint32_t v = load_u32(slots_ + 4 * slot);
    if (v == 0) return kNpos;
    if (tagged && v >> 24 != tag) continue;
    const uint32_t index = tagged ? v & 0xFFFFFFu : v;
    if (index == 0 || index > term_count_) return kNpos;  // a damaged sidecar finds nothing
    const auto s = name(index - 1);
    if (!s) return kNpos;
    if (*s == term) return index - 1;
  }
  return kNpos;
}

bool MappedSegment::openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const {
  const size_t t = find_term(key);
  if (t == kNpos) return false;
  const uint8_t* e = terms_ + kTermEntry * t;
  const uint32_t begin = load_u32(e + 4);
  const uint32_t end = load_u32(e + 8);
  const uint32_t count = load_u32(e + 12);
  const uint32_t first_block = load_u32(e + 24);
  const uint32_t pairs_at = load_u32(e + 28);
  // Offsets are checked against the file. An empty or out-of-range term opens no cursor, and the
  // pruned search then treats the key as absent in this segment.
  if (count == 0 || begin > end || end > inverted_size_) return false;
  const PostingsBlock* blocks = nullptr;
  size_t nblocks = 0;
  if (first_block != kNoBlocks) {
    // One run per kBlockSize entries, rounded up: 300 entries have 3 runs, and all of them must
    // lie within the blocks section.
    nblocks = (size_t{count} + Compression::kBlockSize - 1) / Compression::kBlockSize;
    if (first_block > block_count_ || block_count_ - first_block < nblocks) return false;
    blocks = blocks_ + first_block;
  }
  // Pair bounds are used only when all count of them lie within the pairs section, and run pair
  // bounds only when the term also has runs.
  const bool paired = pairs_at != kNoPairs && pairs_at <= pair_count_ && pair_count_ - pairs_at >= count;
  cursor.reset_plain(inverted_ + begin, inverted_ + end, count, blocks, nblocks, paired ? pairs_ + pairs_at : nullptr,
                     paired && blocks ? block_pairs_ + first_block : nullptr);
  if (bounds) {
    bounds->count = count;
    bounds->max_tf = load_u32(e + 16);
    float per;
    std::memcpy(&per, e + 20, 4);
    bounds->min_len_per_tf = per;
    // The stored u32 is clamped into a u8, with kNoPairBound for terms without pair bounds.
    bounds->max_pair = paired ? static_cast<uint8_t>(std::min<uint32_t>(load_u32(e + 32), PostingCursor::kNoPairBound))
                              : PostingCursor::kNoPairBound;
  }
  return true;
}

// Decodes by walking a cursor, so the entries from the first one that does not fit onward are left
// out.
std::shared_ptr<PostingsList> MappedSegment::getPostings(const std::string& term) const {
  PostingCursor c;
  if (!openCursor(term, c, nullptr)) return nullptr;
  auto pl = std::make_shared<PostingsList>();
  for (; !c.at_end(); c.next()) {
    pl->doc_ids.push_back(c.doc());
    pl->positions.emplace_back();
    c.positions().decode(pl->positions.back());
  }
  return pl;
}

std::shared_ptr<const Document> MappedSegment::getDocument(int32_t id) const {
  const size_t i = index_of(id);
  if (i == kNpos) return nullptr;
  const uint32_t at = load_u32(docs_ + kDocEntry * i + 4);
  // at must lie within forward_index. The record's id and length are skipped and only its strings
  // kept; a broken record gives null.
  if (at > forward_size_) return nullptr;
  try {
    BinaryIO::Reader r(reinterpret_cast<const char*>(forward_) + at, forward_size_ - at);
    r.readValue();
    r.readValue64();
    auto doc = std::make_shared<Document>();
    doc->file_hash = r.readString();
    doc->filename = r.readString();
    doc->text = r.readString();
    return doc;
  } catch (const BinaryIO::FormatError&) {
    return nullptr;
  }
}

uint64_t MappedSegment::getDocLength(int32_t id) const {
  const size_t i = index_of(id);
  return i == kNpos ? 0 : load_u64(docs_ + kDocEntry * i + 8);
}

// At most kShortLengthCap, and 0 for an id not stored; a 2-byte read from the small short-lengths
// section instead of the documents section.
uint32_t MappedSegment::shortDocLength(int32_t id) const {
  const size_t i = index_of(id);
  if (i == kNpos) return 0;
  const uint8_t* p = short_lengths_ + 2 * i;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

void MappedSegment::collectAllDocIds(std::vector<int32_t>& out) const {
  out.reserve(out.size() + doc_count_);
  for (size_t i = 0; i < doc_count_; ++i) out.push_back(static_cast<int32_t>(load_u32(docs_ + kDocEntry * i)));
}

// The hash text follows the hash entries, and its size is taken to run to the end of the sidecar;
// each offset and length is checked against it.
std::string_view MappedSegment::fileHashOf(int32_t id) const {
  const size_t i = index_of(id);
  if (i == kNpos) return {};
  const uint32_t h = load_u32(docs_ + kDocEntry * i + 16);
  if (h >= hash_count_) return {};
  const uint8_t* blob = hashes_ + 8 * hash_count_;
  const size_t blob_size = static_cast<size_t>(dictionary_end_ - blob);
  const uint32_t at = load_u32(hashes_ + 8 * h);
  const uint32_t n = load_u32(hashes_ + 8 * h + 4);
  if (at > blob_size || blob_size - at < n) return {};
  return std::string_view(reinterpret_cast<const char*>(blob + at), n);
}

