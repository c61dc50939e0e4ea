// The packed reader: a segment directory parsed into memory (a growing directory, or a sealed one
// that cannot be read in place), and the segment built from postings in memory.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <unordered_set>

#include "textsearch/sealed_segment.h"

using coding::kNpos;

// ---------------------------------------------------------------------------------------------
// SealedSegmentReader

namespace {

// Accumulates one term's entries from any number of batches; copes with ids out of order or
// repeated (a later entry replaces an earlier one).
struct ColumnBuilder {
  // Fast path: entries kept in arrival order while ids strictly rise.
  TermPostings tp;
  // Fallback keyed by id, used once an id arrives out of order or repeats. A later entry for the
  // same id overwrites the earlier one.
  std::map<int32_t, std::vector<int32_t>> slow;
  // True while every entry is still in tp; once false, tp is empty and slow holds everything.
  bool ordered = true;

  void add(int32_t id, const std::vector<int32_t>& positions) {
    // Example: ids 3 then 7 append to tp. A following 5, or another 7, moves 3 and 7 into slow and
    // switches to the map for good.
    if (ordered && (tp.doc_ids.empty() || id > tp.doc_ids.back())) {
      tp.append(id, positions);
      return;
    }
    if (ordered) {
      // Positions are decoded back out of tp's gap codes, since slow stores them plain.
      for (size_t i = 0; i < tp.size(); ++i) slow[tp.doc_ids[i]] = tp.positions_at(i);
      tp = TermPostings{};
      ordered = false;
    }
    slow[id] = positions;
  }
  // The entries whose id is in `keep`, ascending; sets `dropped` when some were not.
  TermPostings finish(const std::unordered_set<int32_t>& keep, bool& dropped) {
    // Moves the fast-path entries into slow so that both modes are filtered by one loop.
    if (ordered) {
      for (size_t i = 0; i < tp.size(); ++i) slow[tp.doc_ids[i]] = tp.positions_at(i);
    }
    TermPostings out;
    // The map iterates ids in ascending order, so out is ordered however the ids arrived.
    for (auto& [id, pos] : slow) {
      if (keep.count(id)) {
        out.append(id, pos);
      } else {
        // dropped is only ever set here, never cleared, so the caller must start it at false.
        dropped = true;
      }
    }
    return out;
  }
};

// Parses one batch of "inverted_index". With store == nullptr only checks that the batch is
// whole; throws on any damage.
void parse_batch(BinaryIO::Reader& r, std::unordered_map<std::string, ColumnBuilder>* store) {
  std::vector<int32_t> ids;
  std::vector<int32_t> positions;
  // A batch is a term count, then for each term: its text, a flag byte, either block data (flag
  // non-zero) or an id list, and its entries as an id plus a position vector.
  uint32_t term_count = r.readValue();
  for (uint32_t t = 0; t < term_count; ++t) {
    std::string_view term = r.readStringView();
    uint8_t flag = r.readByte();
    if (flag != 0) {
      uint32_t block_count = r.readValue();
      for (uint32_t b = 0; b < block_count; ++b) {
        r.readValue();  // last_doc_id
        uint32_t n = r.readValue();
        // Block bytes are taken whole. In store mode they go unused, since ids and positions come
        // from the entries.
        const auto* bytes = reinterpret_cast<const uint8_t*>(r.take(n));
        if (store == nullptr) {
          // An overlong code ends the reading like any other damage.
          size_t pos = 0;
          while (pos < n) Compression::decodeVB(bytes, n, pos);
        }
      }
    } else {
      // The id list is read past and not used; ids come from the entries.
      r.readVector(ids);
    }
    uint32_t entries = r.readValue();
    ColumnBuilder* column = nullptr;
    for (uint32_t e = 0; e < entries; ++e) {
      int32_t id = static_cast<int32_t>(r.readValue());
      if (store == nullptr) {
        uint32_t n = r.readValue();
        // A check only needs the position count, so the positions themselves are skipped.
        r.skip(static_cast<size_t>(n) * 4);
        continue;
      }
      r.readVector(positions);
      // Looked up on the first entry, so a term with no entries creates no builder.
      if (column == nullptr) column = &(*store)[std::string(term)];
      // A term repeated within a batch or across batches shares one builder, which merges its
      // entries.
      column->add(id, positions);
    }
  }
}

}  // namespace

std::unique_ptr<SealedSegmentReader> SealedSegmentReader::load_from_bytes(
    std::string_view forward_index, std::string_view inverted_index, SegmentLoadReport* report) {
  SegmentLoadReport local;
  SegmentLoadReport& rep = report ? *report : local;
  auto seg = std::make_unique<SealedSegmentReader>();

  // Documents: records up to the first one that is not whole.
  std::unordered_map<int32_t, std::pair<std::shared_ptr<const Document>, uint64_t>> docs;
  {
    BinaryIO::Reader r(forward_index.data(), forward_index.size());
    try {
      // Records are read back to back until the bytes run out; a record cut short throws.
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
      // Records read before the damage stay loaded; everything after it is lost.
      rep.damaged = true;
    }
  }
  // Counts distinct ids, so a repeated id is counted once.
  rep.documents = docs.size();

  std::vector<int32_t> ids;
  ids.reserve(docs.size());
  for (auto& [id, _] : docs) ids.push_back(id);
  // ids_, documents_ and lengths_ are parallel arrays in ascending id order. The binary_search in
  // the single-batch path relies on that order.
  std::sort(ids.begin(), ids.end());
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
    while (!r.at_end()) {
      // Each batch is checked whole before any of it is used.
      size_t start = r.offset();
      try {
        // A dry run with no store: it only validates the batch.
        parse_batch(r, nullptr);
      } catch (const std::exception&) {
        rep.damaged = true;
        // The first damaged batch ends the scan, so whole batches after it are ignored as well.
        break;
      }
      // Records [start, end) only for a batch that checked out whole.
      batches.emplace_back(start, r.offset());
    }
  }
  rep.batches = batches.size();

  // A sealed directory holds one batch: its columns go straight into the packed arrays, without
  // a per-term scratch structure. Anything unusual (a term twice, ids out of order) takes the
  // general path below.
  auto load_single_batch = [&](std::string_view bytes) -> bool {
    BinaryIO::Reader r(bytes.data(), bytes.size());
    // A term's text and where its entries start, found in a first pass so terms can be sorted
    // before their entries are copied.
    struct Column {
      std::string_view term;
      size_t entries_at;
      uint32_t entries;
    };
    std::vector<Column> cols;
    const uint32_t term_count = r.readValue();
    // The reservation is bounded by the batch's byte size as well as by the stated term count.
    cols.reserve(std::min<size_t>(term_count, bytes.size() / 13));
    for (uint32_t t = 0; t < term_count; ++t) {
      std::string_view term = r.readStringView();
      if (r.readByte() != 0) {
        uint32_t blocks = r.readValue();
        for (uint32_t k = 0; k < blocks; ++k) {
          r.readValue();
          // Each block is a last id and a byte length, skipped together with its bytes.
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
    // Sorting by term gives the ascending order that find_term's binary search needs.
    std::sort(cols.begin(), cols.end(), [](const Column& x, const Column& y) { return x.term < y.term; });
    for (size_t i = 1; i < cols.size(); ++i) {
      // A duplicate term makes the direct path refuse, leaving the merge to the general path.
      if (cols[i].term == cols[i - 1].term) return false;
    }
    std::string blob;
    // Each offset array starts with 0, so item i spans offsets[i] to offsets[i+1]: term_offsets
    // into blob, term_doc_start into doc_ids, pos_offsets into pos_bytes.
    std::vector<uint32_t> term_offsets{0}, term_doc_start{0}, pos_offsets{0};
    std::vector<int32_t> doc_ids;
    std::vector<uint8_t> pos_bytes;
    bool dropped = false;
    for (const Column& c : cols) {
      // The reader covers this term's entries through the end of the batch, but only c.entries of
      // them are read.
      BinaryIO::Reader e(bytes.data() + c.entries_at, bytes.size() - c.entries_at);
      const size_t before = doc_ids.size();
      int64_t prev = INT64_MIN;
      for (uint32_t k = 0; k < c.entries; ++k) {
        const int32_t id = static_cast<int32_t>(e.readValue());
        const uint32_t n = e.readValue();
        // A repeated or falling id refuses the whole batch. Refusing leaves seg's packed arrays
        // untouched, since they are only assigned at the end.
        if (id <= prev) return false;
        prev = id;
        // An entry whose id has no stored document is dropped, and the load is marked damaged.
        if (!std::binary_search(seg->ids_.begin(), seg->ids_.end(), id)) {
          dropped = true;
          e.skip(static_cast<size_t>(n) * 4);
          continue;
        }
        doc_ids.push_back(id);
        uint32_t last = 0;
        for (uint32_t j = 0; j < n; ++j) {
          const uint32_t p = e.readValue();
          // Positions are stored as gaps from the previous one, each as a variable-byte code: 5,
          // 9, 130 become 5, 4, 121.
          Compression::encodeVB(p - last, pos_bytes);
          last = p;
        }
        // The end offset of this entry's codes is also where the next entry's start.
        pos_offsets.push_back(static_cast<uint32_t>(pos_bytes.size()));
      }
      // A term whose entries were all dropped is left out, so no term maps to an empty range.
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
  if (batches.size() == 1 &&
      load_single_batch(inverted_index.substr(batches[0].first, batches[0].second - batches[0].first))) {
    return seg;
  }

  std::unordered_map<std::string, ColumnBuilder> columns;
  for (const auto& [begin, end] : batches) {
    BinaryIO::Reader again(inverted_index.data() + begin, end - begin);
    // Reparses the checked batches, this time into builders. A later batch's entry for the same
    // term and id replaces an earlier one.
    parse_batch(again, &columns);
  }
  // Ids with a stored document; entries for any other id are dropped.
  std::unordered_set<int32_t> keep(seg->ids_.begin(), seg->ids_.end());

  // Ids of a column come from its position entries: that also serves growing directories, whose
  // batches carry empty id lists. Entries of ids without a stored document are dropped.
  std::vector<std::pair<std::string, TermPostings>> sorted;
  sorted.reserve(columns.size());
  for (auto& [term, builder] : columns) {
    bool dropped = false;
    // fast_all holds when the builder stayed ordered and every id is kept. Its postings can then
    // be moved without decoding.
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
      // Otherwise the builder's map supplies the kept entries in ascending id order.
      tp = builder.finish(keep, dropped);
      if (dropped) rep.damaged = true;
    }
    // A term left with no entries is omitted.
    if (!tp.doc_ids.empty()) sorted.emplace_back(term, std::move(tp));
  }
  // Releases the emptied builders before the packed arrays are filled.
  columns.clear();
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Terms are appended in ascending order, as find_term's binary search requires.
  for (auto& [term, tp] : sorted) seg->append_term(term, tp);
  return seg;
}

std::unique_ptr<SealedSegmentReader> SealedSegmentReader::load_from_directory(
    const std::string& dir, SegmentLoadReport* report) {
  std::string metadata, forward, inverted;
  // Failing to read any of the three files yields nullptr rather than a partial segment.
  if (!read_whole_file(dir + "/metadata", metadata)) return nullptr;
  if (!read_whole_file(dir + "/forward_index", forward)) return nullptr;
  if (!read_whole_file(dir + "/inverted_index", inverted)) return nullptr;
  return load_from_bytes(forward, inverted, report);
}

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
    // A document with no length supplied counts as 0.
    seg->lengths_.push_back(i < lengths.size() ? lengths[i] : 0);
    seg->total_length_ += seg->lengths_.back();
  }
  std::vector<std::unordered_map<std::string, TermPostings>::iterator> terms;
  terms.reserve(postings.size());
  for (auto it = postings.begin(); it != postings.end(); ++it) {
    // Terms with no documents are left out.
    if (!it->second.doc_ids.empty()) terms.push_back(it);
  }
  sort_by_string_key(terms, [](const auto& it) -> const std::string& { return it->first; });
  for (auto it : terms) seg->append_term(it->first, it->second);
  seg->terms_blob_.shrink_to_fit();
  seg->doc_ids_.shrink_to_fit();
  seg->pos_offsets_.shrink_to_fit();
  seg->pos_bytes_.shrink_to_fit();
  return seg;
}

void SealedSegmentReader::append_term(std::string_view term, TermPostings& tp) {
  terms_blob_.append(term);
  // term_offsets_ gets the term's end offset; its start is the previous entry.
  term_offsets_.push_back(static_cast<uint32_t>(terms_blob_.size()));
  const uint32_t base = static_cast<uint32_t>(pos_bytes_.size());
  doc_ids_.insert(doc_ids_.end(), tp.doc_ids.begin(), tp.doc_ids.end());
  // tp's offsets are local and start with 0. That leading 0 is skipped because the packed array
  // already holds the position, and each offset is shifted by the bytes already packed: base 200
  // with local 0, 3, 7 pushes 203 and 207.
  for (size_t i = 1; i < tp.pos_offsets.size(); ++i) pos_offsets_.push_back(base + tp.pos_offsets[i]);
  pos_bytes_.insert(pos_bytes_.end(), tp.pos_bytes.begin(), tp.pos_bytes.end());
  term_doc_start_.push_back(static_cast<uint32_t>(doc_ids_.size()));
  // The term's postings are released once they are packed.
  tp = TermPostings{};
}

std::string_view SealedSegmentReader::termAt(size_t i) const {
  // Requires i below termCount, since term_offsets_[i + 1] is read.
  return std::string_view(terms_blob_).substr(term_offsets_[i], term_offsets_[i + 1] - term_offsets_[i]);
}

PostingsSpan SealedSegmentReader::spanAt(size_t i) const {
  PostingsSpan s;
  size_t begin = term_doc_start_[i];
  s.size = term_doc_start_[i + 1] - begin;
  s.ids = doc_ids_.data() + begin;
  // The offsets pointer starts at the term's first entry, so entry j's codes span offsets[j] to
  // offsets[j+1]. pos_offsets_ has one more element than doc_ids_, so the last entry's end exists.
  s.offsets = pos_offsets_.data() + begin;
  s.bytes = pos_bytes_.data();
  return s;
}

size_t SealedSegmentReader::find_term(std::string_view term) const {
  size_t lo = 0, hi = termCount();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    // Lower-bound search over the sorted terms: lo ends at the first term not below the key.
    if (termAt(mid) < term) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Returns kNpos when the key sorts past every term or lands on a different term.
  return (lo < termCount() && termAt(lo) == term) ? lo : kNpos;
}


PostingsSpan SealedSegmentReader::postingsSpan(const std::string& term) const {
  size_t i = find_term(term);
  return i == kNpos ? PostingsSpan{} : spanAt(i);
}

bool SealedSegmentReader::openCursor(const std::string& key, PostingCursor& cursor, TermBounds* bounds) const {
  const size_t t = find_term(key);
  if (t == kNpos) return false;
  const PostingsSpan s = spanAt(t);
  cursor.reset(s.ids, s.offsets, s.bytes, s.size);
  // Bounds come from counting the codes of every entry, a full pass over the term's bytes.
  if (bounds) scan_term_bounds(s, *this, *bounds);
  return true;
}

std::shared_ptr<PostingsList> SealedSegmentReader::getPostings(const std::string& term) const {
  size_t t = find_term(term);
  if (t == kNpos) return nullptr;
  PostingsSpan s = spanAt(t);
  auto pl = std::make_shared<PostingsList>();
  pl->doc_ids.assign(s.ids, s.ids + s.size);
  pl->positions.resize(s.size);
  for (size_t i = 0; i < s.size; ++i) {
    // Each entry decodes its own byte range into the matching positions vector.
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


void SealedSegmentReader::encode(SealedFiles& out) const {
  // Every position is written as 4 bytes (a code takes at least one byte), every id twice.
  SealedFilesBuilder builder(out, 64 + termCount() * 32 + pos_bytes_.size() * 4 + doc_ids_.size() * 16,
                             ids_.size() * 64);
  // Documents are written in ascending id order, the order they are held in.
  for (size_t i = 0; i < ids_.size(); ++i) builder.add_document(ids_[i], lengths_[i], *documents_[i]);
  std::string entries;
  for (size_t t = 0; t < termCount(); ++t) {
    const PostingsSpan s = spanAt(t);
    entries.clear();
    for (size_t i = 0; i < s.size; ++i) {
      BinaryIO::writeValue(entries, static_cast<uint32_t>(s.ids[i]));
      // Each entry is written as its id followed by its positions, passed as the entry's encoded
      // bytes.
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

