// Postings shared by every segment: position codes and the cursor that walks a term's entries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "textsearch/sealed_segment.h"

using coding::load_u32;

// ---------------------------------------------------------------------------------------------
// TermPostings helpers shared with the in-memory segment

void TermPostings::append(int32_t id, const int32_t* positions, size_t n) {
  doc_ids.push_back(id);
  // Codes go to a stack buffer (5 bytes at most each) and are appended a chunk at a time.
  constexpr size_t kChunk = 64;
  uint8_t buf[kChunk * 5];
  // Each position is coded as its gap from the previous one, starting from 0, so positions must
  // rise. prev carries across chunks.
  uint32_t prev = 0;
  for (size_t i = 0; i < n;) {
    uint8_t* out = buf;
    for (const size_t end = std::min(n, i + kChunk); i < end; ++i) {
      uint32_t gap = static_cast<uint32_t>(positions[i]) - prev;
      prev = static_cast<uint32_t>(positions[i]);
      // Seven bits per byte, lowest bits first, with the high bit marking that more bytes follow:
      // a gap of 300 becomes 172 then 2.
      while (gap >= 128) {
        *out++ = static_cast<uint8_t>((gap & 0x7F) | 0x80);
        gap >>= 7;
      }
      *out++ = static_cast<uint8_t>(gap);
    }
    pos_bytes.insert(pos_bytes.end(), buf, out);
  }
  // The new end offset closes this entry and opens the next.
  pos_offsets.push_back(static_cast<uint32_t>(pos_bytes.size()));
}

std::vector<int32_t> TermPostings::positions_at(size_t i) const {
  std::vector<int32_t> out;
  // Entry i spans pos_offsets[i] to pos_offsets[i+1].
  decode_positions(pos_bytes.data() + pos_offsets[i], pos_bytes.data() + pos_offsets[i + 1], out);
  return out;
}

void decode_positions(const uint8_t* begin, const uint8_t* end, std::vector<int32_t>& out) {
  out.clear();
  uint32_t value = 0;
  size_t pos = 0;
  const size_t size = static_cast<size_t>(end - begin);
  while (pos < size) {
    // A running sum undoes the gap coding: gaps 5, 4, 121 give 5, 9, 130.
    value += Compression::decodeVB(begin, size, pos);
    out.push_back(static_cast<int32_t>(value));
  }
}

namespace {

size_t count_gap_codes(const uint8_t* begin, const uint8_t* end) {
  size_t n = 0;
  // A byte without the high bit ends a code, so counting such bytes counts codes: 172, 2, 5 holds
  // two.
  for (const uint8_t* p = begin; p < end; ++p) n += (*p & 0x80) == 0;
  // A trailing continuation byte still yields a value when decoded.
  if (end > begin && (end[-1] & 0x80) != 0) ++n;
  return n;
}

}  // namespace

uint32_t PositionsRef::count() const {
  // A plain ref holds n positions directly; a coded ref holds n bytes whose codes must be counted.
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

void PostingCursor::reset(const int32_t* ids, const uint32_t* offsets, const uint8_t* bytes, size_t n) {
  *this = PostingCursor{};
  // Compressed mode: ids and code offsets come from packed arrays, and doc_ is primed with the
  // first id when there is one.
  ids_ = ids;
  offsets_ = offsets;
  bytes_ = bytes;
  n_ = n;
  if (n_ > 0) doc_ = ids_[0];
}

void PostingCursor::reset_plain(const uint8_t* begin, const uint8_t* end, size_t n,
                                const PostingsBlock* blocks, size_t block_count, const uint8_t* pairs,
                                const uint8_t* block_pairs) {
  *this = PostingCursor{};
  plain_ = true;
  pairs_ = pairs;
  block_pairs_ = block_pairs;
  // The start is kept beside the walking pointer so block jumps can add a run's offset to begin_.
  begin_ = p_ = begin;
  end_ = stop_ = end;
  span_ = static_cast<size_t>(end - begin);
  n_ = n;
  blocks_ = blocks;
  block_count_ = block_count;
  // Reads the first entry's header, or marks the cursor exhausted if the bytes cannot hold it.
  load_plain();
}

void PostingCursor::reset_read(const EntryReader* reader, uint64_t begin, uint64_t end, size_t n,
                               const PostingsBlock* blocks, size_t block_count, const uint8_t* pairs,
                               const uint8_t* block_pairs, size_t whole) {
  *this = PostingCursor{};
  plain_ = true;
  pairs_ = pairs;
  block_pairs_ = block_pairs;
  reader_ = reader;
  file_begin_ = begin;
  // A reversed range gives an empty span.
  span_ = end >= begin ? static_cast<size_t>(end - begin) : 0;
  n_ = n;
  blocks_ = blocks;
  block_count_ = block_count;
  // A span no larger than `whole` is read in one go; a longer one is read run by run through
  // enter_run.
  if (span_ > 0 && span_ <= whole) {
    // One read, then walked as if mapped: a read per run costs more than the bytes it saves.
    run_ = reader->read(begin, static_cast<uint32_t>(span_));
    if (!run_) {
      // A failed read leaves the cursor exhausted, as every failure below does.
      i_ = n_;
      return;
    }
    // Clearing reader_ makes next and seek move within this buffer instead of reading runs.
    reader_ = nullptr;
    begin_ = p_ = run_->data();
    end_ = stop_ = begin_ + span_;
    load_plain();
    return;
  }
  enter_run(0);
}

void PostingCursor::enter_run(size_t k) {
  // Run k spans from its block's offset to the next block's (the whole range without blocks).
  const size_t from = blocks_ ? blocks_[k].offset : 0;
  // The next run's offset is clamped to the span, so a skip entry pointing past the term cannot
  // widen the read.
  const size_t to = blocks_ && k + 1 < block_count_ ? std::min<size_t>(blocks_[k + 1].offset, span_) : span_;
  // An empty run, a run over 32-bit size, or a failed read exhausts the cursor.
  if (from >= to || to - from > UINT32_MAX || !(run_ = reader_->read(file_begin_ + from, static_cast<uint32_t>(to - from)))) {
    run_.reset();
    i_ = n_;
    return;
  }
  p_ = run_->data();
  stop_ = p_ + run_->size();
  load_plain();
}

void PostingCursor::load_plain() {
  if (i_ >= n_) return;
  const size_t left = static_cast<size_t>(stop_ - p_);
  // An entry needs its 8 header bytes plus 4 per position in what is loaded; anything shorter
  // exhausts the cursor.
  if (left < 8) {
    i_ = n_;
    return;
  }
  doc_ = static_cast<int32_t>(load_u32(p_));
  tf_ = load_u32(p_ + 4);
  // Dividing instead of multiplying tf_ by 4 keeps a huge count from overflowing the check.
  if ((left - 8) / 4 < tf_) i_ = n_;
}

void PostingCursor::next() {
  if (i_ >= n_) return;
  ++i_;
  if (!plain_) {
    if (i_ < n_) doc_ = ids_[i_];
    return;
  }
  p_ += 8 + 4 * size_t{tf_};
  // With a reader only the current run is loaded, so crossing a run boundary loads the next run.
  if (reader_ && i_ % Compression::kBlockSize == 0 && i_ < n_ && blocks_) {
    enter_run(i_ / Compression::kBlockSize);
    return;
  }
  // Entries are read in file order: ask for the bytes a little ahead before they are needed.
  __builtin_prefetch(p_ + 1024);
  load_plain();
}

void PostingCursor::seek(int32_t target) {
  if (i_ >= n_ || doc_ >= target) return;
  if (!plain_) {
    // Galloping from the current posting: most seeks are short.
    size_t step = 1;
    size_t lo = i_;
    size_t hi = i_ + 1;
    // Gallops with hi at i_+1, i_+2, i_+4 and so on. From i_ = 10 it probes 11, 12, 14, 18 until
    // an id reaches the target, then searches between the last two probes.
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
  // Blocks are used only when the next run starts at or before the target; otherwise the walk
  // below stays within the current run.
  if (current + 1 < block_count_ && blocks_[current + 1].first_id <= target) {
    const PostingsBlock* b = std::upper_bound(blocks_ + current + 1, blocks_ + block_count_, target,
                                              [](int32_t v, const PostingsBlock& x) { return v < x.first_id; });
    // upper_bound finds the first run starting after the target; the run before it is where the
    // target can be.
    const size_t k = static_cast<size_t>(b - blocks_) - 1;
    // A run offset past the span exhausts the cursor rather than reading outside the term.
    if (blocks_[k].offset > span_) {
      i_ = n_;
      return;
    }
    i_ = k * Compression::kBlockSize;
    if (reader_) {
      enter_run(k);
    } else {
      p_ = begin_ + blocks_[k].offset;
      load_plain();
    }
  }
  while (i_ < n_ && doc_ < target) next();
}

PositionsRef PostingCursor::positions() const {
  // Plain positions follow the 8-byte header as tf_ raw values. The cursor must not be exhausted.
  if (plain_) return PositionsRef{p_ + 8, tf_, true};
  // Coded positions are the entry's byte range, so n counts bytes, not positions.
  return PositionsRef{bytes_ + offsets_[i_], offsets_[i_ + 1] - offsets_[i_], false};
}

const PostingsBlock* PostingCursor::block() const {
  // A compressed or exhausted cursor has no run to report.
  if (!plain_ || i_ >= n_) return nullptr;
  const size_t k = i_ / Compression::kBlockSize;
  return k < block_count_ ? blocks_ + k : nullptr;
}

void PostingCursor::next_block() {
  if (!plain_ || i_ >= n_) return;
  const size_t k = i_ / Compression::kBlockSize + 1;
  // Moving past the last run, or to a run whose offset lies beyond the span, exhausts the cursor.
  if (k >= block_count_ || blocks_[k].offset > span_) {
    i_ = n_;
    return;
  }
  i_ = k * Compression::kBlockSize;
  if (reader_) {
    enter_run(k);
    return;
  }
  p_ = begin_ + blocks_[k].offset;
  load_plain();
}

const PostingsBlock* PostingCursor::block_for(int32_t target) {
  if (block_count_ == 0) return nullptr;
  // shallow_ only moves forward and does not follow the cursor, so a smaller target after a larger
  // one still gets the later block.
  if (shallow_ + 1 < block_count_ && blocks_[shallow_ + 1].first_id <= target) {
    const PostingsBlock* next = std::upper_bound(blocks_ + shallow_ + 1, blocks_ + block_count_, target,
                                                 [](int32_t v, const PostingsBlock& x) { return v < x.first_id; });
    shallow_ = static_cast<size_t>(next - blocks_) - 1;
  }
  return blocks_ + shallow_;
}

void scan_term_bounds(const PostingsSpan& s, const ISegmentReader& segment, TermBounds& out) {
  out.count = s.size;
  out.max_tf = 0;
  out.min_len_per_tf = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < s.size; ++i) {
    // The position count comes from counting codes, without decoding them.
    const uint32_t tf = static_cast<uint32_t>(count_gap_codes(s.bytes + s.offsets[i], s.bytes + s.offsets[i + 1]));
    // Entries without positions leave the bounds unchanged.
    if (tf == 0) continue;
    out.max_tf = std::max(out.max_tf, tf);
    // Ratio of document length to term frequency: length 120 with tf 4 gives 30.
    const double per = static_cast<double>(segment.getDocLength(s.ids[i])) / tf;
    out.min_len_per_tf = std::min(out.min_len_per_tf, per);
  }
}
