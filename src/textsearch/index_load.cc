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
#include <atomic>
#include <map>
#include <thread>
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

// The load of one index directory, step by step. Its state is what one step leaves for the next.
class IndexLoader {
 public:
  IndexLoader(InvertedIndex& index, const std::string& dir) : ix_(index), dir_(dir) {}
  void run();

 private:
  struct Loaded {
    int64_t number;
    std::shared_ptr<ISegmentReader> segment;
    std::shared_ptr<SealedSegmentReader> packed;  // null while the directory is read in place
    bool damaged;
    std::optional<std::vector<FileRecord>> records;
    bool dirty = false;            // its "file_records" has a torn tail
    bool records_changed = false;  // records of files that no longer count were left out
  };

  void reset_index();
  void list_directories();
  bool read_global_metadata();  // false: nothing more to load
  void read_deletion_marks();
  void load_directories();
  // Opens the full directories and reads their file records on a few threads at once: on a cold
  // start each directory costs several small reads, and waiting for them one after another is
  // most of the load.
  void open_ahead();
  // One numbered directory; false when the directories after it are not taken either.
  bool load_directory(int64_t n);
  void read_records(Loaded& l, const std::string& seg_dir);
  void index_by_id();
  std::string_view hash_at(int32_t id) const;
  void rebuild_missing_records();
  bool reopen_from_files(int64_t first, int64_t end);
  bool whole_file(const FileRecord& r) const;
  void reconcile_files();
  void judge_records(Loaded& l, const std::unordered_set<int32_t>& closed_starts,
                     std::unordered_set<std::string>& complete_hashes);
  void mark_pages_of_no_whole_file();
  void report_partial_files();
  void write_marks_and_records();
  void take_segments();
  void take_growing_directory(Loaded& l);
  void fill_id_gap();
  void finish();

  InvertedIndex& ix_;
  const std::string dir_;
  std::vector<int64_t> numbers_;  // the numbered directories that exist, ascending
  int32_t stored_next_ = 0;
  uint32_t dir_count_ = 0;
  bool rebuilt_ = false;           // the global metadata was rebuilt from the directories
  bool marks_damaged_ = false;
  std::vector<int32_t> orphans_;   // documents to mark: of no whole file, or whose text is lost
  std::vector<Loaded> loaded_;
  // What open_ahead found for each directory it took (by its number): the directory read in
  // place (null when it is not full or could not be opened so), and its file records' bytes.
  struct Opened {
    bool full = false;
    std::shared_ptr<MappedSegment> segment;
    bool records_read = false;
    std::string records;
  };
  std::map<int64_t, Opened> opened_;
  int32_t max_id_ = -1;
  std::vector<const ISegmentReader*> by_id_;  // the non-empty segments, ascending ids
  bool has_records_ = false;
  std::unordered_set<int64_t> reopened_;
  std::vector<FileRecord> complete_;
  std::vector<std::string> partial_paths_;  // files that no longer count, for the console
};

void InvertedIndex::load_index(const std::string& dir) {
  join_sealing();
  std::unique_lock lock(mutex_);
  finish_sealing(false);
  IndexLoader(*this, dir).run();
}

void IndexLoader::run() {
  reset_index();
  list_directories();
  if (!read_global_metadata()) return;
  read_deletion_marks();
  load_directories();
  index_by_id();
  rebuild_missing_records();
  reconcile_files();
  write_marks_and_records();
  take_segments();
  fill_id_gap();
  finish();
}

void IndexLoader::reset_index() {
  ix_.writer_.index_dir_ = dir_;
  ix_.segments_.clear();
  ix_.memory_segment_ = std::make_shared<InMemorySegmentReader>();
  ix_.growing_base_.reset();
  ix_.writer_.unsaved_sealed_.clear();
  ix_.writer_.growing_records_.clear();
  ix_.writer_.growing_fresh_ = true;
  ix_.writer_.growing_ours_ = false;
  ix_.read_only_ = false;
  ix_.files_.clear();
  std::lock_guard marks(ix_.marks_mutex_);
  ix_.deleted_ = std::make_shared<DeletionMarks>();
  ix_.writer_.marks_unsaved_ = false;
}

void IndexLoader::list_directories() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (name.size() > 1 && name[0] == '0') continue;
    if (!entry.is_directory(ec)) continue;
    numbers_.push_back(std::stoll(name));
  }
  std::sort(numbers_.begin(), numbers_.end());
}

bool IndexLoader::read_global_metadata() {
  std::string meta;
  if (read_whole_file(dir_ + "/metadata", meta) && meta.size() >= 16 && std::memcmp(meta.data(), kMagic, 8) == 0) {
    BinaryIO::Reader r(meta.data(), meta.size());
    r.skip(8);
    stored_next_ = static_cast<int32_t>(r.readValue());
    dir_count_ = r.readValue();
    return true;
  }
  if (unreadable(dir_ + "/metadata")) {
    ix_.read_only_ = true;
    ix_.report_read_only();
    return false;
  }
  if (numbers_.empty()) return false;  // nothing here yet (or a foreign file): the first flush starts afresh
  // Segment directories without usable global metadata: the metadata is rebuilt from them.
  std::cerr << "Text index " << dir_ << ": the global metadata is missing or damaged; rebuilding "
            << "it from " << numbers_.size() << " segment directories" << std::endl;
  dir_count_ = static_cast<uint32_t>(numbers_.back() + 1);
  rebuilt_ = true;
  return true;
}

void IndexLoader::read_deletion_marks() {
  // Marks of earlier runs. A damaged file is rebuilt: every page of no whole file is marked
  // again below.
  std::string bytes;
  const std::string marks_path = dir_ + "/" + DeletionMarks::kFileName;
  if (read_whole_file(marks_path, bytes)) {
    if (auto marks = DeletionMarks::decode(bytes)) {
      std::lock_guard lock_marks(ix_.marks_mutex_);
      ix_.deleted_ = std::make_shared<DeletionMarks>(std::move(*marks));
    } else {
      std::cerr << "Text index " << dir_ << ": the deletion marks are damaged; they are rebuilt from "
                << "the file records" << std::endl;
      ix_.writer_.marks_unsaved_ = true;
      marks_damaged_ = true;
    }
  } else if (unreadable(marks_path)) {
    ix_.read_only_ = true;
  }
}

void IndexLoader::open_ahead() {
  // Only the directories the loop below always reaches (those within the stored count); the
  // threads write nothing but a sidecar that the loop would have written too.
  std::vector<int64_t> todo;
  for (int64_t n : numbers_) {
    if (n < static_cast<int64_t>(dir_count_)) todo.push_back(n);
  }
  constexpr size_t kThreads = 8;
  if (todo.size() < 2) return;
  std::vector<Opened> results(todo.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < todo.size();) {
      const std::string seg_dir = segment_dir(dir_, static_cast<int32_t>(todo[k]));
      Opened& o = results[k];
      o.full = directory_is_full(seg_dir, ix_.segment_capacity_);
      if (o.full) o.segment = MappedSegment::open(seg_dir);
      o.records_read = read_whole_file(seg_dir + "/" + file_records::kRecordsName, o.records);
    }
  };
  std::vector<std::thread> threads;
  const size_t count = std::min(kThreads, todo.size());
  try {
    for (size_t t = 1; t < count; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads (or none but this one) do the same work.
  }
  work();
  for (auto& t : threads) t.join();
  for (size_t k = 0; k < todo.size(); ++k) opened_.emplace(todo[k], std::move(results[k]));
}

void IndexLoader::load_directories() {
  open_ahead();
  for (int64_t n : numbers_) {
    if (!load_directory(n)) break;
  }
}

bool IndexLoader::load_directory(int64_t n) {
  // Directories past the stored count are taken too when they continue the id sequence: a
  // flush that died before its last metadata write.
  const bool beyond = n >= static_cast<int64_t>(dir_count_);
  if (beyond && (loaded_.empty() ? n != 0 : n != loaded_.back().number + 1)) return false;
  const std::string seg_dir = segment_dir(dir_, static_cast<int32_t>(n));
  SegmentLoadReport report;
  // Full directories are read in place; a growing or damaged one is loaded into memory.
  std::shared_ptr<SealedSegmentReader> packed;
  std::shared_ptr<ISegmentReader> seg;
  auto ahead = opened_.find(n);
  if (ahead != opened_.end()) {
    seg = std::move(ahead->second.segment);
  } else if (directory_is_full(seg_dir, ix_.segment_capacity_)) {
    seg = MappedSegment::open(seg_dir);
  }
  if (!seg) {
    packed = SealedSegmentReader::load_from_directory(seg_dir, &report);
    seg = packed;
  }
  // A sealed directory (one before the growing one) with a file missing or damaged is
  // rebuilt from what remains; pages whose text is gone are kept as empty placeholders and
  // marked deleted below, so the directory keeps its run of ids.
  const bool sealed_position = n + 1 < static_cast<int64_t>(dir_count_);
  const bool needs_repair = sealed_position && (!seg || report.damaged || !metadata_counts(seg_dir, seg->docCount()));
  const bool cannot_read = (!seg || needs_repair) &&
      (unreadable(seg_dir + "/metadata") || unreadable(seg_dir + "/forward_index") ||
       unreadable(seg_dir + "/inverted_index") || unreadable(seg_dir + "/" + file_records::kRecordsName));
  if (cannot_read) {
    std::cerr << "Text index " << dir_ << ": cannot read " << seg_dir << std::endl;
    ix_.read_only_ = true;
    return true;
  }
  if (needs_repair && !ix_.read_only_ &&
      (loaded_.empty() || loaded_.back().segment->docCount() == 0 ||
       loaded_.back().segment->maxDocId() < n * static_cast<int64_t>(ix_.segment_capacity_))) {
    if (auto repaired = ix_.repair_sealed_directory(seg_dir, n, orphans_)) {
      seg = std::move(repaired);
      packed.reset();
      opened_.erase(n);  // the repair may have written its records: they are read afresh
      report = SegmentLoadReport{};
    }
  }
  if (!seg) return true;  // a directory whose first write did not complete
  if (seg->docCount() > 0 && seg->minDocId() <= max_id_) {
    // Overlapping ids: a stray directory from an earlier layout; never mix it in.
    std::cerr << "Text index: skipping " << seg_dir << ": its document ids overlap earlier segments" << std::endl;
    return true;
  }
  if (beyond && seg->docCount() > 0 && seg->minDocId() != max_id_ + 1) return false;
  if (seg->docCount() > 0) max_id_ = seg->maxDocId();
  Loaded l{n, std::move(seg), std::move(packed), report.damaged, std::nullopt};
  read_records(l, seg_dir);
  loaded_.push_back(std::move(l));
  return true;
}

void IndexLoader::read_records(Loaded& l, const std::string& seg_dir) {
  std::string bytes;
  bool read = false;
  auto ahead = opened_.find(l.number);
  if (ahead != opened_.end()) {
    read = ahead->second.records_read;
    bytes = std::move(ahead->second.records);
    opened_.erase(ahead);
  } else {
    read = read_whole_file(seg_dir + "/" + file_records::kRecordsName, bytes);
  }
  if (read) {
    bool torn = false;
    l.records = file_records::decode(bytes, &torn);
    if (!l.records) {
      std::cerr << "Text index: the file records of " << seg_dir << " are damaged" << std::endl;
      l.records.emplace();
    }
    if (torn) l.dirty = true;
  } else if (unreadable(seg_dir + "/" + file_records::kRecordsName)) {
    std::cerr << "Text index " << dir_ << ": cannot read " << seg_dir << std::endl;
    ix_.read_only_ = true;
  }
}

void IndexLoader::index_by_id() {
  has_records_ = std::any_of(loaded_.begin(), loaded_.end(), [](const Loaded& l) { return l.records.has_value(); });
  for (const auto& l : loaded_) {
    if (l.segment->docCount() > 0) by_id_.push_back(l.segment.get());
  }
}

std::string_view IndexLoader::hash_at(int32_t id) const {
  // The file hash of a document (empty when there is none); never reads page texts.
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [](const ISegmentReader* s, int32_t v) { return s->maxDocId() < v; });
  if (it == by_id_.end() || (*it)->minDocId() > id) return {};
  return (*it)->fileHashOf(id);
}

void IndexLoader::rebuild_missing_records() {
  // Directories without "file_records" (lost, or an index written by another writer of the
  // format, which has none at all): their files are taken from the documents' hashes.
  const bool foreign = !has_records_ && !fs_exists(dir_ + "/" + kFileListName);
  if (!has_records_ && !foreign) return;
  std::vector<size_t> without;  // indexes into loaded_
  for (size_t k = 0; k < loaded_.size(); ++k) {
    if (!loaded_[k].records && loaded_[k].segment->docCount() > 0) without.push_back(k);
  }
  if (without.empty()) return;
  std::vector<FileRecord> open_records;
  std::vector<std::pair<int64_t, int64_t>> closed_runs;
  for (const auto& l : loaded_) {
    for (const auto& r : l.records.value_or(std::vector<FileRecord>{})) {
      if (r.open()) {
        open_records.push_back(r);
      } else {
        closed_runs.emplace_back(r.first_id, static_cast<int64_t>(r.first_id) + r.count);
      }
    }
  }
  std::vector<int32_t> uncovered;
  for (size_t k : without) {
    std::vector<int32_t> ids;
    loaded_[k].segment->collectAllDocIds(ids);
    for (int32_t id : ids) {
      if (std::none_of(closed_runs.begin(), closed_runs.end(),
                       [&](const auto& run) { return id >= run.first && id < run.second; })) {
        uncovered.push_back(id);
      }
    }
  }
  std::map<std::string, std::string> path_of_hash = file_list_by_hash(dir_);
  std::vector<FileRecord> derived = derive_file_records(
      uncovered, [this](int32_t id) { return hash_at(id); }, open_records,
      [&](const std::string& hash, int32_t first_id) -> std::string {
        auto it = path_of_hash.find(hash);
        if (it != path_of_hash.end()) return it->second;
        std::shared_ptr<const Document> doc;
        for (const ISegmentReader* seg : by_id_) {
          if ((doc = seg->getDocument(first_id))) break;
        }
        return stand_in_path(doc ? doc->filename : std::string(), hash);
      });
  // A derived record lives in the directory that holds its last page.
  for (size_t k : without) loaded_[k].records.emplace();
  for (auto& r : derived) {
    const int64_t last = static_cast<int64_t>(r.first_id) + r.count - 1;
    for (size_t k : without) {
      if (loaded_[k].segment->minDocId() <= last && last <= loaded_[k].segment->maxDocId()) {
        loaded_[k].records->push_back(r);
        break;
      }
    }
  }
  for (size_t k : without) {
    const std::string seg_dir = segment_dir(dir_, static_cast<int32_t>(loaded_[k].number));
    if (!ix_.read_only_ && !write_file_atomically(seg_dir + "/" + file_records::kRecordsName,
                                                  file_records::encode_all(*loaded_[k].records))) {
      std::cerr << "Text index: cannot write the file records of " << seg_dir << std::endl;
    }
  }
  std::cerr << "Text index " << dir_ << ": " << without.size() << " segment director"
            << (without.size() == 1 ? "y has" : "ies have") << " no file records; rebuilt them from the documents ("
            << derived.size() << " file(s))" << std::endl;
  has_records_ = true;
}

bool IndexLoader::reopen_from_files(int64_t first, int64_t end) {
  // A directory read in place answers through its sidecar, which is derived data: a damaged one
  // could name hashes its files do not hold, and a file it seems to cut short would be dropped
  // whole. Before a record is judged incomplete, the directories read in place that hold its ids
  // are opened again from their own files (the sidecar rebuilt); true when any was.
  bool any = false;
  for (auto& l : loaded_) {
    if (l.packed || l.segment->docCount() == 0 || reopened_.count(l.number)) continue;
    if (l.segment->maxDocId() < first || l.segment->minDocId() >= end) continue;
    reopened_.insert(l.number);
    const std::string seg_dir = segment_dir(dir_, static_cast<int32_t>(l.number));
    std::shared_ptr<ISegmentReader> again;
    if (!ix_.read_only_) {
      std::error_code ec;
      std::filesystem::remove(seg_dir + "/" + MappedSegment::kSidecarName, ec);
      if (!ec) again = MappedSegment::open(seg_dir);
    }
    if (!again) {
      l.packed = SealedSegmentReader::load_from_directory(seg_dir);
      again = l.packed;
    }
    if (!again || again->docCount() == 0) continue;
    std::replace(by_id_.begin(), by_id_.end(), static_cast<const ISegmentReader*>(l.segment.get()),
                 static_cast<const ISegmentReader*>(again.get()));
    l.segment = std::move(again);
    any = true;
  }
  return any;
}

bool IndexLoader::whole_file(const FileRecord& r) const {
  const DeletionMarks& marked = *ix_.deleted_;
  bool whole = static_cast<int64_t>(r.first_id) + r.count <= static_cast<int64_t>(max_id_) + 1;
  for (uint32_t k = 0; whole && k < r.count; ++k) {
    const int32_t id = r.first_id + static_cast<int32_t>(k);
    const std::string_view h = hash_at(id);
    whole = !h.empty() && h == r.hash && !marked.contains(id);
  }
  return whole;
}

void IndexLoader::reconcile_files() {
  // Files against their documents. Every finished file has a record naming its run of ids; a
  // file whose documents are not all there (a kill between the writes of one flush, the first
  // pages of a file sealed before it was finished, pages whose text was lost) no longer counts:
  // its pages are marked deleted and it is read again next time. Nothing is removed from a
  // directory, so ids stay dense and every sealed directory keeps its run of ids.
  if (!has_records_) return;
  std::unordered_set<int32_t> closed_starts;
  for (const auto& l : loaded_) {
    for (const auto& r : l.records.value_or(std::vector<FileRecord>{})) {
      if (!r.open()) closed_starts.insert(r.first_id);
    }
  }
  std::unordered_set<std::string> complete_hashes;
  for (auto& l : loaded_) {
    if (l.records) judge_records(l, closed_starts, complete_hashes);
  }
  if (marks_damaged_) mark_pages_of_no_whole_file();
  report_partial_files();
}

void IndexLoader::judge_records(Loaded& l, const std::unordered_set<int32_t>& closed_starts,
                                std::unordered_set<std::string>& complete_hashes) {
  const DeletionMarks& marked = *ix_.deleted_;
  std::vector<FileRecord> kept;
  for (const auto& r : *l.records) {
    if (r.open()) {
      if (closed_starts.count(r.first_id)) continue;  // the file was finished after all
      for (int64_t id = r.first_id; id <= max_id_; ++id) {
        if (id != r.first_id && closed_starts.count(static_cast<int32_t>(id))) break;
        const std::string_view h = hash_at(static_cast<int32_t>(id));
        if (h.empty() || h != r.hash) break;
        orphans_.push_back(static_cast<int32_t>(id));
      }
      partial_paths_.push_back(r.path);
      l.records_changed = true;
      continue;
    }
    bool whole = whole_file(r);
    if (!whole && reopen_from_files(r.first_id, static_cast<int64_t>(r.first_id) + r.count)) whole = whole_file(r);
    if (whole && complete_hashes.insert(r.hash).second) {
      kept.push_back(r);
      complete_.push_back(r);
      continue;
    }
    // Partial, marked deleted already (a file that is gone), or a second copy of content
    // already indexed: its pages no longer count.
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(r.first_id) + r.count, static_cast<int64_t>(max_id_) + 1);
    for (int64_t id = r.first_id; id < end; ++id) {
      const std::string_view h = hash_at(static_cast<int32_t>(id));
      if (!h.empty() && h == r.hash) orphans_.push_back(static_cast<int32_t>(id));
    }
    if (!whole && marked.count_in(r.first_id, static_cast<int32_t>(std::min<int64_t>(
                                                 static_cast<int64_t>(r.first_id) + r.count - 1, INT32_MAX))) < r.count) {
      partial_paths_.push_back(r.path);
    }
    l.records_changed = true;
  }
  *l.records = std::move(kept);
}

void IndexLoader::mark_pages_of_no_whole_file() {
  // Without the marks of earlier runs, every document of no whole file is marked: besides the
  // pages found above, the pages of files that were taken out.
  std::vector<char> covered(static_cast<size_t>(max_id_ + 1), 0);
  for (const auto& r : complete_) std::fill_n(covered.begin() + r.first_id, r.count, 1);
  std::vector<int32_t> ids;
  for (const ISegmentReader* seg : by_id_) {
    ids.clear();
    seg->collectAllDocIds(ids);
    for (int32_t id : ids) {
      if (!covered[static_cast<size_t>(id)]) orphans_.push_back(id);
    }
  }
}

void IndexLoader::report_partial_files() {
  if (partial_paths_.empty()) return;
  std::sort(partial_paths_.begin(), partial_paths_.end());
  partial_paths_.erase(std::unique(partial_paths_.begin(), partial_paths_.end()), partial_paths_.end());
  std::cerr << "Text index " << dir_ << ": " << partial_paths_.size()
            << " file(s) were only partly written or lost pages; their pages no longer count and they "
            << "will be read again:";
  for (const auto& p : partial_paths_) std::cerr << "\n  " << p;
  std::cerr << std::endl;
}

void IndexLoader::write_marks_and_records() {
  // The marks go down before the records that no longer name those pages are rewritten: a kill
  // in between finds the same records again and marks the same pages.
  const size_t marked_before = ix_.deleted_->size();
  const bool marks_added = ix_.add_marks(orphans_);
  const bool marks_written = ix_.read_only_ || ix_.write_deletion_marks(dir_);
  if (marks_added) {
    std::cerr << "Text index " << dir_ << ": " << ix_.deletion_marks()->size() - marked_before
              << " page(s) marked deleted" << std::endl;
  }
  for (auto& l : loaded_) {
    if (!l.records || (!l.records_changed && !l.dirty) || ix_.read_only_ || !marks_written) continue;
    const std::string seg_dir = segment_dir(dir_, static_cast<int32_t>(l.number));
    if (!write_file_atomically(seg_dir + "/" + file_records::kRecordsName, file_records::encode_all(*l.records))) {
      std::cerr << "Text index: cannot rewrite the file records of " << seg_dir << std::endl;
    }
  }
}

void IndexLoader::take_segments() {
  bool growing = false;
  for (size_t k = 0; k < loaded_.size(); ++k) {
    auto& l = loaded_[k];
    const bool last = k + 1 == loaded_.size();
    if (!last || l.number < static_cast<int64_t>(dir_count_) - 1 || l.segment->docCount() >= ix_.segment_capacity_) {
      // An empty directory adds nothing; leaving it out keeps the id ranges ascending.
      if (l.segment->docCount() > 0) ix_.segments_.push_back(l.segment);
      continue;
    }
    growing = true;
    take_growing_directory(l);
  }
  if (!growing) {
    ix_.writer_.start_growing_directory(loaded_.empty() ? 0 : static_cast<int32_t>(loaded_.back().number + 1));
  }
}

void IndexLoader::take_growing_directory(Loaded& l) {
  // The growing directory goes back into memory, and later flushes append to it.
  ix_.writer_.segment_number_ = static_cast<int32_t>(l.number);
  if (!l.packed) l.packed = SealedSegmentReader::load_from_directory(segment_dir(dir_, ix_.writer_.segment_number_));
  if (!l.packed) l.packed = SealedSegmentReader::load_from_bytes({}, {});
  const SealedSegmentReader& s = *l.packed;
  ix_.writer_.last_flushed_id_ = s.docCount() > 0 ? s.maxDocId() : -1;
  ix_.writer_.flushed_count_ = static_cast<uint32_t>(s.docCount());
  ix_.writer_.growing_records_ = l.records.value_or(std::vector<FileRecord>{});
  ix_.writer_.growing_fresh_ = false;
  ix_.writer_.growing_ours_ = false;
  if (!l.damaged) {
    ix_.growing_base_ = l.packed;
    return;
  }
  ix_.memory_segment_->absorb_front(s);
  // Drop the torn tail on disk too, so the next flush appends after whole records.
  std::cerr << "Text index: repairing " << segment_dir(dir_, ix_.writer_.segment_number_) << std::endl;
  if (ix_.read_only_ || !ix_.rewrite_growing_directory()) {
    // The next flush then writes the whole segment afresh.
    ix_.writer_.last_flushed_id_ = -1;
    ix_.writer_.flushed_count_ = 0;
    ix_.writer_.growing_fresh_ = true;
  } else {
    ix_.memory_segment_->mark_flushed();
  }
}

void IndexLoader::fill_id_gap() {
  // Ids the global metadata counts whose documents never reached the disk (a kill after the
  // metadata of a seal went down, before the next flush) are never given out again (a vector may
  // still name them): they become empty placeholders, marked deleted, so ids stay dense.
  if (stored_next_ > max_id_ + 1 && !ix_.read_only_ &&
      ix_.growing_doc_count() + static_cast<uint64_t>(stored_next_ - max_id_ - 1) <= ix_.segment_capacity_) {
    std::vector<int32_t> gap;
    for (int32_t id = max_id_ + 1; id < stored_next_; ++id) {
      auto placeholder = std::make_shared<const Document>();
      const std::vector<InMemorySegmentReader::TermOccurrences>* terms = nullptr;
      InMemorySegmentReader::terms_of(*placeholder, terms);
      ix_.memory_segment_->add_terms(id, terms->data(), terms->size(), 0);
      ix_.memory_segment_->add_document(id, std::move(placeholder), 0);
      gap.push_back(id);
    }
    ix_.add_marks(gap);
    ix_.write_deletion_marks(dir_);
  }
  ix_.next_doc_id_.store(std::max(stored_next_, max_id_ + 1));
}

void IndexLoader::finish() {
  if (has_records_) {
    ix_.files_.load_complete(complete_);
  } else {
    std::string listing;
    if (read_whole_file(dir_ + "/" + kFileListName, listing)) ix_.files_.load_listing(listing);
  }
  ix_.load_failed_list(dir_);
  read_whole_file(dir_ + "/" + kFileListName, ix_.writer_.last_file_list_);
  if (ix_.read_only_) {
    ix_.report_read_only();
  } else {
    // What was rebuilt or repaired goes back to disk at once.
    if (rebuilt_) ix_.save_global_metadata(dir_);
    ix_.write_file_list(dir_);
  }
  // The load's scratch memory goes back to the system, and the pages of the segments read in
  // place that it touched stay only in the system's file cache.
  for (const auto& segment : ix_.segments_) {
    if (const auto* mapped = dynamic_cast<const MappedSegment*>(segment.get())) mapped->release_resident();
  }
  ix_.term_groups_->update(dir_, ix_.segments_, ix_.read_only_);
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
  writer_.last_failed_list_ = bytes;
  files_.load_failed(std::move(*failed));
}
