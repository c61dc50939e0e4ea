/*
 * Keeps one vector table in a folder: the schema in table.meta, every document appended to
 * docs.log, and all vectors in memory in blocks of rows that are never moved, so searches can read
 * while a single writer appends. Open takes an exclusive lock on the folder and replays the log; a
 * new folder needs CreateTable before Add or Search. Search scores exactly with BLAS. Once a table
 * without string fields reaches its graph threshold, a background thread builds a graph over the
 * first rows; the graph answers for those rows and the rest are still scanned. Adding a key again
 * marks its older row dead, and the graph is saved beside the log with what it takes to tell
 * whether it still matches it.
 */
#include "semantic/zentrove/engine.h"

#include <cblas.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <shared_mutex>

namespace zentrove {

namespace {

// Each file kind starts with its own tag, so a table, a document log or a graph description is
// never read as another kind.
constexpr std::string_view kTableMagic = "ZTRVTABL";
constexpr std::string_view kLogMagic = "ZTRVDOCS";
constexpr std::string_view kGraphMetaMagic = "ZTRVGRPH";
// The only record kind the log replay accepts; Add writes it as the first payload byte.
constexpr uint8_t kDocumentRecord = 1;
constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// Blocks grow from 64 rows to 8192 rows, so a paper's small engine stays small.
constexpr size_t kFirstBlockRows = 64;
constexpr size_t kMaxBlockRows = 8192;

// A score computed in float may pass a bound by rounding (an exact match of normalised vectors can
// score 1.0000001); bounds are widened by this much so such a hit is not lost.
constexpr double kScoreSlack = 1e-5;

// The graph is saved after its first build and then whenever it grew by a quarter (at least this).
constexpr uint64_t kMinSaveStep = 256;

// Turns a stored scalar into the text returned with hits. Int32 and float values are read from
// their first four bytes, so callers check the size first. A float is written in the shortest form
// that reads back the same, so 0.5f gives "0.5". Strings are returned as they are.
std::string Text(int32_t type, std::string_view raw) {
  if (type == tig_gamma::kInt32Type) {
    int32_t v;
    std::memcpy(&v, raw.data(), 4);
    return std::to_string(v);
  }
  if (type == tig_gamma::kFloatType) {
    float v;
    std::memcpy(&v, raw.data(), 4);
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, r.ptr);
  }
  return std::string(raw);
}

// The three scalar types a table may have; both schema checking and decoding refuse any other.
bool ValidScalarType(int32_t type) {
  return type == tig_gamma::kInt32Type || type == tig_gamma::kFloatType || type == tig_gamma::kStringType;
}

// Walks upward from the path, collecting it and its missing ancestors until one exists, then
// creates them top-down with mode 0700: for a/b/c with only a present it makes a/b, then a/b/c.
// EEXIST is accepted, so a folder made meanwhile by someone else does not cause a failure. The
// final check refuses a path that exists but is not a folder.
bool CreateDirs(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::path path(dir);
  std::vector<std::filesystem::path> missing;
  for (auto p = path; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // At the root the parent is the path itself, and without this the loop would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create folder " + it->string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!std::filesystem::is_directory(path, ec)) {
    *error = dir + " is not a folder";
    return false;
  }
  return true;
}

// A one-row matrix-vector product: b is taken as a 1×dim row and multiplied by a, so both must
// hold dim floats.
float Dot(const float* a, const float* b, int dim) {
  float score = 0.0f;
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 1, dim, 1.0f, b, dim, a, 1, 0.0f, &score, 1);
  return score;
}

// Orders hits best first: the higher score, and on equal scores the lower slot, that is the
// document added earlier. Every ordering of hits is therefore fully determined.
bool Better(float a_score, uint64_t a_slot, float b_score, uint64_t b_slot) {
  return a_score != b_score ? a_score > b_score : a_slot < b_slot;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Table schema

bool TableSchema::UsesGraph() const {
  // The graph is used only with a nonzero threshold and only when no scalar field is a string.
  if (graph_threshold == 0) return false;
  for (const auto& s : scalars) {
    if (s.data_type == tig_gamma::kStringType) return false;
  }
  return true;
}

// Checks the table description before anything is stored. Scalar names must be non-empty and
// distinct. The single vector field must hold floats, have a name no scalar uses, and have a
// dimension from 1 to 65536. On any failure `out` is left as it was and `error` says why.
bool TableSchema::FromTableInfo(const tig_gamma::TableInfo& info, uint64_t graph_threshold, TableSchema* out,
                                std::string* error) {
  TableSchema schema;
  schema.name = info.name;
  std::set<std::string> names;
  for (const auto& f : info.scalar_fields) {
    if (f.name.empty() || !names.insert(f.name).second) {
      *error = "empty or repeated field name \"" + f.name + "\"";
      return false;
    }
    if (!ValidScalarType(f.data_type)) {
      *error = "field \"" + f.name + "\" has unsupported data type " + std::to_string(f.data_type);
      return false;
    }
    schema.scalars.push_back({f.name, f.data_type, f.indexed});
  }
  if (info.vector_fields.size() != 1) {
    *error = "a table needs exactly one vector field";
    return false;
  }
  const auto& v = info.vector_fields[0];
  if (v.name.empty() || names.count(v.name) != 0) {
    *error = "empty or repeated vector field name \"" + v.name + "\"";
    return false;
  }
  if (v.data_type != tig_gamma::kFloatType) {
    *error = "vector field \"" + v.name + "\" must hold floats (data type 2)";
    return false;
  }
  if (v.dimension <= 0 || v.dimension > 65536) {
    *error = "vector dimension " + std::to_string(v.dimension) + " out of range";
    return false;
  }
  schema.vector = v;
  schema.build_size = info.build_size;
  schema.index_kind = info.index_kind;
  schema.index_settings = info.index_settings;
  schema.graph_threshold = graph_threshold;
  *out = std::move(schema);
  return true;
}

// The byte layout of table.meta. Decode reads the fields back in exactly this order, so changing
// one side alone makes every stored table fail to decode.
std::string TableSchema::Encode() const {
  std::string out;
  PutBytes(&out, name);
  PutU32(&out, static_cast<uint32_t>(scalars.size()));
  for (const auto& s : scalars) {
    PutBytes(&out, s.name);
    PutU32(&out, static_cast<uint32_t>(s.data_type));
    out.push_back(s.indexed ? 1 : 0);
  }
  PutBytes(&out, vector.name);
  PutU32(&out, static_cast<uint32_t>(vector.data_type));
  out.push_back(vector.indexed ? 1 : 0);
  PutU32(&out, static_cast<uint32_t>(vector.dimension));
  PutBytes(&out, vector.model_name);
  PutBytes(&out, vector.storage_kind);
  PutBytes(&out, vector.storage_settings);
  out.push_back(vector.keeps_source ? 1 : 0);
  PutU32(&out, static_cast<uint32_t>(build_size));
  PutBytes(&out, index_kind);
  PutBytes(&out, index_settings);
  PutU64(&out, graph_threshold);
  return out;
}

// The reader stops being ok when it runs short, which ends the field loop early and fails the
// final check. Trailing bytes, an unknown scalar type or a dimension outside 1..65536 also reject
// the payload. `out` is written only on success.
bool TableSchema::Decode(std::string_view payload, TableSchema* out) {
  PayloadReader r(payload);
  TableSchema s;
  s.name = r.Bytes();
  uint32_t n = r.U32();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    Scalar f;
    f.name = r.Bytes();
    f.data_type = static_cast<int32_t>(r.U32());
    f.indexed = r.U8() != 0;
    if (!ValidScalarType(f.data_type)) return false;
    s.scalars.push_back(std::move(f));
  }
  s.vector.name = r.Bytes();
  s.vector.data_type = static_cast<int32_t>(r.U32());
  s.vector.indexed = r.U8() != 0;
  s.vector.dimension = static_cast<int32_t>(r.U32());
  s.vector.model_name = r.Bytes();
  s.vector.storage_kind = r.Bytes();
  s.vector.storage_settings = r.Bytes();
  s.vector.keeps_source = r.U8() != 0;
  s.build_size = static_cast<int32_t>(r.U32());
  s.index_kind = r.Bytes();
  s.index_settings = r.Bytes();
  s.graph_threshold = r.U64();
  if (!r.ok() || !r.at_end() || s.vector.dimension <= 0 || s.vector.dimension > 65536) return false;
  *out = std::move(s);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Locks and blocks

WriterPreferringLock::WriterPreferringLock() {
  // Waiting writers block new readers, so a steady stream of readers cannot starve a writer. With
  // this non-recursive kind, a thread that holds the read lock must not take it again while a
  // writer waits, or it deadlocks.
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
WriterPreferringLock::~WriterPreferringLock() { pthread_rwlock_destroy(&lock_); }

// A fixed run of rows starting at first_row: the vectors row-major, n × dim, plus each row's slot
// data and dead flag. The arrays are never resized, so pointers readers took stay valid while
// later blocks are added.
struct Engine::Block {
  Block(uint64_t first, size_t n, int dim)
      : first_row(first),
        rows(n),
        vectors(new float[n * static_cast<size_t>(dim)]),
        slots(new Slot[n]),
        dead(new std::atomic<uint8_t>[n]) {
    // Relaxed stores are enough: other threads reach the block only through the release store of a
    // new block table.
    for (size_t i = 0; i < n; ++i) dead[i].store(0, std::memory_order_relaxed);
  }
  const uint64_t first_row;
  const size_t rows;
  std::unique_ptr<float[]> vectors;
  std::unique_ptr<Slot[]> slots;
  std::unique_ptr<std::atomic<uint8_t>[]> dead;  // set when a later document took the key
};

namespace {
// Blocks are sorted by first_row. upper_bound finds the first block that starts after `slot`, and
// the block before it holds the slot: with blocks at 0, 64 and 192, slot 100 finds the block at
// 192 and steps back to the one at 64. The slot must be one the table covers.
template <typename Block>
Block* FindBlock(const std::vector<Block*>& blocks, uint64_t slot) {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), slot,
                             [](uint64_t s, const Block* b) { return s < b->first_row; });
  return *(it - 1);
}
}  // namespace

// Points into the block where this slot's dim floats start.
const float* Engine::Row(uint64_t slot, const BlockTable* table) const {
  Block* b = FindBlock(table->blocks, slot);
  return b->vectors.get() + (slot - b->first_row) * static_cast<size_t>(schema_.load(std::memory_order_acquire)->dim());
}
const Engine::Slot& Engine::SlotAt(uint64_t slot, const BlockTable* table) const {
  Block* b = FindBlock(table->blocks, slot);
  return b->slots[slot - b->first_row];
}
bool Engine::IsDead(uint64_t slot, const BlockTable* table) const {
  Block* b = FindBlock(table->blocks, slot);
  return b->dead[slot - b->first_row].load(std::memory_order_acquire) != 0;
}

// ---------------------------------------------------------------------------------------------
// Opening and creating

Engine::Engine(std::string data_dir, int lock_fd) : data_dir_(std::move(data_dir)), lock_fd_(lock_fd) {}

// The stop flag is set under index_mutex_, so the indexer cannot miss it between testing its wait
// condition and going to sleep. The thread is joined before closing the descriptor releases the
// folder lock.
Engine::~Engine() {
  {
    std::lock_guard lock(index_mutex_);
    stop_.store(true, std::memory_order_release);
  }
  index_cv_.notify_all();
  if (indexer_.joinable()) indexer_.join();
  close(lock_fd_);
}

// Creates both folders, then locks data_dir/LOCK exclusively without waiting. flock locks belong
// to the open file, so a second Open of the same folder fails even in this process while the first
// engine lives. A folder without table.meta gives an engine with no table, which needs
// CreateTable. Otherwise the log is replayed and the indexer starts if the table already has
// enough rows.
std::unique_ptr<Engine> Engine::Open(const std::string& log_dir, const std::string& data_dir, std::string* error) {
  if (!CreateDirs(log_dir, error) || !CreateDirs(data_dir, error)) return nullptr;
  std::string lock_path = data_dir + "/LOCK";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + lock_path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = data_dir + " is in use by another process";
    close(fd);
    return nullptr;
  }
  std::unique_ptr<Engine> engine(new Engine(data_dir, fd));
  // On failure the engine is destroyed here, which closes the descriptor and so drops the lock.
  if (!engine->LoadTable(error)) return nullptr;
  if (engine->schema_.load() != nullptr) {
    if (!engine->OpenDocumentLog(/*existing=*/true, error)) return nullptr;
    engine->StartIndexerIfDue();
  }
  return engine;
}

// A missing table.meta means a new engine, unless docs.log exists, which means the table was lost.
// The schema is fully stored before the release store that publishes it to readers.
bool Engine::LoadTable(std::string* error) {
  std::string path = data_dir_ + "/table.meta";
  if (access(path.c_str(), F_OK) != 0) {
    if (access((data_dir_ + "/docs.log").c_str(), F_OK) == 0) {
      *error = data_dir_ + ": documents without a table";
      return false;
    }
    return true;  // a new engine: CreateTable comes next
  }
  std::string payload;
  if (!ReadSingleRecordFile(path, kTableMagic, &payload, error)) return false;
  auto schema = std::make_unique<TableSchema>();
  if (!TableSchema::Decode(payload, schema.get())) {
    *error = path + ": damaged table";
    return false;
  }
  model_name_ = schema->vector.model_name;
  schema_storage_ = std::move(schema);
  schema_.store(schema_storage_.get(), std::memory_order_release);
  return true;
}

// Missing files count as removed. The folder is synced so the removal survives a crash before a
// later step depends on it.
bool Engine::DropSavedGraph(std::string* error) {
  for (const std::string& path : {GraphMetaPath(), GraphPath()}) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  return SyncParentDir(GraphMetaPath(), error);
}

// Reads only the number of covered documents, skipping the dimension stored before it; an
// unreadable description counts as covering none.
uint64_t Engine::SavedGraphCount() const {
  std::string payload, error;
  if (!ReadSingleRecordFile(GraphMetaPath(), kGraphMetaMagic, &payload, &error)) return 0;
  PayloadReader r(payload);
  r.U32();
  const uint64_t covered = r.U64();
  return r.ok() ? covered : 0;
}

// Replays every record through `visit`, rebuilding slots, keys and dead flags in log order.
// Records that are intact but do not fit the schema are skipped and counted. Records RecordFile
// finds damaged are dropped by it, after before_repair has removed the saved graph. The last
// checks detect an existing table whose log vanished or was emptied, and remove the graph in that
// case too.
bool Engine::OpenDocumentLog(bool existing, std::string* error) {
  const TableSchema& schema = *schema_storage_;
  const size_t vector_bytes = static_cast<size_t>(schema.dim()) * sizeof(float);
  std::string path = data_dir_ + "/docs.log";
  uint64_t skipped = 0;
  std::vector<float> vector(static_cast<size_t>(schema.dim()));
  // Payload: kind byte, key, count of scalar values, then a present flag and the raw bytes for
  // each value, then the vector's raw bytes. The count must equal the schema's scalar count, and a
  // present non-string value must be 4 bytes; an absent value becomes empty text.
  auto visit = [&](std::string_view payload, uint64_t end_offset) {
    PayloadReader r(payload);
    uint8_t kind = r.U8();
    std::string key(r.Bytes());
    uint32_t n = r.U32();
    std::vector<std::string> values;
    bool ok = r.ok() && kind == kDocumentRecord && n == schema.scalars.size();
    for (uint32_t i = 0; ok && i < n; ++i) {
      bool present = r.U8() != 0;
      std::string_view raw = r.Bytes();
      const int32_t type = schema.scalars[i].data_type;
      if (type != tig_gamma::kStringType && present && raw.size() != 4) ok = false;
      values.push_back(ok && present ? Text(type, raw) : std::string());
    }
    std::string_view vec = r.Bytes();
    if (!ok || !r.ok() || !r.at_end() || vec.size() != vector_bytes) {
      ++skipped;
      return;
    }
    // The payload bytes are copied into a float buffer rather than read in place, since they need
    // not be aligned for floats.
    std::memcpy(vector.data(), vec.data(), vector_bytes);
    // Each slot keeps the log offset just past its record, which a saved graph is later checked
    // against.
    AppendInMemory(std::move(key), std::move(values), vector.data(), end_offset);
  };
  // The saved graph names documents by their place in the log: once records are dropped from the
  // middle (or the log starts over) it describes other documents and must not be loaded.
  RecordFile::OpenOptions options;
  options.before_repair = [this](std::string* why) { return DropSavedGraph(why); };
  RecordFile::OpenReport report;
  // Read before the log is opened, because a repair while opening removes the graph description.
  const uint64_t graph_count = existing ? SavedGraphCount() : 0;
  log_ = RecordFile::Open(path, kLogMagic, visit, error, &report, options);
  if (!log_) return false;
  if (skipped != 0) {
    std::fprintf(stderr, "zentrove: %s: skipped %llu unreadable documents\n", path.c_str(),
                 static_cast<unsigned long long>(skipped));
  }
  if (report.damaged_records != 0) {
    std::fprintf(stderr,
                 "zentrove: %s: %llu damaged document records dropped (%llu bytes); their keys are no longer "
                 "stored, %zu documents remain\n",
                 path.c_str(), static_cast<unsigned long long>(report.damaged_records),
                 static_cast<unsigned long long>(report.damaged_bytes), slot_by_key_.size());
  }
  // A table is always stored together with its log, so an existing engine without a log (or with
  // an empty file) lost it; a saved graph covering documents tells how many at least.
  const bool lost_log = existing && (report.created || report.was_empty);
  // For example, a description covering 1000 documents with a log that holds no records and no
  // damage counts as an emptied log, and the message says at least 1000 documents were lost.
  const bool emptied = existing && !lost_log && report.records == 0 && report.damaged_records == 0 && graph_count != 0;
  if (lost_log || emptied) {
    const std::string count = graph_count != 0 ? " (at least " + std::to_string(graph_count) + ")" : "";
    std::fprintf(stderr, "zentrove: %s: the document log %s; starting with an empty one, the documents it held%s are lost\n",
                 path.c_str(), report.created ? "is missing" : "was emptied", count.c_str());
    if (!DropSavedGraph(error)) return false;
  }
  return true;
}

// table.meta is written before the log is created, and schema_ is published only after both, so a
// concurrent Add or Search sees either no table or a complete one. A second call finds the table
// and fails.
bool Engine::CreateTable(const TableSchema& schema, std::string* error) {
  std::lock_guard lock(write_mutex_);
  if (schema_.load() != nullptr) {
    *error = "the engine already has a table";
    return false;
  }
  if (!WriteSingleRecordFile(data_dir_ + "/table.meta", kTableMagic, schema.Encode(), error)) return false;
  schema_storage_ = std::make_unique<TableSchema>(schema);
  model_name_ = schema.vector.model_name;
  // Searches and adds see the table only once its document log is open.
  if (!OpenDocumentLog(/*existing=*/false, error)) return false;
  schema_.store(schema_storage_.get(), std::memory_order_release);
  return true;
}

// A copy of the key-to-slot map taken under the write lock, so it agrees with all adds finished
// before it.
std::vector<std::pair<std::string, uint64_t>> Engine::Keys() {
  std::lock_guard lock(write_mutex_);
  std::vector<std::pair<std::string, uint64_t>> keys(slot_by_key_.begin(), slot_by_key_.end());
  return keys;
}

// The name is kept apart from the published schema. SetModelName rewrites table.meta and this
// copy, but leaves alone the schema that readers use without a lock.
bool Engine::ModelName(std::string* out) {
  std::lock_guard lock(write_mutex_);
  if (!schema_storage_) return false;
  *out = model_name_;
  return true;
}

// Writes a changed copy of the schema to table.meta first, and updates the in-memory name only
// when that succeeded.
bool Engine::SetModelName(const std::string& name, std::string* error) {
  std::lock_guard lock(write_mutex_);
  if (!schema_storage_) {
    *error = "the engine has no table";
    return false;
  }
  TableSchema copy = *schema_storage_;
  copy.vector.model_name = name;
  if (!WriteSingleRecordFile(data_dir_ + "/table.meta", kTableMagic, copy.Encode(), error)) return false;
  model_name_ = name;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Adding

void Engine::AppendInMemory(std::string key, std::vector<std::string> values, const float* vector,
                            uint64_t log_end) {
  const int dim = schema_storage_->dim();
  const uint64_t slot = count_.load(std::memory_order_relaxed);
  // When the blocks are full, a new block is added and a new block table is made from the last one
  // plus that block. Older tables stay in tables_, so a reader holding one keeps valid pointers.
  if (slot == capacity_) {
    // Block sizes double from 64 to 8192 rows and then stay at 8192; the first eight blocks, 64
    // through 8192, hold 16320 rows. The shift count is capped at 16, so the shift stays in range
    // however many blocks there are.
    size_t rows = std::min(kMaxBlockRows, kFirstBlockRows << std::min<size_t>(blocks_.size(), 16));
    blocks_.push_back(std::make_unique<Block>(slot, rows, dim));
    auto table = std::make_unique<BlockTable>();
    if (!tables_.empty()) table->blocks = tables_.back()->blocks;
    table->blocks.push_back(blocks_.back().get());
    tables_.push_back(std::move(table));
    capacity_ += rows;
    table_.store(tables_.back().get(), std::memory_order_release);
  }
  Block* block = blocks_.back().get();
  const size_t row = slot - block->first_row;
  std::memcpy(block->vectors.get() + row * static_cast<size_t>(dim), vector, sizeof(float) * static_cast<size_t>(dim));
  Slot& s = block->slots[row];
  s.key = key;
  s.values = std::move(values);
  s.log_end = log_end;
  count_.store(slot + 1, std::memory_order_release);

  // A repeated key moves the map to the new slot and marks the old slot dead, so searches skip it.
  // Once the indexer runs, the old slot is also queued for removal from the graph; before that,
  // the indexer's first pass marks dead rows itself.
  auto [it, inserted] = slot_by_key_.try_emplace(std::move(key), slot);
  if (!inserted) {
    const uint64_t old = it->second;
    it->second = slot;
    Block* old_block = FindBlock(tables_.back()->blocks, old);
    old_block->dead[old - old_block->first_row].store(1, std::memory_order_release);
    if (indexer_started_) {
      std::lock_guard lock(index_mutex_);
      pending_deletes_.push_back(old);
    }
  }
}

// Everything is checked and the record built before write_mutex_ is taken, so an invalid document
// never waits for the lock. Fields are matched to the schema by name, and a schema field not given
// is stored as absent. The record goes to the log first and into memory only when the append
// succeeded, so memory never holds a document the log lacks.
bool Engine::Add(const tig_gamma::Doc& doc, std::string* error) {
  const TableSchema* schema = schema_.load(std::memory_order_acquire);
  if (schema == nullptr) {
    *error = "the engine has no table";
    return false;
  }
  if (doc.key.empty()) {
    *error = "empty document key";
    return false;
  }
  std::vector<const tig_gamma::Field*> given(schema->scalars.size(), nullptr);
  for (const auto& f : doc.scalar_fields) {
    size_t i = 0;
    while (i < schema->scalars.size() && schema->scalars[i].name != f.name) ++i;
    if (i == schema->scalars.size()) {
      *error = "unknown field \"" + f.name + "\"";
      return false;
    }
    if (given[i] != nullptr) {
      *error = "field \"" + f.name + "\" given twice";
      return false;
    }
    const int32_t type = schema->scalars[i].data_type;
    // Int32 and float values must be exactly 4 bytes, since Text reads four.
    if (type != tig_gamma::kStringType && f.value.size() != 4) {
      *error = "field \"" + f.name + "\" needs 4 bytes, got " + std::to_string(f.value.size());
      return false;
    }
    given[i] = &f;
  }
  if (doc.vector_fields.size() != 1 || doc.vector_fields[0].name != schema->vector.name) {
    *error = "a document needs exactly the vector field \"" + schema->vector.name + "\"";
    return false;
  }
  const std::string& raw_vector = doc.vector_fields[0].value;
  const size_t dim = static_cast<size_t>(schema->dim());
  if (raw_vector.size() != dim * sizeof(float)) {
    *error = "vector of " + std::to_string(raw_vector.size() / sizeof(float)) + " floats, the table has " +
             std::to_string(dim);
    return false;
  }
  std::vector<float> vector(dim);
  std::memcpy(vector.data(), raw_vector.data(), raw_vector.size());
  // A single NaN or infinity would make every score against this vector non-finite, so such
  // vectors are refused.
  for (float v : vector) {
    if (!std::isfinite(v)) {
      *error = "vector holds a value that is not a finite number";
      return false;
    }
  }

  // The same layout the log replay parses.
  std::string payload;
  payload.push_back(static_cast<char>(kDocumentRecord));
  PutBytes(&payload, doc.key);
  PutU32(&payload, static_cast<uint32_t>(given.size()));
  std::vector<std::string> values;
  values.reserve(given.size());
  for (size_t i = 0; i < given.size(); ++i) {
    payload.push_back(given[i] != nullptr ? 1 : 0);
    PutBytes(&payload, given[i] != nullptr ? std::string_view(given[i]->value) : std::string_view());
    values.push_back(given[i] != nullptr ? Text(schema->scalars[i].data_type, given[i]->value) : std::string());
  }
  PutBytes(&payload, raw_vector);

  std::lock_guard lock(write_mutex_);
  uint64_t end_offset = 0;
  if (!log_->Append(payload, &end_offset, error)) return false;
  AppendInMemory(doc.key, std::move(values), vector.data(), end_offset);
  // Starts the indexer if this add just brought the row count up to the graph threshold.
  StartIndexerIfDue();
  if (indexer_started_) {
    // Notifying under index_mutex_ means the indexer either saw the new count when it tested its
    // wait condition or is already waiting and is woken.
    std::lock_guard index_lock(index_mutex_);
    index_cv_.notify_all();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Searching

void Engine::ScanExact(const float* query, uint64_t from, uint64_t to, const BlockTable* table, size_t topn,
                       double min_score, double max_score, std::vector<Hit>* heap) const {
  const int dim = schema_.load(std::memory_order_acquire)->dim();
  auto worse_on_top = [](const Hit& a, const Hit& b) { return Better(a.score, a.slot, b.score, b.slot); };
  std::vector<float> scores;
  for (const Block* block : table->blocks) {
    const uint64_t begin = std::max(from, block->first_row);
    const uint64_t end = std::min(to, block->first_row + block->rows);
    if (begin >= end) continue;
    const size_t n = end - begin;
    scores.resize(n);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), dim, 1.0f,
                block->vectors.get() + (begin - block->first_row) * static_cast<size_t>(dim), dim, query, 1, 0.0f,
                scores.data(), 1);
    for (size_t i = 0; i < n; ++i) {
      const float score = scores[i];
      const uint64_t slot = begin + i;
      if (score < min_score || score > max_score) continue;
      if (block->dead[slot - block->first_row].load(std::memory_order_acquire) != 0) continue;
      if (heap->size() < topn) {
        heap->push_back({score, slot});
        std::push_heap(heap->begin(), heap->end(), worse_on_top);
      } else if (Better(score, slot, heap->front().score, heap->front().slot)) {
        std::pop_heap(heap->begin(), heap->end(), worse_on_top);
        heap->back() = {score, slot};
        std::push_heap(heap->begin(), heap->end(), worse_on_top);
      }
    }
  }
}

// Works on one snapshot of the row count and the block table. The bounds are widened by the slack,
// so min 0.7 becomes 0.69999 and max 1.0 becomes 1.00001. When the graph is ready it proposes
// candidates among the rows it covers, and each is scored again exactly. The rows after those are
// scanned exactly into the same heap, and the merged hits are returned best first.
std::vector<Engine::Hit> Engine::SearchOne(const float* query, size_t topn, double min_score,
                                           double max_score) const {
  const uint64_t count = count_.load(std::memory_order_acquire);
  const BlockTable* table = table_.load(std::memory_order_acquire);
  std::vector<Hit> hits;
  // No rows, or topn 0, gives no hits; otherwise topn is capped at the row count.
  if (count == 0 || topn == 0) return hits;
  topn = static_cast<size_t>(std::min<uint64_t>(topn, count));
  const double low = min_score - kScoreSlack * std::max(1.0, std::fabs(min_score));
  const double high = max_score + kScoreSlack * std::max(1.0, std::fabs(max_score));
  const int dim = schema_.load(std::memory_order_acquire)->dim();

  uint64_t covered = 0;
  if (graph_ready_.load(std::memory_order_acquire)) {
    std::shared_lock lock(graph_lock_);
    // The snapshot count may be below what the graph already covers, so the graph's share is cut
    // to the snapshot.
    covered = std::min(graph_count_, count);
    // Ask the graph for more when hits above max_score pushed wanted ones out of its answer.
    for (size_t k = topn;; k *= 4) {
      hits.clear();
      bool cut_above = false;
      for (const auto& [graph_score, slot] : graph_->Search(query, std::min<uint64_t>(k, covered))) {
        if (slot >= covered || IsDead(slot, table)) continue;
        const float score = Dot(query, Row(slot, table), dim);
        if (score > high) {
          cut_above = true;
        } else if (score >= low) {
          hits.push_back({score, slot});
        }
      }
      // Stops when there are enough hits, when nothing was cut for scoring above the bound, or
      // when the graph was already asked for every covered row. For example, with topn 10 and
      // three of the ten candidates above max_score, it asks again for 40.
      if (hits.size() >= topn || !cut_above || k >= covered) break;
    }
  }
  // Sorted and cut to topn, so the heap below starts with at most topn hits.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return Better(a.score, a.slot, b.score, b.slot); });
  if (hits.size() > topn) hits.resize(topn);
  auto worse_on_top = [](const Hit& a, const Hit& b) { return Better(a.score, a.slot, b.score, b.slot); };
  std::make_heap(hits.begin(), hits.end(), worse_on_top);
  ScanExact(query, covered, count, table, topn, low, high, &hits);
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return Better(a.score, a.slot, b.score, b.slot); });
  return hits;
}

// Checks the request, then searches each of the query_count vectors, packed one after another in
// the query bytes, on its own. An empty field name means the table's vector field. topn 0 is
// allowed and gives empty results.
bool Engine::Search(const tig_gamma::Request& request, tig_gamma::Response* response, std::string* error) {
  const TableSchema* schema = schema_.load(std::memory_order_acquire);
  if (schema == nullptr) {
    *error = "the engine has no table";
    return false;
  }
  if (request.vector_queries.size() != 1) {
    *error = "a search needs exactly one vector query";
    return false;
  }
  const tig_gamma::VectorQuery& vq = request.vector_queries[0];
  if (!vq.field_name.empty() && vq.field_name != schema->vector.name) {
    *error = "unknown vector field \"" + vq.field_name + "\"";
    return false;
  }
  const size_t dim = static_cast<size_t>(schema->dim());
  // For example, dimension 768 with 2 queries needs exactly 2 × 768 × 4 = 6144 bytes.
  if (request.query_count < 1 || vq.vector.size() != static_cast<size_t>(request.query_count) * dim * sizeof(float)) {
    *error = "query vector of " + std::to_string(vq.vector.size()) + " bytes for " +
             std::to_string(request.query_count) + " queries of " + std::to_string(dim) + " floats";
    return false;
  }
  if (request.topn < 0) {
    *error = "negative topn";
    return false;
  }
  std::vector<float> query(dim);
  tig_gamma::Response out;
  out.result_sets.resize(static_cast<size_t>(request.query_count));
  out.stored_fields.resize(static_cast<size_t>(request.query_count));
  const BlockTable* table = table_.load(std::memory_order_acquire);
  for (int32_t q = 0; q < request.query_count; ++q) {
    std::memcpy(query.data(), vq.vector.data() + static_cast<size_t>(q) * dim * sizeof(float), dim * sizeof(float));
    std::vector<Hit> hits = SearchOne(query.data(), static_cast<size_t>(request.topn), vq.min_score, vq.max_score);
    tig_gamma::SearchResult& result = out.result_sets[static_cast<size_t>(q)];
    auto& stored = out.stored_fields[static_cast<size_t>(q)];
    // Loaded again because SearchOne took its own, possibly newer, snapshot, and a hit can lie in
    // a block the earlier table does not list.
    if (!hits.empty()) table = table_.load(std::memory_order_acquire);
    for (const Hit& hit : hits) {
      const Slot& slot = SlotAt(hit.slot, table);
      tig_gamma::ResultItem item;
      item.score = hit.score;
      std::vector<std::pair<std::string, std::string>> fields;
      for (size_t i = 0; i < schema->scalars.size(); ++i) {
        item.names.push_back(schema->scalars[i].name);
        // Each hit carries the text of every scalar field in schema order, both in its item and in
        // stored_fields.
        item.values.push_back(slot.values[i]);
        fields.emplace_back(schema->scalars[i].name, slot.values[i]);
      }
      result.items.push_back(std::move(item));
      stored.push_back(std::move(fields));
    }
    result.total = static_cast<int32_t>(result.items.size());
    result.result_code = 0;
  }
  *response = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The graph and its indexer

void Engine::StartIndexerIfDue() {
  const TableSchema* schema = schema_storage_.get();
  if (indexer_started_ || schema == nullptr || !schema->UsesGraph() ||
      count_.load(std::memory_order_relaxed) < schema->graph_threshold) {
    return;
  }
  indexer_started_ = true;
  {
    std::lock_guard lock(index_mutex_);
    indexer_running_ = true;
  }
  indexer_ = std::thread([this] { IndexerMain(); });
}

// The target is the row count at the time of the call. Returns when the indexer has stopped, or is
// idle with that many rows in the graph. If no indexer was started, indexer_running_ is false and
// it returns at once.
void Engine::WaitUntilIndexed() {
  const uint64_t target = count_.load(std::memory_order_acquire);
  std::unique_lock lock(index_mutex_);
  index_cv_.wait(lock, [&] { return !indexer_running_ || (indexer_idle_ && indexed_ >= target); });
}

// However RunIndexer ends, normally or by exception, indexer_running_ is cleared and waiters are
// woken, so WaitUntilIndexed cannot hang on a thread that has finished.
void Engine::IndexerMain() {
  try {
    RunIndexer();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentrove: %s: the graph index stopped (%s); searches scan every vector\n",
                 data_dir_.c_str(), e.what());
  }
  {
    std::lock_guard lock(index_mutex_);
    indexer_running_ = false;
  }
  index_cv_.notify_all();
}

// First builds or loads a graph that only this thread knows, catches up with rows added meanwhile,
// marks dead rows, publishes it, and saves it if it gained rows. Then it waits for new rows or
// queued deletes and applies them under the exclusive graph lock, one row at a time, saving again
// as the graph grows.
void Engine::RunIndexer() {
  const int dim = schema_.load(std::memory_order_acquire)->dim();
  const uint64_t threshold = schema_.load(std::memory_order_acquire)->graph_threshold;
  // Room for half again the rows, at least twice the threshold and at least 1024: a threshold of
  // 1000 with 3000 rows gives 4500.
  auto capacity_for = [&](uint64_t n) { return static_cast<size_t>(std::max<uint64_t>({n + n / 2, 2 * threshold, 1024})); };

  // Build (or load and catch up) a graph nobody else sees yet, so no lock is needed.
  std::unique_ptr<GraphIndex> graph;
  uint64_t covered = 0;
  uint64_t saved = 0;
  // A saved graph that matches the log already covers its rows and counts as saved, so it is
  // written again only after it grows.
  if (LoadSavedGraph(&graph, &covered)) saved = covered;
  if (!graph) graph = GraphIndex::Create(dim, capacity_for(count_.load(std::memory_order_acquire)));
  // Adds keep coming while the graph is built, so this repeats until a pass finds no new rows.
  for (;;) {
    const uint64_t count = count_.load(std::memory_order_acquire);
    if (covered >= count || Stopping()) break;
    graph->Reserve(std::max(graph->capacity(), capacity_for(count)));
    const BlockTable* table = table_.load(std::memory_order_acquire);
    for (; covered < count && !Stopping(); ++covered) graph->Add(Row(covered, table), covered);
  }
  if (Stopping()) return;
  {
    const BlockTable* table = table_.load(std::memory_order_acquire);
    // Rows that died before the indexer started were never queued, so every dead covered row is
    // marked here.
    for (uint64_t s = 0; s < covered; ++s) {
      if (IsDead(s, table)) graph->MarkDeleted(s);
    }
  }
  {
    std::unique_lock lock(graph_lock_);
    graph_ = std::move(graph);
    graph_count_ = covered;
  }
  // Set after the graph and its count are stored, so a search that sees the graph ready finds
  // both.
  graph_ready_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(index_mutex_);
    indexed_ = covered;
  }
  index_cv_.notify_all();
  if (covered != saved) {
    // covered is at least one here, because the indexer starts only once the row count reaches a
    // nonzero threshold.
    SaveGraph(graph_.get(), covered);
    saved = covered;
  }

  // Keep it up to date. Only this thread changes the graph, so reading it here needs no lock.
  for (;;) {
    std::vector<uint64_t> deletes;
    {
      std::unique_lock lock(index_mutex_);
      auto has_work = [&] { return count_.load(std::memory_order_acquire) > covered || !pending_deletes_.empty(); };
      if (!has_work()) {
        // indexer_idle_ is true only while the thread waits with nothing to do; WaitUntilIndexed
        // requires it along with the count.
        indexer_idle_ = true;
        index_cv_.notify_all();
        index_cv_.wait(lock, [&] { return Stopping() || has_work(); });
        indexer_idle_ = false;
      }
      if (Stopping()) return;
      // The whole queue is taken under index_mutex_, leaving an empty one that AppendInMemory can
      // keep adding to.
      deletes.swap(pending_deletes_);
    }
    if (!deletes.empty()) {
      std::unique_lock lock(graph_lock_);
      for (uint64_t s : deletes) {
        // A queued slot not yet in the graph is handled when it is added, by the dead check there.
        if (s < covered) graph_->MarkDeleted(s);
      }
    }
    const uint64_t count = count_.load(std::memory_order_acquire);
    const BlockTable* table = table_.load(std::memory_order_acquire);
    while (covered < count && !Stopping()) {
      // Growing the graph reallocates it, so it happens under the exclusive lock like any other
      // change.
      if (graph_->size() == graph_->capacity()) {
        std::unique_lock lock(graph_lock_);
        graph_->Reserve(graph_->capacity() + graph_->capacity() / 2);
      }
      {
        std::unique_lock lock(graph_lock_);
        graph_->Add(Row(covered, table), covered);
        if (IsDead(covered, table)) graph_->MarkDeleted(covered);
        // Rows go in one at a time under the exclusive lock, so a search waits for at most one
        // insertion.
        graph_count_ = ++covered;
      }
      // Waiters hear of progress every 64 rows and at the end of the batch, rather than after
      // every row.
      if (covered % 64 == 0 || covered == count) {
        {
          std::lock_guard lock(index_mutex_);
          indexed_ = covered;
        }
        index_cv_.notify_all();
      }
    }
    // Saved only when caught up and grown by the larger of 256 and a quarter: after a save at 1000
    // the next comes at 1256, and after one at 4000 the next comes at 5000.
    if (covered >= saved + std::max(kMinSaveStep, saved / 4) && count_.load(std::memory_order_acquire) == covered) {
      SaveGraph(graph_.get(), covered);
      saved = covered;
    }
  }
}

// graph.meta: dimension, documents covered, document-log offset just past the last covered one,
// the graph file's size and CRC-32.
bool Engine::LoadSavedGraph(std::unique_ptr<GraphIndex>* graph, uint64_t* covered) {
  // Returns false without a message when neither file exists; any other reason not to use them is
  // printed first. The description must match the table's dimension, cover between 1 and the
  // stored count, and give the same log offset for its last covered row as that row's slot holds,
  // which ties the graph to these exact records.
  const std::string meta_path = GraphMetaPath();
  const std::string graph_path = GraphPath();
  if (access(meta_path.c_str(), F_OK) != 0 && access(graph_path.c_str(), F_OK) != 0) return false;
  auto reject = [&](const std::string& why) {
    std::fprintf(stderr, "zentrove: %s: saved graph not used (%s); rebuilding it from the documents\n",
                 data_dir_.c_str(), why.c_str());
    return false;
  };
  std::string payload, error;
  if (!ReadSingleRecordFile(meta_path, kGraphMetaMagic, &payload, &error)) return reject(error);
  PayloadReader r(payload);
  const uint32_t dim = r.U32();
  const uint64_t count = r.U64();
  const uint64_t log_end = r.U64();
  const uint64_t size = r.U64();
  const uint32_t crc = r.U32();
  if (!r.ok() || !r.at_end()) return reject("damaged description");
  const int want_dim = schema_.load(std::memory_order_acquire)->dim();
  const uint64_t stored = count_.load(std::memory_order_acquire);
  if (static_cast<int>(dim) != want_dim) return reject("other dimension");
  if (count == 0 || count > stored) return reject("covers documents that are not stored");
  // If records were dropped or the log was replaced, the row at this position ends at another
  // offset.
  if (SlotAt(count - 1, table_.load(std::memory_order_acquire)).log_end != log_end) {
    return reject("made for other documents");
  }
  // Check the whole file before hnswlib reads it: it trusts every length inside.
  int fd = open(graph_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reject("cannot open " + graph_path);
  struct stat st {};
  uint32_t file_crc = 0;
  // The size must match the description. The CRC-32 is then computed over the whole file in 1 MiB
  // reads, retrying reads interrupted by a signal.
  bool read_ok = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
  if (read_ok) {
    std::string buffer(1 << 20, '\0');
    for (;;) {
      ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) read_ok = false;
      if (got <= 0) break;
      file_crc = Crc32(std::string_view(buffer.data(), static_cast<size_t>(got)), file_crc);
    }
  }
  close(fd);
  if (!read_ok || file_crc != crc) return reject("graph file damaged or incomplete");
  // Capacity of half again the stored rows, and at least the graph's own count.
  auto loaded = GraphIndex::Load(graph_path, want_dim, std::max<size_t>(stored + stored / 2, count), &error);
  if (!loaded) return reject(error);
  // The count inside the file must also agree with the description.
  if (loaded->size() != count) return reject("graph holds another number of vectors");
  *graph = std::move(loaded);
  *covered = count;
  return true;
}

// Writes the graph to a temporary file, reads it back to get its size and CRC-32, syncs it,
// renames it into place, and only then writes the description. Any failure removes the temporary
// file and prints that the graph is rebuilt at the next start.
void Engine::SaveGraph(GraphIndex* graph, uint64_t covered) {
  std::string error;
  const std::string tmp = GraphPath() + ".tmp";
  auto fail = [&] {
    std::fprintf(stderr, "zentrove: %s: cannot save the graph (%s); it is rebuilt at the next start\n",
                 data_dir_.c_str(), error.c_str());
    unlink(tmp.c_str());
  };
  // The graph must never cover documents the disk could still lose.
  if (!log_->Sync(&error)) return fail();
  if (!graph->Save(tmp, &error)) return fail();
  int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot reopen " + tmp;
    return fail();
  }
  uint32_t crc = 0;
  uint64_t size = 0;
  std::string buffer(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    crc = Crc32(std::string_view(buffer.data(), static_cast<size_t>(got)), crc);
    size += static_cast<uint64_t>(got);
  }
  ok = ok && fsync(fd) == 0;
  close(fd);
  if (!ok) {
    error = "cannot read back " + tmp;
    return fail();
  }
  std::string meta;
  PutU32(&meta, static_cast<uint32_t>(schema_.load(std::memory_order_acquire)->dim()));
  PutU64(&meta, covered);
  // The offset just past the last covered row's record, which LoadSavedGraph compares.
  PutU64(&meta, SlotAt(covered - 1, table_.load(std::memory_order_acquire)).log_end);
  PutU64(&meta, size);
  PutU32(&meta, crc);
  // A kill between the two renames leaves a description that does not match the graph file, and
  // the graph is rebuilt.
  if (!RenameDurably(tmp, GraphPath(), &error)) return fail();
  if (!WriteSingleRecordFile(GraphMetaPath(), kGraphMetaMagic, meta, &error)) return fail();
}

}  // namespace zentrove
