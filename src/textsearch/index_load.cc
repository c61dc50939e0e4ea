// InvertedIndex: the load of an index directory at start-up, and its recovery.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <unordered_set>

#include "textsearch/index_layout.h"
#include "textsearch/index_repair.h"
#include "textsearch/inverted_index.h"
#include "textsearch/term_groups.h"
#include "textsearch/sealed_segment.h"
#include "textsearch/text_processor.h"

using namespace index_layout;

namespace index_layout {

// True when something exists at `path` but cannot be read as a file (no permission, a folder in
// its place, an I/O error).
bool unreadable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (!S_ISREG(st.st_mode)) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}


}  // namespace index_layout

void InvertedIndex::load_index(const std::string& dir) {
  join_sealing();
  std::unique_lock lock(mutex_);
  finish_sealing(false);
  index_dir_ = dir;
  segments_.clear();
  memory_segment_ = std::make_shared<InMemorySegmentReader>();
  growing_base_.reset();
  unsaved_sealed_.clear();
  growing_records_.clear();
  growing_fresh_ = true;
  read_only_ = false;
  files_.clear();
  {
    std::lock_guard marks(marks_mutex_);
    deleted_ = std::make_shared<DeletionMarks>();
    marks_unsaved_ = false;
  }

  // The numbered directories that exist, ascending.
  std::vector<int64_t> numbers;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (name.size() > 1 && name[0] == '0') continue;
    if (!entry.is_directory(ec)) continue;
    numbers.push_back(std::stoll(name));
  }
  std::sort(numbers.begin(), numbers.end());

  std::string meta;
  int32_t stored_next = 0;
  uint32_t dir_count = 0;
  bool rebuilt = false;
  if (read_whole_file(dir + "/metadata", meta) && meta.size() >= 16 &&
      std::memcmp(meta.data(), kMagic, 8) == 0) {
    BinaryIO::Reader r(meta.data(), meta.size());
    r.skip(8);
    stored_next = static_cast<int32_t>(r.readValue());
    dir_count = r.readValue();
  } else if (unreadable(dir + "/metadata")) {
    read_only_ = true;
    report_read_only();
    return;
  } else if (numbers.empty()) {
    return;  // nothing here yet (or a foreign file): the first flush starts a fresh layout
  } else {
    // Segment directories without usable global metadata: the metadata is rebuilt from them.
    std::cerr << "Text index " << dir << ": the global metadata is missing or damaged; rebuilding "
              << "it from " << numbers.size() << " segment directories" << std::endl;
    dir_count = static_cast<uint32_t>(numbers.back() + 1);
    rebuilt = true;
  }

  // Marks of earlier runs. A damaged file is rebuilt: every page of no whole file is marked
  // again below.
  bool marks_damaged = false;
  std::vector<int32_t> orphans;  // documents to mark: of no whole file, or whose text is lost
  {
    std::string bytes;
    const std::string marks_path = dir + "/" + DeletionMarks::kFileName;
    if (read_whole_file(marks_path, bytes)) {
      if (auto marks = DeletionMarks::decode(bytes)) {
        std::lock_guard lock_marks(marks_mutex_);
        deleted_ = std::make_shared<DeletionMarks>(std::move(*marks));
      } else {
        std::cerr << "Text index " << dir << ": the deletion marks are damaged; they are rebuilt from "
                  << "the file records" << std::endl;
        marks_unsaved_ = true;
        marks_damaged = true;
      }
    } else if (unreadable(marks_path)) {
      read_only_ = true;
    }
  }

  struct Loaded {
    int64_t number;
    std::shared_ptr<ISegmentReader> segment;
    std::shared_ptr<SealedSegmentReader> packed;  // null while the directory is read in place
    bool damaged;
    std::optional<std::vector<FileRecord>> records;
    bool dirty = false;            // its "file_records" has a torn tail
    bool records_changed = false;  // records of files that no longer count were left out
  };
  std::vector<Loaded> loaded;
  int32_t max_id = -1;
  // Sidecars a term group recorded were read whole and checked when the group was built.
  const std::vector<std::optional<SidecarIdentity>> checked = TermGroups::recorded(dir);
  for (int64_t n : numbers) {
    // Directories past the stored count are taken too when they continue the id sequence: a
    // flush that died before its last metadata write.
    const bool beyond = n >= static_cast<int64_t>(dir_count);
    if (beyond && (loaded.empty() ? n != 0 : n != loaded.back().number + 1)) break;
    const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(n));
    SegmentLoadReport report;
    // Full directories are read in place; a growing or damaged one is loaded into memory.
    std::shared_ptr<SealedSegmentReader> packed;
    std::shared_ptr<ISegmentReader> seg;
    if (directory_is_full(seg_dir, segment_capacity_)) {
      const size_t position = segments_.size() + loaded.size();
      seg = MappedSegment::open(seg_dir, position < checked.size() && checked[position] ? &*checked[position] : nullptr);
    }
    if (!seg) {
      packed = SealedSegmentReader::load_from_directory(seg_dir, &report);
      seg = packed;
    }
    // A sealed directory (one before the growing one) with a file missing or damaged is
    // rebuilt from what remains; pages whose text is gone are kept as empty placeholders and
    // marked deleted below, so the directory keeps its run of ids.
    const bool sealed_position = n + 1 < static_cast<int64_t>(dir_count);
    const bool needs_repair =
        sealed_position && (!seg || report.damaged || !metadata_counts(seg_dir, seg->docCount()));
    const bool cannot_read = (!seg || needs_repair) &&
        (unreadable(seg_dir + "/metadata") || unreadable(seg_dir + "/forward_index") ||
         unreadable(seg_dir + "/inverted_index") || unreadable(seg_dir + "/" + file_records::kRecordsName));
    if (cannot_read) {
      std::cerr << "Text index " << dir << ": cannot read " << seg_dir << std::endl;
      read_only_ = true;
      continue;
    }
    if (needs_repair && !read_only_ &&
        (loaded.empty() || loaded.back().segment->docCount() == 0 ||
         loaded.back().segment->maxDocId() < n * static_cast<int64_t>(segment_capacity_))) {
      if (auto repaired = repair_sealed_directory(seg_dir, n, orphans)) {
        seg = std::move(repaired);
        packed.reset();
        report = SegmentLoadReport{};
      }
    }
    if (!seg) continue;  // a directory whose first write did not complete
    if (seg->docCount() > 0 && seg->minDocId() <= max_id) {
      // Overlapping ids: a stray directory from an earlier layout; never mix it in.
      std::cerr << "Text index: skipping " << seg_dir << ": its document ids overlap earlier segments"
                << std::endl;
      continue;
    }
    if (beyond && seg->docCount() > 0 && seg->minDocId() != max_id + 1) break;
    if (seg->docCount() > 0) max_id = seg->maxDocId();
    Loaded l{n, std::move(seg), std::move(packed), report.damaged, std::nullopt};
    std::string bytes;
    if (read_whole_file(seg_dir + "/" + file_records::kRecordsName, bytes)) {
      bool torn = false;
      l.records = file_records::decode(bytes, &torn);
      if (!l.records) {
        std::cerr << "Text index: the file records of " << seg_dir << " are damaged" << std::endl;
        l.records.emplace();
      }
      if (torn) l.dirty = true;
    } else if (unreadable(seg_dir + "/" + file_records::kRecordsName)) {
      std::cerr << "Text index " << dir << ": cannot read " << seg_dir << std::endl;
      read_only_ = true;
    }
    loaded.push_back(std::move(l));
  }

  // Files against their documents. Every finished file has a record naming its run of ids; a
  // file whose documents are not all there (a kill between the writes of one flush, the first
  // pages of a file sealed before it was finished, pages whose text was lost) no longer counts:
  // its pages are marked deleted and it is read again next time. Nothing is removed from a
  // directory, so ids stay dense and every sealed directory keeps its run of ids.
  bool has_records = std::any_of(loaded.begin(), loaded.end(), [](const Loaded& l) { return l.records.has_value(); });
  std::vector<const ISegmentReader*> by_id;  // the non-empty segments, ascending ids
  for (const auto& l : loaded) {
    if (l.segment->docCount() > 0) by_id.push_back(l.segment.get());
  }
  // The file hash of a document (empty when there is none); never reads page texts.
  auto hash_at = [&](int32_t id) -> std::string_view {
    auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                               [](const ISegmentReader* s, int32_t v) { return s->maxDocId() < v; });
    if (it == by_id.end() || (*it)->minDocId() > id) return {};
    return (*it)->fileHashOf(id);
  };
  // Directories without "file_records" (lost, or an index written by another writer of the
  // format, which has none at all): their files are taken from the documents' hashes.
  const bool foreign = !has_records && !fs_exists(dir + "/" + kFileListName);
  if (has_records || foreign) {
    std::vector<int32_t> uncovered;
    std::vector<size_t> without;  // indexes into loaded
    for (size_t k = 0; k < loaded.size(); ++k) {
      if (!loaded[k].records && loaded[k].segment->docCount() > 0) without.push_back(k);
    }
    if (!without.empty()) {
      std::vector<FileRecord> open_records;
      std::vector<std::pair<int64_t, int64_t>> closed_runs;
      for (const auto& l : loaded) {
        for (const auto& r : l.records.value_or(std::vector<FileRecord>{})) {
          if (r.open()) {
            open_records.push_back(r);
          } else {
            closed_runs.emplace_back(r.first_id, static_cast<int64_t>(r.first_id) + r.count);
          }
        }
      }
      for (size_t k : without) {
        std::vector<int32_t> ids;
        loaded[k].segment->collectAllDocIds(ids);
        for (int32_t id : ids) {
          if (std::none_of(closed_runs.begin(), closed_runs.end(),
                           [&](const auto& run) { return id >= run.first && id < run.second; })) {
            uncovered.push_back(id);
          }
        }
      }
      std::map<std::string, std::string> path_of_hash = file_list_by_hash(dir);
      std::vector<FileRecord> derived = derive_file_records(uncovered, hash_at, open_records,
          [&](const std::string& hash, int32_t first_id) -> std::string {
            auto it = path_of_hash.find(hash);
            if (it != path_of_hash.end()) return it->second;
            auto doc = [&]() -> std::shared_ptr<const Document> {
              for (const ISegmentReader* seg : by_id) {
                if (auto d = seg->getDocument(first_id)) return d;
              }
              return nullptr;
            }();
            return stand_in_path(doc ? doc->filename : std::string(), hash);
          });
      // A derived record lives in the directory that holds its last page.
      for (size_t k : without) loaded[k].records.emplace();
      for (auto& r : derived) {
        const int64_t last = static_cast<int64_t>(r.first_id) + r.count - 1;
        for (size_t k : without) {
          if (loaded[k].segment->minDocId() <= last && last <= loaded[k].segment->maxDocId()) {
            loaded[k].records->push_back(r);
            break;
          }
        }
      }
      for (size_t k : without) {
        const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(loaded[k].number));
        if (!read_only_ && !write_file_atomically(seg_dir + "/" + file_records::kRecordsName,
                                                  file_records::encode_all(*loaded[k].records))) {
          std::cerr << "Text index: cannot write the file records of " << seg_dir << std::endl;
        }
      }
      std::cerr << "Text index " << dir << ": " << without.size()
                << " segment director" << (without.size() == 1 ? "y has" : "ies have")
                << " no file records; rebuilt them from the documents (" << derived.size() << " file(s))"
                << std::endl;
      has_records = true;
    }
  }
  // A directory read in place answers through its sidecar, which is derived data: a damaged one
  // could name hashes its files do not hold, and a file it seems to cut short would be dropped
  // whole. Before a record is judged incomplete, the directories read in place that hold its ids
  // are opened again from their own files (the sidecar rebuilt); true when any was.
  std::unordered_set<int64_t> reopened;
  auto reopen_from_files = [&](int64_t first, int64_t end) {
    bool any = false;
    for (auto& l : loaded) {
      if (l.packed || l.segment->docCount() == 0 || reopened.count(l.number)) continue;
      if (l.segment->maxDocId() < first || l.segment->minDocId() >= end) continue;
      reopened.insert(l.number);
      const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(l.number));
      std::shared_ptr<ISegmentReader> again;
      if (!read_only_) {
        std::error_code ec;
        std::filesystem::remove(seg_dir + "/" + MappedSegment::kSidecarName, ec);
        if (!ec) again = MappedSegment::open(seg_dir);
      }
      if (!again) {
        l.packed = SealedSegmentReader::load_from_directory(seg_dir);
        again = l.packed;
      }
      if (!again || again->docCount() == 0) continue;
      std::replace(by_id.begin(), by_id.end(), static_cast<const ISegmentReader*>(l.segment.get()),
                   static_cast<const ISegmentReader*>(again.get()));
      l.segment = std::move(again);
      any = true;
    }
    return any;
  };
  const DeletionMarks& marked = *deleted_;
  auto whole_file = [&](const FileRecord& r) {
    bool whole = static_cast<int64_t>(r.first_id) + r.count <= static_cast<int64_t>(max_id) + 1;
    for (uint32_t k = 0; whole && k < r.count; ++k) {
      const int32_t id = r.first_id + static_cast<int32_t>(k);
      const std::string_view h = hash_at(id);
      whole = !h.empty() && h == r.hash && !marked.contains(id);
    }
    return whole;
  };
  std::vector<FileRecord> complete;
  std::vector<std::string> partial_paths;  // files that no longer count, for the console
  if (has_records) {
    std::unordered_set<int32_t> closed_starts;
    for (const auto& l : loaded) {
      for (const auto& r : l.records.value_or(std::vector<FileRecord>{})) {
        if (!r.open()) closed_starts.insert(r.first_id);
      }
    }
    std::unordered_set<std::string> complete_hashes;
    for (auto& l : loaded) {
      if (!l.records) continue;
      std::vector<FileRecord> kept;
      for (const auto& r : *l.records) {
        if (r.open()) {
          if (closed_starts.count(r.first_id)) continue;  // the file was finished after all
          for (int64_t id = r.first_id; id <= max_id; ++id) {
            if (id != r.first_id && closed_starts.count(static_cast<int32_t>(id))) break;
            const std::string_view h = hash_at(static_cast<int32_t>(id));
            if (h.empty() || h != r.hash) break;
            orphans.push_back(static_cast<int32_t>(id));
          }
          partial_paths.push_back(r.path);
          l.records_changed = true;
          continue;
        }
        bool whole = whole_file(r);
        if (!whole && reopen_from_files(r.first_id, static_cast<int64_t>(r.first_id) + r.count)) whole = whole_file(r);
        if (whole && complete_hashes.insert(r.hash).second) {
          kept.push_back(r);
          complete.push_back(r);
          continue;
        }
        // Partial, marked deleted already (a file that is gone), or a second copy of content
        // already indexed: its pages no longer count.
        const int64_t end = std::min<int64_t>(static_cast<int64_t>(r.first_id) + r.count, static_cast<int64_t>(max_id) + 1);
        for (int64_t id = r.first_id; id < end; ++id) {
          const std::string_view h = hash_at(static_cast<int32_t>(id));
          if (!h.empty() && h == r.hash) orphans.push_back(static_cast<int32_t>(id));
        }
        if (!whole && marked.count_in(r.first_id, static_cast<int32_t>(std::min<int64_t>(
                          static_cast<int64_t>(r.first_id) + r.count - 1, INT32_MAX))) < r.count) {
          partial_paths.push_back(r.path);
        }
        l.records_changed = true;
      }
      *l.records = std::move(kept);
    }
    // Without the marks of earlier runs, every document of no whole file is marked: besides the
    // pages found above, the pages of files that were taken out.
    if (marks_damaged) {
      std::vector<char> covered(static_cast<size_t>(max_id + 1), 0);
      for (const auto& r : complete) std::fill_n(covered.begin() + r.first_id, r.count, 1);
      std::vector<int32_t> ids;
      for (const ISegmentReader* seg : by_id) {
        ids.clear();
        seg->collectAllDocIds(ids);
        for (int32_t id : ids) {
          if (!covered[static_cast<size_t>(id)]) orphans.push_back(id);
        }
      }
    }
    if (!partial_paths.empty()) {
      std::sort(partial_paths.begin(), partial_paths.end());
      partial_paths.erase(std::unique(partial_paths.begin(), partial_paths.end()), partial_paths.end());
      std::cerr << "Text index " << dir << ": " << partial_paths.size()
                << " file(s) were only partly written or lost pages; their pages no longer count and they "
                << "will be read again:";
      for (const auto& p : partial_paths) std::cerr << "\n  " << p;
      std::cerr << std::endl;
    }
  }
  // The marks go down before the records that no longer name those pages are rewritten: a kill
  // in between finds the same records again and marks the same pages.
  const size_t marked_before = deleted_->size();
  const bool marks_added = add_marks(orphans);
  const bool marks_written = read_only_ || write_deletion_marks(dir);
  if (marks_added) {
    std::cerr << "Text index " << dir << ": " << deletion_marks()->size() - marked_before
              << " page(s) marked deleted" << std::endl;
  }
  for (auto& l : loaded) {
    if (!l.records || (!l.records_changed && !l.dirty) || read_only_ || !marks_written) continue;
    const std::string seg_dir = segment_dir(dir, static_cast<int32_t>(l.number));
    if (!write_file_atomically(seg_dir + "/" + file_records::kRecordsName, file_records::encode_all(*l.records))) {
      std::cerr << "Text index: cannot rewrite the file records of " << seg_dir << std::endl;
    }
  }

  bool growing = false;
  for (size_t k = 0; k < loaded.size(); ++k) {
    auto& l = loaded[k];
    const bool last = k + 1 == loaded.size();
    if (!last || l.number < static_cast<int64_t>(dir_count) - 1 ||
        l.segment->docCount() >= segment_capacity_) {
      // An empty directory adds nothing; leaving it out keeps the id ranges ascending.
      if (l.segment->docCount() > 0) segments_.push_back(l.segment);
      continue;
    }
    // The growing directory goes back into memory, and later flushes append to it.
    growing = true;
    segment_number_ = static_cast<int32_t>(l.number);
    if (!l.packed) l.packed = SealedSegmentReader::load_from_directory(segment_dir(dir, segment_number_));
    if (!l.packed) l.packed = SealedSegmentReader::load_from_bytes({}, {});
    const SealedSegmentReader& s = *l.packed;
    last_flushed_id_ = s.docCount() > 0 ? s.maxDocId() : -1;
    flushed_count_ = static_cast<uint32_t>(s.docCount());
    growing_records_ = l.records.value_or(std::vector<FileRecord>{});
    growing_fresh_ = false;
    if (!l.damaged) {
      growing_base_ = l.packed;
    } else {
      memory_segment_->absorb_front(s);
      // Drop the torn tail on disk too, so the next flush appends after whole records.
      std::cerr << "Text index: repairing " << segment_dir(dir, segment_number_) << std::endl;
      if (read_only_ || !rewrite_growing_directory()) {
        // The next flush then writes the whole segment afresh.
        last_flushed_id_ = -1;
        flushed_count_ = 0;
        growing_fresh_ = true;
      } else {
        memory_segment_->mark_flushed();
      }
    }
  }
  if (!growing) {
    segment_number_ = loaded.empty() ? 0 : static_cast<int32_t>(loaded.back().number + 1);
    last_flushed_id_ = -1;
    flushed_count_ = 0;
  }
  // Ids the global metadata counts whose documents never reached the disk (a kill after the
  // metadata of a seal went down, before the next flush) are never given out again (a vector may
  // still name them): they become empty placeholders, marked deleted, so ids stay dense.
  if (stored_next > max_id + 1 && !read_only_ &&
      growing_doc_count() + static_cast<uint64_t>(stored_next - max_id - 1) <= segment_capacity_) {
    std::vector<int32_t> gap;
    for (int32_t id = max_id + 1; id < stored_next; ++id) {
      auto placeholder = std::make_shared<const Document>();
      const std::vector<InMemorySegmentReader::TermOccurrences>* terms = nullptr;
      InMemorySegmentReader::terms_of(*placeholder, terms);
      memory_segment_->add_terms(id, terms->data(), terms->size(), 0);
      memory_segment_->add_document(id, std::move(placeholder), 0);
      gap.push_back(id);
    }
    add_marks(gap);
    write_deletion_marks(dir);
  }
  next_doc_id_.store(std::max(stored_next, max_id + 1));

  if (has_records) {
    files_.load_complete(complete);
  } else {
    std::string listing;
    if (read_whole_file(dir + "/" + kFileListName, listing)) files_.load_listing(listing);
  }
  load_failed_list(dir);
  read_whole_file(dir + "/" + kFileListName, last_file_list_);
  if (read_only_) {
    report_read_only();
  } else {
    // What was rebuilt or repaired goes back to disk at once.
    if (rebuilt) save_global_metadata(dir);
    write_file_list(dir);
  }
  // The load's scratch memory goes back to the system, and the pages of the segments read in
  // place that it touched stay only in the system's file cache.
  for (const auto& segment : segments_) {
    if (const auto* mapped = dynamic_cast<const MappedSegment*>(segment.get())) mapped->release_resident();
  }
  term_groups_->update(dir, segments_, read_only_);
  ::malloc_trim(0);
}

void InvertedIndex::load_failed_list(const std::string& dir) {
  std::string bytes;
  if (!read_whole_file(dir + "/" + file_records::kFailedName, bytes)) return;
  std::optional<std::vector<FailedFile>> failed = file_records::decode_failed(bytes);
  if (!failed) {
    std::cerr << "Text index " << dir << ": the list of files that could not be read is damaged; "
              << "it starts empty" << std::endl;
    return;
  }
  last_failed_list_ = bytes;
  files_.load_failed(std::move(*failed));
}
