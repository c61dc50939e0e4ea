// One engine of the vector store: a table schema, its documents and an inner-product index over
// their vectors, kept in one data directory (storage_format.md).
//
// Documents live in memory in blocks that never move, published by an atomic count, so searches
// read them without a lock while one writer appends. Small engines are searched by an exact scan
// (BLAS sgemv). An engine that may use a graph and holds at least its graph threshold of vectors
// gets an indexer thread that loads or builds an HNSW graph and keeps it up to date; a search then
// asks the graph for the part it covers and scans the rest exactly, so every stored document is
// always searchable. Scores are always exact inner products.
//
// Thread-safety: Add, Search and WaitUntilIndexed may be called from any number of threads at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "semantic/zentrove/graph_index.h"
#include "semantic/zentrove/record_file.h"
#include "semantic/zentrove_api.h"

namespace zentrove {

// Vectors an engine holds before it is searched through a graph, unless its table says otherwise.
inline constexpr uint64_t kDefaultGraphThreshold = 20000;

struct TableSchema {
  struct Scalar {
    std::string name;
    int32_t data_type = tig_gamma::kInt32Type;
    bool indexed = false;
  };
  std::string name;
  std::vector<Scalar> scalars;
  tig_gamma::VectorInfo vector;
  int32_t build_size = 0;
  std::string index_kind;
  std::string index_settings;
  // Vectors held before the graph is used; 0 means always exact.
  uint64_t graph_threshold = kDefaultGraphThreshold;

  int dim() const { return vector.dimension; }
  // Engines whose documents carry text (a paper's chunks) stay small and are always scanned.
  bool UsesGraph() const;
  // Checks and converts a table given by a caller; false with `*error` when it cannot be stored.
  static bool FromTableInfo(const tig_gamma::TableInfo& info, uint64_t graph_threshold, TableSchema* out,
                            std::string* error);
  std::string Encode() const;
  static bool Decode(std::string_view payload, TableSchema* out);
};

// A read/write lock that lets a waiting writer in before new readers (glibc's default prefers
// readers, which could starve the indexer behind a stream of searches).
class WriterPreferringLock {
 public:
  WriterPreferringLock();
  ~WriterPreferringLock();
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class Engine {
 public:
  // Opens the engine kept in `data_dir` (creating both directories, mode 0700), reloading its table
  // and documents when they exist. Null with `*error` when its files cannot be read, are not ours,
  // or another process has the directory open.
  static std::unique_ptr<Engine> Open(const std::string& log_dir, const std::string& data_dir, std::string* error);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stores the table. False with `*error` when the engine already has one or it cannot be written.
  bool CreateTable(const TableSchema& schema, std::string* error);
  // Stores one document and makes it searchable; a key stored before is replaced.
  bool Add(const tig_gamma::Doc& doc, std::string* error);
  // Runs the request's query (or queries) and fills `response`. The metric was checked by the caller.
  bool Search(const tig_gamma::Request& request, tig_gamma::Response* response, std::string* error);
  // Blocks until the graph (when this engine uses one) covers every document stored before the call
  // and any save it was due is written, or the indexer has given up.
  void WaitUntilIndexed();
  // Every key held, with the position of its latest record among the documents of this run
  // (those read at open, then those added; oldest first).
  std::vector<std::pair<std::string, uint64_t>> Keys();
  // The vector's model name as the table holds it. False without a table.
  bool ModelName(std::string* out);
  // Rewrites the table with another model name for its vector (a note about how its vectors
  // were made; nothing else changes). False with `*error` without a table or when the write
  // failed (the old table is then unchanged).
  bool SetModelName(const std::string& name, std::string* error);

 private:
  struct Slot {
    std::string key;
    std::vector<std::string> values;  // scalar fields as text, schema order ("" when absent)
    uint64_t log_end = 0;             // offset in the document log just past this document
  };
  struct Block;
  struct BlockTable {
    std::vector<Block*> blocks;
  };
  struct Hit {
    float score;
    uint64_t slot;
  };

  Engine(std::string data_dir, int lock_fd);
  bool LoadTable(std::string* error);
  // Opens (or, for a new table, creates) the document log and loads its documents; damaged records
  // are dropped, and a log an existing engine lost is reported and started afresh.
  bool OpenDocumentLog(bool existing, std::string* error);
  // Removes the saved graph, so that the next indexer builds it from the documents.
  bool DropSavedGraph(std::string* error);
  // The number of documents the saved graph's description says it covers; 0 when there is none.
  uint64_t SavedGraphCount() const;
  // Puts a decoded document into memory and replaces an older one with the same key.
  // REQUIRES: write_mutex_ held (or the engine not yet shared).
  void AppendInMemory(std::string key, std::vector<std::string> values, const float* vector, uint64_t log_end);
  void StartIndexerIfDue();  // REQUIRES: write_mutex_ held (or the engine not yet shared)
  const float* Row(uint64_t slot, const BlockTable* table) const;
  const Slot& SlotAt(uint64_t slot, const BlockTable* table) const;
  bool IsDead(uint64_t slot, const BlockTable* table) const;
  std::vector<Hit> SearchOne(const float* query, size_t topn, double min_score, double max_score) const;
  void ScanExact(const float* query, uint64_t from, uint64_t to, const BlockTable* table, size_t topn,
                 double min_score, double max_score, std::vector<Hit>* heap) const;

  void IndexerMain();
  void RunIndexer();
  bool LoadSavedGraph(std::unique_ptr<GraphIndex>* graph, uint64_t* covered);
  void SaveGraph(GraphIndex* graph, uint64_t covered);
  bool Stopping() const { return stop_.load(std::memory_order_acquire); }
  std::string GraphPath() const { return data_dir_ + "/graph.hnsw"; }
  std::string GraphMetaPath() const { return data_dir_ + "/graph.meta"; }

  const std::string data_dir_;
  const int lock_fd_;  // holds the directory's lock for the engine's life

  // The table: set once (at open, or by CreateTable under write_mutex_). Writers use the storage;
  // searches and adds check the atomic, published once the document log is open.
  std::atomic<const TableSchema*> schema_{nullptr};
  std::unique_ptr<TableSchema> schema_storage_;  // guarded by write_mutex_
  // The vector's model name: kept apart, as searches read the schema without a lock.
  std::string model_name_;  // guarded by write_mutex_

  // Writers: adds and table creation.
  std::mutex write_mutex_;
  std::unique_ptr<RecordFile> log_;                          // guarded by write_mutex_
  std::unordered_map<std::string, uint64_t> slot_by_key_;    // guarded by write_mutex_
  std::vector<std::unique_ptr<Block>> blocks_;               // guarded by write_mutex_
  std::vector<std::unique_ptr<BlockTable>> tables_;          // guarded by write_mutex_; all ever published
  uint64_t capacity_ = 0;                                    // guarded by write_mutex_
  bool indexer_started_ = false;                             // guarded by write_mutex_

  // Readers: the published documents.
  std::atomic<const BlockTable*> table_{nullptr};
  std::atomic<uint64_t> count_{0};

  // The graph and the part of the documents it covers. Only the indexer thread changes them, under
  // graph_lock_ in write mode; searches hold it in read mode.
  mutable WriterPreferringLock graph_lock_;
  std::unique_ptr<GraphIndex> graph_;  // guarded by graph_lock_
  uint64_t graph_count_ = 0;           // guarded by graph_lock_
  std::atomic<bool> graph_ready_{false};

  // The indexer thread, its wake-ups and its waiters.
  std::mutex index_mutex_;
  std::condition_variable index_cv_;
  std::vector<uint64_t> pending_deletes_;  // guarded by index_mutex_
  bool indexer_running_ = false;           // guarded by index_mutex_
  bool indexer_idle_ = false;              // guarded by index_mutex_; caught up and saved, waiting
  uint64_t indexed_ = 0;                   // guarded by index_mutex_
  std::atomic<bool> stop_{false};
  std::thread indexer_;
};

}  // namespace zentrove
