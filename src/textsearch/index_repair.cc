#include "textsearch/index_repair.h"

#include <algorithm>
#include <iostream>

#include "textsearch/inverted_index.h"
#include "textsearch/sealed_segment.h"

std::vector<FileRecord> derive_file_records(
    const std::vector<int32_t>& ids, const std::function<std::string_view(int32_t)>& hash_at,
    std::vector<FileRecord>& open_records,
    const std::function<std::string(const std::string& hash, int32_t first_id)>& path_for) {
  std::vector<FileRecord> out;
  for (size_t i = 0; i < ids.size();) {
    const std::string hash(hash_at(ids[i]));
    size_t j = i + 1;
    while (j < ids.size() && ids[j] == ids[j - 1] + 1 && hash_at(ids[j]) == hash) ++j;
    if (!hash.empty()) {
      FileRecord r{std::string(), hash, ids[i], static_cast<uint32_t>(j - i)};
      // The first pages of the file may have been sealed with an open record.
      for (auto it = open_records.begin(); it != open_records.end(); ++it) {
        if (it->hash != hash || it->first_id >= r.first_id) continue;
        bool joined = true;
        for (int32_t id = it->first_id; joined && id < r.first_id; ++id) joined = hash_at(id) == hash;
        if (!joined) continue;
        r.count += static_cast<uint32_t>(r.first_id - it->first_id);
        r.first_id = it->first_id;
        r.path = it->path;
        open_records.erase(it);
        break;
      }
      if (r.path.empty()) r.path = path_for(hash, r.first_id);
      out.push_back(std::move(r));
    }
    i = j;
  }
  return out;
}

std::map<std::string, std::string> file_list_by_hash(const std::string& index_dir) {
  std::map<std::string, std::string> out;
  std::string bytes;
  if (!read_whole_file(index_dir + "/indexed_files", bytes)) return out;
  BinaryIO::Reader r(bytes.data(), bytes.size());
  try {
    while (!r.at_end()) {
      std::string path = r.readString();
      std::string hash = r.readString();
      out.emplace(std::move(hash), std::move(path));
    }
  } catch (const BinaryIO::FormatError&) {
    // A torn tail: the complete entries count.
  }
  return out;
}

std::string stand_in_path(const std::string& filename, const std::string& hash) {
  return (filename.empty() ? std::string("unnamed") : filename) + " (" + hash.substr(0, 12) + ")";
}

// A sealed directory s holds the ids s*2048 .. s*2048+2047. When one of its files is missing or
// damaged it is rebuilt from what remains: the document records that are still whole, their
// postings made again from their texts (as addDocument makes them), the metadata from the
// records. A page whose record is gone becomes an empty placeholder (no hash, no terms), so the
// directory keeps its run of ids; the load marks it deleted, and the file it belonged to is read
// again. When only the metadata is wrong, only the metadata is written.
std::shared_ptr<ISegmentReader> InvertedIndex::repair_sealed_directory(const std::string& seg_dir, int64_t number,
                                                                      std::vector<int32_t>& lost) {
  const int64_t lo = number * static_cast<int64_t>(segment_capacity_);
  const int64_t hi = lo + static_cast<int64_t>(segment_capacity_) - 1;
  if (hi > INT32_MAX) return nullptr;
  std::string forward, inverted;
  const bool has_forward = read_whole_file(seg_dir + "/forward_index", forward);
  const bool has_inverted = read_whole_file(seg_dir + "/inverted_index", inverted);
  SegmentLoadReport forward_report;
  auto documents = SealedSegmentReader::load_from_bytes(forward, {}, &forward_report);
  if (documents->docCount() > 0 && (documents->minDocId() < lo || documents->maxDocId() > hi)) {
    return nullptr;  // not this directory's run of ids: an older layout, left as it is
  }
  const bool forward_whole = has_forward && !forward_report.damaged && documents->docCount() == segment_capacity_;
  bool inverted_whole = false;
  if (forward_whole && has_inverted) {
    SegmentLoadReport report;
    SealedSegmentReader::load_from_bytes(forward, inverted, &report);
    inverted_whole = !report.damaged && report.batches >= 1;
  }
  std::string metadata;
  BinaryIO::writeValue(metadata, static_cast<uint32_t>(segment_capacity_));
  if (forward_whole && inverted_whole) {
    std::cerr << "Text index: " << seg_dir << ": its metadata is rebuilt from its document records" << std::endl;
    if (!write_file_atomically(seg_dir + "/metadata", metadata)) return nullptr;
    if (auto mapped = MappedSegment::open(seg_dir)) return mapped;
    return SealedSegmentReader::load_from_directory(seg_dir);
  }

  auto segment = std::make_shared<InMemorySegmentReader>();
  const size_t lost_before = lost.size();
  const std::vector<int32_t>& ids = documents->ids();
  size_t next = 0;
  for (int64_t id = lo; id <= hi; ++id) {
    std::shared_ptr<const Document> doc;
    if (next < ids.size() && ids[next] == id) doc = documents->documents()[next++];
    if (!doc) {
      doc = std::make_shared<const Document>();
      lost.push_back(static_cast<int32_t>(id));
    }
    const std::vector<InMemorySegmentReader::TermOccurrences>* terms = nullptr;
    const uint64_t length = InMemorySegmentReader::terms_of(*doc, terms);
    segment->add_terms(static_cast<int32_t>(id), terms->data(), terms->size(), length);
    segment->add_document(static_cast<int32_t>(id), std::move(doc), length);
  }
  std::cerr << "Text index: " << seg_dir << ": "
            << (!has_forward ? "forward_index is missing" : forward_report.damaged ? "forward_index is damaged"
                : !has_inverted ? "inverted_index is missing" : "inverted_index is damaged")
            << "; the directory is rebuilt from its page texts (" << lost.size() - lost_before << " of " << segment_capacity_
            << " pages lost)" << std::endl;
  SealedFiles files;
  segment->encode_sealed(files);
  if (!write_sealed_files(seg_dir, files)) return nullptr;
  if (auto mapped = MappedSegment::open(seg_dir)) return mapped;
  return SealedSegmentReader::load_from_directory(seg_dir);
}
