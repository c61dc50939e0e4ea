// The mapped reader: a sealed directory read in place through its "dictionary" sidecar.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include "platform/platform.h"
#include "textsearch/dictionary_format.h"
#include "textsearch/file_records.h"
#include "textsearch/sealed_segment.h"

using namespace dictionary_format;

using coding::kNpos;
using coding::load_u32;
using coding::load_u64;
using coding::round_down;

struct MappedSegment::Files {
  platform::MappedFile inverted;
  platform::MappedFile forward;
  platform::MappedFile dictionary;
  std::string built;  // the sidecar, when it could not be written and mapped
};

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
    if (!layout.read(p, size) || layout.forward_size != files->forward.size() ||
        layout.inverted_size != files->inverted.size()) {
      return false;
    }
    return file_records::crc32c(p, size - 4) == load_u32(p + size - 4);
  };
  const std::string path = dir + "/" + kSidecarName;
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
  seg->dictionary_size_ = dict_size;
  seg->hash_count_ = layout.hash_count;
  seg->doc_count_ = layout.doc_count;
  seg->term_count_ = layout.term_count;
  seg->total_length_ = layout.total_length;
  if (seg->doc_count_ > 0) {
    seg->min_id_ = static_cast<int32_t>(load_u32(seg->docs_));
    seg->max_id_ = static_cast<int32_t>(load_u32(seg->docs_ + kDocEntry * (seg->doc_count_ - 1)));
  }
  seg->files_ = std::move(files);
  return seg;
}

void MappedSegment::release_resident() const {
  files_->inverted.release_resident();
  files_->forward.release_resident();
  files_->dictionary.release_resident();
}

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
  auto name = [&](size_t i) { return termName(i); };
  // One probe nearly always: the slots are at most half full.
  const uint64_t hash = term_slot_hash(term);
  const bool tagged = term_count_ < kTaggedTerms;
  const uint32_t tag = static_cast<uint32_t>(hash >> 56);
  uint64_t slot = hash & slot_mask_;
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
  return openCursorAt(terms_ + kTermEntry * t, cursor, bounds);
}

std::optional<std::string_view> MappedSegment::termName(size_t i) const {
  if (i >= term_count_) return std::nullopt;
  const uint32_t at = load_u32(terms_ + kTermEntry * i);
  if (at > inverted_size_ || inverted_size_ - at < 4) return std::nullopt;
  const uint32_t n = load_u32(inverted_ + at);
  if (inverted_size_ - at - 4 < n) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(inverted_ + at + 4), n);
}

const uint8_t* MappedSegment::termEntry(size_t i) const {
  return i < term_count_ ? terms_ + kTermEntry * i : nullptr;
}

uint32_t MappedSegment::dictionaryCrc() const {
  return dictionary_size_ >= 4 ? load_u32(dictionary_end_ - 4) : 0;
}

bool MappedSegment::openCursorAt(const uint8_t* e, PostingCursor& cursor, TermBounds* bounds) const {
  const uint32_t begin = load_u32(e + 4);
  const uint32_t end = load_u32(e + 8);
  const uint32_t count = load_u32(e + 12);
  const uint32_t first_block = load_u32(e + 24);
  const uint32_t pairs_at = load_u32(e + 28);
  if (count == 0 || begin > end || end > inverted_size_) return false;
  const PostingsBlock* blocks = nullptr;
  size_t nblocks = 0;
  if (first_block != kNoBlocks) {
    nblocks = (size_t{count} + Compression::kBlockSize - 1) / Compression::kBlockSize;
    if (first_block > block_count_ || block_count_ - first_block < nblocks) return false;
    blocks = blocks_ + first_block;
  }
  const bool paired = pairs_at != kNoPairs && pairs_at <= pair_count_ && pair_count_ - pairs_at >= count;
  cursor.reset_plain(inverted_ + begin, inverted_ + end, count, blocks, nblocks, paired ? pairs_ + pairs_at : nullptr,
                     paired && blocks ? block_pairs_ + first_block : nullptr);
  if (bounds) {
    bounds->count = count;
    bounds->max_tf = load_u32(e + 16);
    float per;
    std::memcpy(&per, e + 20, 4);
    bounds->min_len_per_tf = per;
    bounds->max_pair = paired ? static_cast<uint8_t>(std::min<uint32_t>(load_u32(e + 32), PostingCursor::kNoPairBound))
                              : PostingCursor::kNoPairBound;
  }
  return true;
}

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


